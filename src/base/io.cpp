#include "base/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/crypto.hpp"

namespace quillmere {

namespace {
constexpr size_t copyBufferSize = 1 << 20;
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

Result<size_t> ContextReader::read(char* buf, size_t n) {
  if (auto e = ctx_->err()) return fail(e);
  return inner_.read(buf, n);
}

Result<size_t> LimitReader::read(char* buf, size_t n) {
  if (left_ == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
  size_t got = TRY(inner_.read(buf, want));
  left_ -= got;
  return got;
}

const DurableOps& directDurableOps() {
  static const DurableOps ops{
      .flush = [](int fd) { return fullFlush(fd); },
      .rename = [](const ConfinedDir& dir, std::string_view from,
                   std::string_view to) { return dir.renameBeneath(from, to); },
  };
  return ops;
}

WritableFile::WritableFile(UniqueFd fd, FlushFn flush, std::string name)
    : fd_(std::move(fd)), flush_(std::move(flush)), name_(std::move(name)) {}

Status WritableFile::keep(Status s) {
  if (!s) setError(s.error());
  return s;
}

void WritableFile::setError(Error e) {
  if (!err_) err_ = std::move(e);
}

Status WritableFile::append(std::string_view data) {
  if (err_) return fail(err_);
  return keep(writeAll(fd_.get(), data));
}

Status WritableFile::setMode(mode_t mode) {
  if (err_) return fail(err_);
  if (::fchmod(fd_.get(), mode) != 0) return keep(fail(Error::fromErrno("chmod " + name_, errno)));
  return ok();
}

Status WritableFile::sync() {
  if (err_) return fail(err_);
  return keep(flush_(fd_.get()));
}

Status WritableFile::close() {
  Error closeErr;
  if (auto c = fd_.close(); !c) closeErr = c.error();
  if (Error e = Error::join({err_, closeErr})) return fail(e);
  return ok();
}

Status WritableFile::finish() {
  (void)sync();  // a failure is held and joined by close()
  return close();
}

Result<ReadDigest> copyAndHash(const Context& ctx, Reader& in, WritableFile* out, uint64_t limit, std::span<char> buf) {
  ContextReader cancellable(ctx, in);
  LimitReader limited(cancellable, limit);
  Sha256 sum;
  ReadDigest d;
  for (;;) {
    size_t n = TRY(limited.read(buf.data(), buf.size()));
    if (n == 0) break;
    if (out) TRY(out->append(std::string_view(buf.data(), n)));
    sum.update(buf.data(), n);
    d.size += n;
  }
  d.sha256 = digestHex(sum.finish());
  return d;
}

Result<ReadDigest> copyAndHash(const Context& ctx, Reader& in, WritableFile* out, uint64_t limit) {
  // No larger than the most that may be read (a small file is hashed without a megabyte of buffer),
  // and left uninitialised: every byte used is first written by a read.
  const size_t size = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, copyBufferSize));
  std::unique_ptr<char[]> buf(new char[size]);
  return copyAndHash(ctx, in, out, limit, std::span<char>(buf.get(), size));
}

Result<uint64_t> copyAll(const Context& ctx, Reader& in, WritableFile& out, std::span<char> buf) {
  ContextReader cancellable(ctx, in);
  uint64_t total = 0;
  for (;;) {
    size_t n = TRY(cancellable.read(buf.data(), buf.size()));
    if (n == 0) return total;
    TRY(out.append(std::string_view(buf.data(), n)));
    total += n;
  }
}

Result<std::string> readAtMost(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  FdReader r(fd);
  while (out.size() < limit) {
    size_t n = TRY(r.read(buf, std::min(sizeof buf, limit - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> readAll(int fd, size_t limit) {
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
  auto out = TRY(readAtMost(fd, limit == SIZE_MAX ? limit : limit + 1));
  if (out.size() > limit) return fail(Error::make("file too large"));
  return out;
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  auto fd = TRY(openFile(path, O_RDONLY));
  return TRY_WRAP(readAll(fd.get(), limit), "read " + path);
}

Status flushDir(const std::string& dir, const FlushFn& flush) {
  auto fd = TRY(openFile(dir, O_RDONLY | O_DIRECTORY));
  return flush(fd.get());
}

Status flushDir(const std::string& dir) {
  return flushDir(dir, directDurableOps().flush);
}

TempName::TempName(const ConfinedDir& dir, std::string name, RemoveFn remove)
    : dir_(dir), name_(std::move(name)), remove_(remove) {}

TempName::~TempName() {
  if (!name_.empty()) (void)remove_(dir_, name_);
}

Status TempName::unlinkFile(const ConfinedDir& dir, std::string_view name) {
  return dir.unlinkBeneath(name);
}

Status atomicWriteBeneath(const ConfinedDir& dir, std::string_view name, std::string_view data, mode_t mode,
                          std::string_view tempPrefix, const DurableOps& ops) {
  const std::string id = TRY(randomID());
  std::string tempName(tempPrefix);
  tempName += id;
  // The guard comes only after the create: a name this call did not create is never removed.
  auto fd = TRY(dir.openBeneath(tempName, O_WRONLY | O_CREAT | O_EXCL, mode));
  TempName temp(dir, std::move(tempName));
  WritableFile out(std::move(fd), ops.flush, temp.name());
  (void)out.setMode(mode);  // held and reported by finish()
  (void)out.append(data);
  TRY(out.finish());
  TRY(ops.rename(dir, temp.name(), name));
  temp.keep();
  return ops.flush(dir.fd());
}

Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dirPath = dirName(path);
  auto dir = ConfinedDir::open(dirPath, /*followLink=*/true);
  if (!dir) return fail(Error::fromErrno("create temporary file in " + dirPath, dir.error().errnum()));
  const DurableOps ops{
      .flush = directDurableOps().flush,
      .rename = [&path](const ConfinedDir& d, std::string_view from, std::string_view to) -> Status {
        if (::renameat(d.fd(), std::string(from).c_str(), d.fd(), std::string(to).c_str()) != 0)
          return fail(Error::fromErrno("rename " + path, errno));
        return ok();
      },
  };
  return atomicWriteBeneath(*dir, baseName(path), data, mode, "." + baseName(path) + ".tmp-", ops);
}

}  // namespace quillmere
