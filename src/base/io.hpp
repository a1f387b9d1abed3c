// The I/O layer every durable write and every long read goes through: byte readers and their
// adapters, a writable file that keeps its first error, one copy-and-hash loop, a bounded read,
// directory flushes, a temporary-name guard and the atomic replacement of a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace quillmere {

// A source of bytes. read returns the number of bytes placed in buf; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads a descriptor it does not own; EINTR is retried.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads a string it does not own.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Stops with the context's error once the context is done; otherwise reads from the wrapped
// reader, so an abandoned request stops within one buffer.
class ContextReader : public Reader {
 public:
  ContextReader(Context ctx, Reader& inner) : ctx_(std::move(ctx)), inner_(inner) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Context ctx_;
  Reader& inner_;
};

// Reads at most `limit` bytes of the wrapped reader, then reports the end.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& inner, uint64_t limit) : inner_(inner), left_(limit) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader& inner_;
  uint64_t left_;
};

// A full flush of a file or directory descriptor to the storage device.
using FlushFn = std::function<Status(int fd)>;
// A rename of `from` to `to`, both beneath the directory handle.
using RenameFn = std::function<Status(const ConfinedDir& dir, std::string_view from, std::string_view to)>;

// The steps that make a replacement durable; callers route them through their platform seam.
struct DurableOps {
  FlushFn flush;
  RenameFn rename;
};
// fullFlush and ConfinedDir::renameBeneath.
const DurableOps& directDurableOps();

// A file being written. The first error of append, setMode, sync or setError is kept: later
// steps do nothing and return it. close() returns that error joined with the close error.
class WritableFile {
 public:
  // `name` only labels the chmod error.
  WritableFile(UniqueFd fd, FlushFn flush, std::string name = {});
  WritableFile(WritableFile&&) noexcept = default;
  WritableFile& operator=(WritableFile&&) noexcept = default;
  ~WritableFile() = default;  // closes without a check when close() was not called

  int fd() const { return fd_.get(); }
  Status append(std::string_view data);
  // fchmod, so the mode is exact whatever the umask.
  Status setMode(mode_t mode);
  // Full flush through the flush function.
  Status sync();
  // Records a failure of the work that feeds the file (a read, a check), unless one is held.
  void setError(Error e);
  Status close();
  // sync() unless an error is held, then close(): every error joined.
  Status finish();

 private:
  Status keep(Status s);
  UniqueFd fd_;
  FlushFn flush_;
  std::string name_;
  Error err_;
};

// SHA-256 (lower-case hex) and byte count of what a copy read.
struct ReadDigest {
  std::string sha256;
  uint64_t size = 0;
};

// Reads `in` until its end or `limit` bytes, hashes every byte and appends it to `out` (when not
// null); stops with the context's error once the context ends. `buf` is the copy buffer.
Result<ReadDigest> copyAndHash(const Context& ctx, Reader& in, WritableFile* out, uint64_t limit, std::span<char> buf);
// The same with a fresh buffer of 1 MiB, or of `limit` bytes when that is less.
Result<ReadDigest> copyAndHash(const Context& ctx, Reader& in, WritableFile* out = nullptr,
                               uint64_t limit = UINT64_MAX);

// Reads `in` to its end and appends every byte to `out`, without hashing; stops with the context's
// error once the context ends. Returns the number of bytes copied. `buf` is the copy buffer.
Result<uint64_t> copyAll(const Context& ctx, Reader& in, WritableFile& out, std::span<char> buf);

// Reads until the end or until `limit` bytes; the caller decides whether reaching it is an error.
// readAll and readFile (fs.hpp) are built on it.
Result<std::string> readAtMost(int fd, size_t limit);

// Opens the directory and flushes it, so that a rename or create in it is durable.
Status flushDir(const std::string& dir, const FlushFn& flush);

// A name beneath a directory handle that is removed on every way out unless kept (renamed into
// place). `remove` removes it (default: unlink of a file).
class TempName {
 public:
  using RemoveFn = Status (*)(const ConfinedDir&, std::string_view);
  TempName(const ConfinedDir& dir, std::string name, RemoveFn remove = unlinkFile);
  ~TempName();
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& name() const { return name_; }
  // The name has its final place; nothing is removed.
  void keep() { name_.clear(); }
  static Status unlinkFile(const ConfinedDir& dir, std::string_view name);

 private:
  const ConfinedDir& dir_;
  std::string name_;
  RemoveFn remove_;
};

// Replaces `name` beneath `dir` through a fresh "<tempPrefix><random>": write, full flush, close,
// rename, flush of `dir`. A failure leaves the old file untouched and removes the temporary name.
Status atomicWriteBeneath(const ConfinedDir& dir, std::string_view name, std::string_view data, mode_t mode,
                          std::string_view tempPrefix, const DurableOps& ops);
// atomicWriteFile (fs.hpp) is the same for a path, through ".<name>.tmp-<random>".

}  // namespace quillmere
