// Reading a release archive in place: libzip for the entries' content (inflated, CRC-32 checked
// when an entry's content ends) and a small walk over the central directory for the exact bytes
// of every entry name, which libzip does not give back unchanged (it turns a NUL into a blank).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"

struct zip;
struct zip_file;

namespace quillmere::helperupdate {

enum class zipEntryKind { directory, regular, symlink, unsupported };

// One entry as its central-directory record describes it.
struct zipEntry {
  uint64_t index = 0;
  std::string name;           // the exact bytes of the recorded name
  uint64_t declaredSize = 0;  // uncompressed size
  zipEntryKind kind = zipEntryKind::regular;
  uint32_t perm = 0;  // permission bits (within 0777) derived from the creator's attributes
};

// The kind and permission bits of an entry from the creator system (high byte of "version made
// by") and the external attributes: Unix and macOS carry a Unix mode in the upper 16 bits;
// MS-DOS, NTFS and VFAT carry DOS attributes; any other creator gives a regular entry without
// permission bits. A name ending in '/' is always a directory.
void zipEntryMode(uint8_t creator, uint32_t externalAttributes, const std::string& name, zipEntryKind& kind,
                  uint32_t& perm);

// The content of one entry. The CRC-32 (and the recorded size) are checked by libzip when the
// content ends; a mismatch is a read error.
class zipEntryReader : public Reader {
 public:
  zipEntryReader() = default;
  ~zipEntryReader() override;
  zipEntryReader(zipEntryReader&& o) noexcept;
  zipEntryReader& operator=(zipEntryReader&& o) noexcept;
  Result<size_t> read(char* buf, size_t n) override;
  // The libzip error code of the last failed read; 0 when none failed.
  int errorCode() const { return zipError_; }
  // The bytes of content delivered so far.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  friend class zipArchive;
  zip_file* file_ = nullptr;
  int zipError_ = 0;
  uint64_t bytesRead_ = 0;
};

class zipArchive {
 public:
  // Opens the first `size` bytes of `fd` as a ZIP archive (the descriptor is kept open).
  static Result<zipArchive> open(UniqueFd fd, uint64_t size);
  zipArchive() = default;
  zipArchive(zipArchive&&) noexcept = default;
  zipArchive& operator=(zipArchive&&) noexcept = default;
  ~zipArchive() = default;

  uint64_t count() const { return count_; }
  // Entry `i`; walking the entries in order reads the central directory once. An encrypted entry
  // is refused, and so is a record whose local header and data reach into those of an earlier
  // record or into the central directory (entries that share their data are how an archive
  // expands far beyond its size without nesting).
  Result<zipEntry> entry(uint64_t i);
  Result<zipEntryReader> openEntry(const zipEntry& e);
  // A copy buffer of at least `n` bytes, kept for the archive's lifetime so that unpacking many
  // small entries does not allocate (and fault in) a fresh buffer for each.
  std::span<char> scratch(size_t n);

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  std::unique_ptr<zip, Closer> zip_;
  UniqueFd fd_;
  uint64_t count_ = 0;
  // Central-directory walk: the start and end of the directory and the position of the next
  // record.
  uint64_t cdStart_ = 0, cdEnd_ = 0;
  uint64_t nextIndex_ = 0, nextOffset_ = 0;
  // The extent [start, end) of the local header and data of every record checked so far, by
  // start, and how many records that is.
  Status claimExtent(const unsigned char* header, uint64_t recordOffset);
  std::map<uint64_t, uint64_t> extents_;
  uint64_t extentsChecked_ = 0;
  std::unique_ptr<char[]> scratch_;
  size_t scratchSize_ = 0;
};

// "zip: <libzip's text>" for a libzip error code.
Error zipError(int code);

}  // namespace quillmere::helperupdate
