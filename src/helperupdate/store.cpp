// The protected store object: the root rule, opening, the lock, the safe open of protected files,
// atomic writes and the state file.
#include "helperupdate/store.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

using platform::ops;

// Validates the store directory and returns the confining handle on exactly the directory that
// was validated.
Result<ConfinedDir> openPrivilegedRoot(const std::string& path) {
  auto named = TRY(lstatPath(path));
  if (!S_ISDIR(named.st_mode) || (named.st_mode & 077) != 0) return fail("helper root must be a private directory");
  auto dir = TRY(ConfinedDir::open(path));
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  // The directory opened must be the one whose status was checked (no swap in between).
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return fail("helper root must be a private directory");
  }
  if (ops().effectiveUserID() != 0 || st.st_uid != 0) return fail("helper root requires authorized root ownership");
  return dir;
}

Status validatePrivilegedRoot(const std::string& path) {
  TRY(openPrivilegedRoot(path));
  return ok();
}

Status validateUpdateFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", errno));
  if (st.st_nlink != 1 || st.st_uid != ops().effectiveUserID() || (st.st_mode & 077) != 0) {
    return fail("helper file ownership invalid");
  }
  return ok();
}

std::string storedArtifactName(const Authorization& a) {
  return a.Layout == LayoutAppBundle ? a.SHA256 + ".zip" : a.SHA256;
}

Result<ProtectedStore> openStore(const std::string& path, bool enrollment) {
  if (path.empty() || path[0] != '/') return fail("helper storage path must be absolute");
  ProtectedStore s;
  s.root_ = TRY(openPrivilegedRoot(path));
  s.path_ = path;
  s.enrollment_ = enrollment;
  return s;
}

Result<ProtectedStore> NewProtectedStore(const std::string& path) {
  return openStore(path, false);
}

Result<ProtectedStore> NewEnrollmentStore(const std::string& path) {
  return openStore(path, true);
}

Status ProtectedStore::Close() {
  root_ = ConfinedDir();
  return ok();
}

Status ProtectedStore::validateAuthority() const {
  // The enrollment root rule is the privileged root rule on this platform.
  auto dir = TRY(openPrivilegedRoot(path_));
  // The handle must still be on the directory that the path names.
  struct stat held {
  }, named{};
  if (::fstat(root_.fd(), &held) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  if (::fstat(dir.fd(), &named) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return fail("helper root must be a private directory");
  return ok();
}

Status ProtectedStore::verifyFile(std::string_view name, int fd) const {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(Error::fromErrno("stat " + path_ + "/" + std::string(name), errno));
  auto named = TRY(root_.lstatBeneath(name));
  if (!S_ISREG(opened.st_mode) || !S_ISREG(named.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return fail("unsafe helper state or artifact");
  }
  return validateUpdateFile(fd);
}

Result<UniqueFd> ProtectedStore::openProtected(std::string_view name) const {
  // O_NONBLOCK so that a FIFO put in place of a protected file cannot stall the open; the
  // safe-open check then refuses anything that is not a regular file.
  auto fd = TRY(root_.openBeneath(name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  TRY(verifyFile(name, fd.get()));
  return fd;
}

Result<std::string> ProtectedStore::readSmall(std::string_view name) const {
  auto fd = TRY(openProtected(name));
  auto data = TRY(readAtMost(fd.get(), maxMetadataBytes));
  if (data.size() >= maxMetadataBytes) return fail("helper protected metadata too large");
  return data;
}

Result<State> ProtectedStore::Read(const Context& ctx) const {
  if (auto e = ctx->err()) return fail(e);
  auto fd = TRY(openProtected(StateFileName));
  auto data = TRY(readAtMost(fd.get(), maxStateBytes));
  if (data.size() >= maxStateBytes) return fail("helper state too large");
  State st;
  TRY(strictJSON(data, st));
  if (st.Schema != 1) return fail("helper state schema unsupported");
  return st;
}

Status ProtectedStore::Save(const Context& ctx, const State& state) const {
  if (auto e = ctx->err()) return fail(e);
  if (state.Schema != 1) return fail("helper state schema unsupported");
  std::string data = json::encode(state);
  if (data.size() >= maxStateBytes) return fail("helper state too large");
  return atomicWrite(StateFileName, data, 0600);
}

Status ProtectedStore::atomicWrite(std::string_view name, std::string_view data, mode_t mode) const {
  return atomicWriteBeneath(root_, name, data, mode, ".write-", platform::durableOps());
}

Result<UpdateLock> ProtectedStore::Lock(const Context& ctx) const {
  // Never created or opened through a symbolic link.
  auto fd = TRY(root_.openBeneath(LockFileName, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600, RESOLVE_NO_SYMLINKS));
  TRY(verifyFile(LockFileName, fd.get()));
  for (;;) {
    if (auto e = ctx->err()) return fail(e);
    if (TRY(ops().tryLock(fd.get()))) return UpdateLock(std::move(fd));
    if (ctx->waitFor(lockPollInterval)) return fail(ctx->err());
  }
}

Result<::quillmere::helperupdate::Policy> ProtectedStore::Policy() const {
  auto data = TRY(readSmall(PolicyFileName));
  ::quillmere::helperupdate::Policy p;
  TRY(strictJSON(data, p));
  return p;
}

Result<Version> ProtectedStore::RecoveryVersion() const {
  auto data = TRY(readSmall(RecoveryFileName));
  Version v;
  TRY(strictJSON(data, v));
  return v;
}

std::string ProtectedStore::RecoveryPath() const {
  bool bundle = false;
  if (auto v = RecoveryVersion()) {
    bundle = v->Authorization.Layout == LayoutAppBundle;
  } else {
    bundle = static_cast<bool>(root_.lstatBeneath("recovery.app"));
  }
  return path_ + (bundle ? "/recovery.app/Contents/MacOS/quillmere" : "/recovery");
}

}  // namespace quillmere::helperupdate
