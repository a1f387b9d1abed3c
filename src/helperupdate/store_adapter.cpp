// The protected store object: opening, the lock, the state file, atomic writes and safe reads.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "helperupdate/platform.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

namespace {

// Reads up to `limit` bytes; the caller refuses a result that reaches the limit.
Result<std::string> readAtMost(int fd, size_t limit) {
  std::string out;
  FdReader fr(fd);
  limitReader r(fr, limit);
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Removes a temporary name in the store on every way out unless it was renamed into place.
class TempName {
 public:
  TempName(const ConfinedDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TempName() {
    if (!name_.empty()) (void)dir_.unlinkBeneath(name_);
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  const ConfinedDir& dir_;
  std::string name_;
};

}  // namespace

std::string storedArtifactName(const Authorization& a) {
  return a.Layout == LayoutAppBundle ? a.SHA256 + ".zip" : a.SHA256;
}

Result<ProtectedStore> openStore(const std::string& path, bool enrollment) {
  if (path.empty() || path[0] != '/') return fail("helper storage path must be absolute");
  auto dir = openPrivilegedRoot(path);
  if (!dir) return fail(dir.error());
  ProtectedStore s;
  s.root_ = std::move(*dir);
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
  auto dir = openPrivilegedRoot(path_);
  if (!dir) return fail(dir.error());
  // The handle must still be on the directory that the path names.
  struct stat held {
  }, named{};
  if (::fstat(root_.fd(), &held) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  if (::fstat(dir->fd(), &named) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return fail("helper root must be a private directory");
  return ok();
}

Status ProtectedStore::verifyFile(std::string_view name, int fd) const {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(Error::fromErrno("stat " + path_ + "/" + std::string(name), errno));
  auto named = root_.lstatBeneath(name);
  if (!named) return fail(named.error());
  if (!S_ISREG(opened.st_mode) || !S_ISREG(named->st_mode) || opened.st_dev != named->st_dev ||
      opened.st_ino != named->st_ino) {
    return fail("unsafe helper state or artifact");
  }
  return validateUpdateFile(fd);
}

Result<UniqueFd> ProtectedStore::openProtected(std::string_view name) const {
  // O_NONBLOCK so that a FIFO put in place of a protected file cannot stall the open; the
  // safe-open check then refuses anything that is not a regular file.
  auto fd = root_.openBeneath(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(fd.error());
  if (auto s = verifyFile(name, fd->get()); !s) return fail(s.error());
  return fd;
}

Result<std::string> ProtectedStore::readSmall(std::string_view name) const {
  auto fd = openProtected(name);
  if (!fd) return fail(fd.error());
  auto data = readAtMost(fd->get(), maxMetadataBytes);
  if (!data) return fail(data.error());
  if (data->size() >= maxMetadataBytes) return fail("helper protected metadata too large");
  return data;
}

Result<State> ProtectedStore::Read(const Context& ctx) const {
  if (auto e = ctx->err()) return fail(e);
  auto fd = openProtected(StateFileName);
  if (!fd) return fail(fd.error());
  auto data = readAtMost(fd->get(), maxStateBytes);
  if (!data) return fail(data.error());
  if (data->size() >= maxStateBytes) return fail("helper state too large");
  State st;
  if (auto s = strictJSON(*data, st); !s) return fail(s.error());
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
  auto id = randomID();
  if (!id) return fail(id.error());
  auto fd = root_.openBeneath(".write-" + *id, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fail(fd.error());
  TempName temp(root_, ".write-" + *id);

  Error writeErr;
  if (::fchmod(fd->get(), mode) != 0) writeErr = Error::fromErrno("chmod " + temp.name(), errno);
  if (!writeErr) {
    if (auto s = writeAll(fd->get(), data); !s) writeErr = s.error();
  }
  if (!writeErr) {
    if (auto s = platform().fullFlush(fd->get()); !s) writeErr = s.error();
  }
  Error closeErr;
  if (auto s = fd->close(); !s) closeErr = s.error();
  if (writeErr || closeErr) return fail(Error::join({writeErr, closeErr}));

  if (auto s = root_.renameBeneath(temp.name(), name); !s) return fail(s.error());
  temp.release();
  // Flush the directory the rename happened in: the handle's, which is the store's.
  return platform().fullFlush(root_.fd());
}

Result<UpdateLock> ProtectedStore::Lock(const Context& ctx) const {
  // Never created or opened through a symbolic link.
  auto fd = root_.openBeneath(LockFileName, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600, RESOLVE_NO_SYMLINKS);
  if (!fd) return fail(fd.error());
  if (auto s = verifyFile(LockFileName, fd->get()); !s) return fail(s.error());
  for (;;) {
    if (auto e = ctx->err()) return fail(e);
    auto got = tryUpdateLock(fd->get());
    if (!got) return fail(got.error());
    if (*got) return UpdateLock(std::move(*fd));
    if (ctx->waitFor(lockPollInterval)) return fail(ctx->err());
  }
}

Result<::quillmere::helperupdate::Policy> ProtectedStore::Policy() const {
  auto data = readSmall(PolicyFileName);
  if (!data) return fail(data.error());
  ::quillmere::helperupdate::Policy p;
  if (auto s = strictJSON(*data, p); !s) return fail(s.error());
  return p;
}

Result<Version> ProtectedStore::RecoveryVersion() const {
  auto data = readSmall(RecoveryFileName);
  if (!data) return fail(data.error());
  Version v;
  if (auto s = strictJSON(*data, v); !s) return fail(s.error());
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
