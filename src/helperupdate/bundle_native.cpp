// Native bundle installation: the candidate copy, the permission walk, the code-signing check and
// the switch by rename.
#include "helperupdate/bundle_native.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "base/subprocess.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr std::string_view appSuffix = ".app";

// The path with its last `n` elements removed ("" when it has fewer).
std::string withoutLastElements(std::string path, int n) {
  for (int i = 0; i < n; i++) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return "";
    path.resize(pos);
  }
  return path;
}

std::string executableOf(const std::string& bundle) {
  return bundle + "/" + std::string(bundleExecutablePath);
}

Result<std::string> runChecked(const Context& ctx, const std::vector<std::string>& argv) {
  auto r = runCommand(ctx, argv);
  if (!r) return fail(r.error());
  if (Error e = r->asError()) return fail(e);
  return std::move(r->out);
}

// Walks `fd` (an open directory named `shown`), fixing the modes of everything below it.
Status normalizeDir(int fd, const std::string& shown) {
  if (::fchmod(fd, 0755) != 0) return fail(Error::fromErrno("chmod " + shown, errno));
  int listFd = ::dup(fd);
  if (listFd < 0) return fail(Error::fromErrno("dup " + shown, errno));
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return fail(Error::fromErrno("read directory " + shown, errno));
  }
  ScopeGuard closeDir([d] { ::closedir(d); });
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(Error::fromErrno("read directory " + shown, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) {
    const std::string path = shown + "/" + n;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::fromErrno("lstat " + path, errno));
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail("installed helper bundle contains unsupported type");
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    UniqueFd child(::openat(fd, n.c_str(), flags));
    if (!child) return fail(Error::fromErrno("open " + path, errno));
    struct stat opened {};
    if (::fstat(child.get(), &opened) != 0) return fail(Error::fromErrno("stat " + path, errno));
    // The entry must still be what was looked at.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      return fail(Error::make("open " + path + ": replaced"));
    if (S_ISDIR(opened.st_mode)) {
      TRY(normalizeDir(child.get(), path));
    } else if (::fchmod(child.get(), (opened.st_mode & 0111) | 0644) != 0) {
      return fail(Error::fromErrno("chmod " + path, errno));
    }
  }
  return ok();
}

}  // namespace

Status normalizeInstalledBundle(const std::string& bundle) {
  auto fd = openFile(bundle, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return normalizeDir(fd->get(), bundle);
}

Status verifyNativeBundle(const Context& ctx, const std::string& executable, const Authorization& a) {
  if (a.Layout != LayoutAppBundle) return fail("macOS helper update requires a full signed App bundle");
  const std::string bundle = withoutLastElements(executable, 3);
  if (bundle.empty() || executableOf(bundle) != executable) return fail("helper bundle fixed entry invalid");

  auto st = lstatPath(executable);
  if (!st || !S_ISREG(st->st_mode) || st->st_size != a.EntrySize) return fail("helper bundle entry type invalid");
  auto fd = TRY(openFile(executable, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  FdReader file(fd.get());
  auto d = TRY(copyAndHash(ctx, file, nullptr, static_cast<uint64_t>(a.EntrySize) + 1));
  if (d.sha256 != a.EntrySHA256) return fail("native helper entry differs from signed digest");

  auto id = runChecked(ctx, {std::string(plutilProgram), "-extract", "CFBundleIdentifier", "raw", "-o", "-",
                             bundle + "/" + std::string(bundleInfoPlistPath)});
  if (!id || trimSpace(*id) != a.BundleIdentifier)
    return fail("helper bundle identifier differs from signed authorization");

  TRY(runChecked(ctx, {std::string(codesignProgram), "--verify", "--deep", "--strict", bundle}));
  return ok();
}

Result<std::string> installVerifiedBundle(const Context& ctx, const ProtectedStore& store, const std::string& installed,
                                          const Version& v) {
  const Authorization& a = v.Authorization;
  if (a.Layout != LayoutAppBundle)
    return fail("macOS helper update requires full App layout to preserve installation identity");
  if (!installed.ends_with(appSuffix)) return fail("helper bundle fixed entry invalid");
  const std::string stored = store.path() + "/" + bundleDirName(a);
  TRY(store.Verify(ctx, v));
  TRY(verifyNativeBundle(ctx, executableOf(stored), a));

  auto st = store.Read(ctx);
  if (!st || !st->Transaction) return fail("helper bundle switch requires a recovery journal");
  // Each worker attempt has its own tag, so a retried attempt never meets its own leftovers.
  const Journal& j = *st->Transaction;
  const std::string tag = fmt::format("{}-{}-{}", j.Transaction, j.WorkerAttempts, a.SHA256.substr(0, 12));
  const std::string candidate =
      installed.substr(0, installed.size() - appSuffix.size()) + ".candidate-" + tag + std::string(appSuffix);
  const std::string displaced = "displaced-" + tag + std::string(appSuffix);

  if (auto c = lstatPath(candidate); c) {
    return fail("helper bundle candidate already exists; recovery must inspect it");
  } else if (!isNotExist(c.error())) {
    return fail(c.error());
  }
  // A failed copy leaves its partial candidate for inspection.
  TRY(runChecked(ctx, {std::string(dittoProgram), "--noextattr", "--noqtn", stored, candidate}));
  ScopeGuard removeCandidate([&] { (void)removeAll(candidate); });
  TRY(normalizeInstalledBundle(candidate));
  TRY(verifyNativeBundle(ctx, executableOf(candidate), a));

  if (auto old = lstatPath(installed); old) {
    auto d = store.root().lstatBeneath(displaced);
    if (d || !isNotExist(d.error())) return fail("helper displacement is already recorded");
    if (::renameat(AT_FDCWD, installed.c_str(), store.root().fd(), displaced.c_str()) != 0)
      return fail(Error::fromErrno("rename " + installed + " " + store.path() + "/" + displaced, errno));
    // The old bundle's new name must be durable before the stable path takes the new one.
    TRY(flushDir(store.path(), platform::ops().fullFlush));
  } else if (!isNotExist(old.error())) {
    return fail(old.error());
  }
  if (::rename(candidate.c_str(), installed.c_str()) != 0)
    return fail(Error::fromErrno("rename " + candidate + " " + installed, errno));
  removeCandidate.cancel();
  TRY(flushDir(dirName(installed), platform::ops().fullFlush));
  return executableOf(installed);
}

Result<std::string> materializeStableBundle(const Context& ctx, const ProtectedStore& store,
                                            const std::string& installed) {
  auto v = TRY(store.ActiveVersion());
  return installVerifiedBundle(ctx, store, installed, v);
}

Status validateNativeStoreLayout(const ProtectedStore& store) {
  auto st = TRY(store.Read(background()));
  auto recovery = TRY(store.RecoveryVersion());
  if (st.Current.Authorization.Layout != LayoutAppBundle || recovery.Authorization.Layout != LayoutAppBundle)
    return fail("macOS native helper enrollment requires current and recovery App bundles");
  return ok();
}

}  // namespace quillmere::helperupdate
