// Writes the seed archives of the stage_bundle target into the folder given as the only
// argument: an honest release with links and resources, and every archive of the unit tests'
// hostile-archive table that is at most 64 KiB.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "base/fs.hpp"
#include "unit/helperupdate/archive_cases.hpp"

using namespace quillmere;
using namespace quillmere::testsupport;

namespace {

std::string slug(const std::string& label) {
  std::string out;
  for (char c : label) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool put(const std::string& path, const std::string& bytes) {
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd && writeAll(fd->get(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto honest = withFixed({forgeDir("helper.app/Contents/Resources/"),
                           forgeFile("helper.app/Contents/Resources/caf\xc3\xa9.txt", "menu"),
                           forgeLink("helper.app/Contents/Resources/current", "../MacOS"),
                           forgeFile("helper.app/Contents/Resources/empty", "")});
  if (!put(dir + "/honest_release", forgeZip(honest))) return 1;
  int written = 1;
  for (const auto& c : hostileCases()) {
    std::string zip = forgeZip(c.entries);
    if (zip.size() > 65536) continue;
    if (!put(dir + "/" + slug(c.label), zip)) return 1;
    ++written;
  }
  std::printf("%d seed archives in %s\n", written, dir.c_str());
  return 0;
}
