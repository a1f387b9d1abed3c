#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillmere {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return ok();
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(Error::fromErrno("close", errno));
  return ok();
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> createExclusive(const std::string& path, mode_t mode) {
  return openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status fullFlush(int fd) {
  if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync", errno));
  return ok();
}

Status writeBack(int fd) {
#ifdef __APPLE__
  // fsync moves the file's data and metadata (a directory's entries) to the drive, which may still
  // hold them in its volatile cache: they survive a power cut only after the F_FULLFSYNC of
  // flushFileSystem.
  if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync", errno));
#else
  // Nothing to do ahead: syncfs in flushFileSystem writes back every dirty page and directory of
  // the file system and reports their errors. (Starting the write-back of each file early with
  // sync_file_range measured no faster and cost more processor time.)
  (void)fd;
#endif
  return ok();
}

Status flushFileSystem(int fd) {
#ifdef __APPLE__
  // F_FULLFSYNC flushes the file and then asks the drive to write its whole cache to the medium:
  // whatever any earlier fsync (writeBack) handed to the drive is durable once it returns. Files
  // never handed on are not covered, which is why every file of a copy goes through writeBack.
  if (::fcntl(fd, F_FULLFSYNC) != 0) return fail(Error::fromErrno("fcntl F_FULLFSYNC", errno));
#else
  // syncfs writes back every dirty file, directory and inode of the file system, commits its
  // journal and flushes the device's cache; it fails when a write-back of the file system failed
  // since `fd` was opened.
  if (::syncfs(fd) != 0) return fail(Error::fromErrno("syncfs", errno));
#endif
  return ok();
}

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("lstat " + path, errno));
  return st;
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return st;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(Error::fromErrno("mkdir " + path, ENOTDIR));
  }
  auto parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    TRY(mkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return ok();
    return fail(Error::fromErrno("mkdir " + path, errno));
  }
  // A directory this call creates gets exactly the requested mode, whatever the umask.
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  return ok();
}

namespace {
Status removeAt(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(Error::fromErrno(std::string("lstat ") + name, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT)
      return fail(Error::fromErrno(std::string("unlink ") + name, errno));
    return ok();
  }
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(std::string("open ") + name, errno));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(Error::fromErrno("fdopendir", errno));
  fd.release();  // the stream owns it now
  Status result = ok();
  {
    ScopeGuard closeDir([d] { ::closedir(d); });
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (auto& n : names) {
      if (auto s = removeAt(::dirfd(d), n.c_str()); !s && result) result = s;
    }
  }
  if (!result) return result;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(Error::fromErrno(std::string("rmdir ") + name, errno));
  return ok();
}
}  // namespace

Status removeAll(const std::string& path) {
  if (path.empty()) return ok();
  return removeAt(AT_FDCWD, path.c_str());
}

Result<TempDir> TempDir::create(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(Error::fromErrno("mkdtemp " + parent, errno));
  TempDir t;
  t.path_ = tmpl;
  return t;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)removeAll(path_);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) (void)removeAll(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix, mode_t mode) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("create temporary file in " + dir, errno));
  TempFile t;
  t.path_ = tmpl;
  t.fd_.reset(fd);
  if (::fchmod(fd, mode) != 0) return fail(Error::fromErrno("chmod " + tmpl, errno));
  return t;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Result<ConfinedDir> ConfinedDir::open(const std::string& path, bool followLink) {
  ConfinedDir d;
  d.fd_ = TRY(openFile(path, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW)));
  d.path_ = path;
  return d;
}

Result<UniqueFd> ConfinedDir::openBeneath(std::string_view rel, int flags, mode_t mode,
                                          unsigned long long extraResolve) const {
  std::string name(rel);
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extraResolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, fd_.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(Error::fromErrno("open " + path_ + "/" + name, errno));
  }
}

namespace {
// Splits "a/b/c" into the parent "a/b" (or ".") and the last name "c".
std::pair<std::string, std::string> splitRel(std::string_view rel) {
  auto pos = rel.find_last_of('/');
  if (pos == std::string_view::npos) return {".", std::string(rel)};
  return {std::string(rel.substr(0, pos)), std::string(rel.substr(pos + 1))};
}

// The last name of a path given to the *Beneath operations must name an entry of its parent,
// never the parent itself or what lies above it.
Status checkLastName(const std::string& name, std::string_view rel) {
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::fromErrno("invalid name beneath directory: " + std::string(rel), EINVAL));
  }
  return ok();
}
}  // namespace

Status ConfinedDir::mkdirBeneath(std::string_view rel, mode_t mode) const {
  auto [parent, name] = splitRel(rel);
  TRY(checkLastName(name, rel));
  auto dir = TRY(openBeneath(parent, O_RDONLY | O_DIRECTORY));
  if (::mkdirat(dir.get(), name.c_str(), mode) != 0)
    return fail(Error::fromErrno("mkdir " + path_ + "/" + std::string(rel), errno));
  return ok();
}

Result<struct stat> ConfinedDir::lstatBeneath(std::string_view rel) const {
  // The whole name is resolved by the kernel, so that a last name of ".." cannot describe what
  // lies outside; O_PATH | O_NOFOLLOW stops at a final symbolic link without following it.
  auto fd = openBeneath(rel, O_PATH | O_NOFOLLOW);
  if (!fd) return fail(Error::fromErrno("lstat " + path_ + "/" + std::string(rel), fd.error().errnum()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(Error::fromErrno("lstat " + path_ + "/" + std::string(rel), errno));
  return st;
}

Status ConfinedDir::renameBeneath(std::string_view from, std::string_view to) const {
  auto [fp, fn] = splitRel(from);
  auto [tp, tn] = splitRel(to);
  TRY(checkLastName(fn, from));
  TRY(checkLastName(tn, to));
  auto fdir = TRY(openBeneath(fp, O_RDONLY | O_DIRECTORY));
  auto tdir = TRY(openBeneath(tp, O_RDONLY | O_DIRECTORY));
  if (::renameat(fdir.get(), fn.c_str(), tdir.get(), tn.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + std::string(from) + " " + std::string(to), errno));
  }
  return ok();
}

Status ConfinedDir::unlinkBeneath(std::string_view rel, bool dir) const {
  auto [parent, name] = splitRel(rel);
  TRY(checkLastName(name, rel));
  auto pd = TRY(openBeneath(parent, O_RDONLY | O_DIRECTORY));
  if (::unlinkat(pd.get(), name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
    return fail(Error::fromErrno("remove " + path_ + "/" + std::string(rel), errno));
  }
  return ok();
}

Status ConfinedDir::symlinkBeneath(std::string_view target, std::string_view rel) const {
  auto [parent, name] = splitRel(rel);
  TRY(checkLastName(name, rel));
  auto pd = TRY(openBeneath(parent, O_RDONLY | O_DIRECTORY));
  if (::symlinkat(std::string(target).c_str(), pd.get(), name.c_str()) != 0) {
    return fail(Error::fromErrno("symlink " + path_ + "/" + std::string(rel), errno));
  }
  return ok();
}

Status ConfinedDir::flush() const {
  return fullFlush(fd_.get());
}

}  // namespace quillmere
