// Staging of an app-bundle release into a scratch store: the fuzzed bytes are the release
// archive, authorized for exactly those bytes with the fixed test executable as its entry. The
// store copies and checks the archive and unpacks it (stageBundle). Checked for every input:
// - nothing appears beside the store, and no temporary name stays inside it;
// - a refused archive leaves at most the verified archive itself;
// - an accepted archive leaves the archive, its bundle and its index, the stored version then
//   verifies, and every link inside the bundle stays inside it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "fuzz_support.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/store.hpp"
#include "unit/helperupdate/archive_cases.hpp"

using namespace quillmere;
using namespace quillmere::helperupdate;

namespace {

using fuzz::Scratch;
using fuzz::scratch;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

// Every symbolic link below `root` names a place inside `root` (resolved lexically from the
// link's own folder).
void checkLinksInside(const std::string& root, const std::string& rel) {
  for (const auto& n : namesIn(root + "/" + rel)) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    QM_FUZZ_CHECK(::lstat((root + "/" + r).c_str(), &st) == 0);
    if (S_ISDIR(st.st_mode)) {
      checkLinksInside(root, r);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlink((root + "/" + r).c_str(), buf, sizeof buf);
      QM_FUZZ_CHECK(len > 0);
      std::string target(buf, static_cast<size_t>(len));
      QM_FUZZ_CHECK_MSG(!target.empty() && target[0] != '/', r + " -> " + target);
      std::string joined = cleanPath("/" + dirName("/" + r).substr(1) + "/" + target);
      QM_FUZZ_CHECK_MSG(joined != "/.." && joined.rfind("/../", 0) != 0, r + " -> " + target);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::confinePlatform();
  (void)scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  const Scratch& s = scratch();
  const Authorization a = [&] {
    Authorization a;
    a.Schema = 1;
    a.Layout = std::string(LayoutAppBundle);
    a.SHA256 = sha256Hex(archive);
    a.Size = static_cast<int64_t>(archive.size());
    a.EntrySHA256 = sha256Hex(testsupport::testExecutable);
    a.EntrySize = static_cast<int64_t>(testsupport::testExecutable.size());
    a.BundleIdentifier = "com.quillmere.helper";
    return a;
  }();

  // Every input starts from an empty store: a run that ended in a crash left its files behind
  // for the next process of the fork server.
  for (const auto& n : namesIn(s.path)) QM_FUZZ_CHECK(removeAll(s.path + "/" + n).has_value());
  StringReader reader(archive);
  auto staged = s.store.Stage(background(), a, reader);

  const std::set<std::string> beside = namesIn(fuzz::scratchDir());
  QM_FUZZ_CHECK(beside.count("store") == 1 && beside.size() <= 2);  // the store and the installed root
  const std::set<std::string> names = namesIn(s.path);
  const std::string zip = storedArtifactName(a), app = bundleDirName(a), index = bundleIndexName(a);
  if (staged) {
    QM_FUZZ_CHECK((names == std::set<std::string>{zip, app, index}));
    auto verified = s.store.Verify(background(), Version{a, {}});
    QM_FUZZ_CHECK_MSG(verified.has_value(), verified ? "" : verified.error().message());
    checkLinksInside(s.path + "/" + app, "");
  } else {
    QM_FUZZ_CHECK_MSG(names.empty() || names == std::set<std::string>{zip}, staged.error().message());
  }
  for (const auto& n : names) QM_FUZZ_CHECK(removeAll(s.path + "/" + n).has_value());
  return 0;
}
