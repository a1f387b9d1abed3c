// File helpers: RAII descriptors, full flush of files and directories, exclusive create, atomic
// replacement, RAII temporary files and directories, and a directory handle that confines path
// resolution beneath it (openat2 with RESOLVE_BENEATH).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quillmere {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports the close error (for files whose close must be checked).
  Status close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; errors read "open PATH: reason".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Creates the file; fails when anything exists at the path (O_EXCL, no symbolic link followed).
Result<UniqueFd> createExclusive(const std::string& path, mode_t mode);
Status writeAll(int fd, std::string_view data);
// fsync of a file; the stand-in of the full-flush file control.
Status fullFlush(int fd);
// Hands a written file or directory on towards the storage device without waiting for the
// device's own cache. Not durable on its own: flushFileSystem completes it.
Status writeBack(int fd);
// Makes durable everything written so far to the file system that holds `fd` (whose errors since
// `fd` was opened it reports): every file and directory handed on by writeBack before it, at the
// cost of one device flush instead of one per file.
Status flushFileSystem(int fd);

// Defined with the I/O layer (base/io.cpp), which holds the one copy of each:
// The whole content; more than `limit` bytes fail with "file too large".
Result<std::string> readAll(int fd, size_t limit = SIZE_MAX);
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);
// Opens the directory and flushes it, so that a rename or create in it is durable.
Status flushDir(const std::string& dir);
// Writes through a temporary name in the same directory: write, full flush, close, rename,
// directory flush. The temporary file is removed on every failure.
Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);
Result<struct stat> statPath(const std::string& path);
// mkdir -p; created directories get exactly `mode` (umask ignored), existing ones are left unchanged.
Status mkdirAll(const std::string& path, mode_t mode);
// rm -rf; a missing path is not an error.
Status removeAll(const std::string& path);

// A temporary directory removed with everything in it when the object goes away.
class TempDir {
 public:
  static Result<TempDir> create(const std::string& parent, std::string_view prefix);
  TempDir() = default;
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  const std::string& path() const { return path_; }
  // Keeps the directory.
  std::string release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

// A temporary file (mkstemp) removed on destruction unless released (renamed into place).
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, std::string_view prefix, mode_t mode = 0600);
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  TempFile& operator=(TempFile&& o) noexcept;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  UniqueFd& file() { return fd_; }
  std::string release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// A directory handle beneath which every path resolves: names that leave the directory through
// "..", an absolute path or a symbolic link are refused by the kernel (EXDEV).
class ConfinedDir {
 public:
  // The directory itself must not be a symbolic link unless `followLink`.
  static Result<ConfinedDir> open(const std::string& path, bool followLink = false);
  ConfinedDir() = default;
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS [| extra]); O_CLOEXEC is added.
  Result<UniqueFd> openBeneath(std::string_view rel, int flags, mode_t mode = 0,
                               unsigned long long extraResolve = 0) const;
  Status mkdirBeneath(std::string_view rel, mode_t mode) const;
  Result<struct stat> lstatBeneath(std::string_view rel) const;
  Status renameBeneath(std::string_view from, std::string_view to) const;
  Status unlinkBeneath(std::string_view rel, bool dir = false) const;
  Status symlinkBeneath(std::string_view target, std::string_view rel) const;
  Status flush() const;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace quillmere
