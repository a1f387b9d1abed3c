// Host side of the protected store: the root rule, the file rule, the lock primitive, directory
// flushes and the byte readers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/crypto.hpp"
#include "helperupdate/platform.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

namespace {
constexpr size_t digestBufferSize = 1 << 20;
}

// Validates the store directory and returns the confining handle on exactly the directory that
// was validated.
Result<ConfinedDir> openPrivilegedRoot(const std::string& path) {
  auto named = lstatPath(path);
  if (!named) return fail(named.error());
  if (!S_ISDIR(named->st_mode) || (named->st_mode & 077) != 0) return fail("helper root must be a private directory");
  auto dir = ConfinedDir::open(path);
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstat(dir->fd(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  // The directory opened must be the one whose status was checked (no swap in between).
  if (st.st_dev != named->st_dev || st.st_ino != named->st_ino || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return fail("helper root must be a private directory");
  }
  if (platform().effectiveUserID() != 0 || st.st_uid != 0)
    return fail("helper root requires authorized root ownership");
  return dir;
}

Status validatePrivilegedRoot(const std::string& path) {
  auto dir = openPrivilegedRoot(path);
  if (!dir) return fail(dir.error());
  return ok();
}

Status validateUpdateFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", errno));
  if (st.st_nlink != 1 || st.st_uid != platform().effectiveUserID() || (st.st_mode & 077) != 0) {
    return fail("helper file ownership invalid");
  }
  return ok();
}

Result<bool> tryUpdateLock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) return false;
  return fail(Error::fromErrno("flock", errno));
}

Status syncUpdateDirectory(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return platform().fullFlush(fd->get());
}

Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(Error::fromErrno("read", errno));
  }
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::copy_n(data_.data(), k, buf);
  data_.remove_prefix(k);
  return k;
}

Result<size_t> contextReader::read(char* buf, size_t n) {
  if (auto e = ctx_->err()) return fail(e);
  return inner_.read(buf, n);
}

Result<size_t> limitReader::read(char* buf, size_t n) {
  if (left_ == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
  auto got = inner_.read(buf, want);
  if (got) left_ -= *got;
  return got;
}

Result<ReadDigest> digestReader(Reader& r) {
  std::vector<char> buf(digestBufferSize);
  Sha256 h;
  ReadDigest out;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    h.update(buf.data(), *n);
    out.size += *n;
  }
  out.sha256 = digestHex(h.finish());
  return out;
}

}  // namespace quillmere::helperupdate
