#include "helperupdate/bundle_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace quillmere::helperupdate {

namespace {

constexpr uint32_t sigCentral = 0x02014b50;
constexpr uint32_t sigEnd = 0x06054b50;
constexpr uint32_t sigEnd64 = 0x06064b50;
constexpr uint32_t sigLocator64 = 0x07064b50;
constexpr size_t endRecordSize = 22;
constexpr size_t maxCommentSize = 65535;
constexpr size_t centralHeaderSize = 46;
constexpr uint32_t sigLocal = 0x04034b50;
constexpr size_t localHeaderSize = 30;
constexpr uint32_t zip64Marker = 0xffffffff;
constexpr uint16_t zip64ExtraId = 0x0001;
constexpr uint16_t flagEncrypted = 0x0001;

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

Status preadFull(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read release archive", errno));
    }
    if (r == 0) return fail(zipError(ZIP_ER_INCONS));
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return ok();
}

struct centralDirectory {
  uint64_t start = 0, end = 0, count = 0;
};

// Reads the end record at `pos` (and the ZIP64 record it points to) into the extent and entry
// count of the central directory; false when the record does not hold together.
bool readEndRecord(int fd, uint64_t size, uint64_t pos, const unsigned char* rec, centralDirectory& cd) {
  uint64_t count = le16(rec + 10);
  uint64_t cdSize = le32(rec + 12);
  uint64_t cdOffset = le32(rec + 16);
  uint64_t limit = pos;
  if (count == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff) {
    if (pos < 20) return false;
    unsigned char loc[20];
    if (!preadFull(fd, loc, sizeof loc, pos - 20) || le32(loc) != sigLocator64) return false;
    uint64_t at = le64(loc + 8);
    unsigned char e64[56];
    if (at > size || size - at < sizeof e64 || !preadFull(fd, e64, sizeof e64, at) || le32(e64) != sigEnd64)
      return false;
    count = le64(e64 + 32);
    cdSize = le64(e64 + 40);
    cdOffset = le64(e64 + 48);
    limit = at;
  }
  if (cdOffset > limit || cdSize > limit - cdOffset) return false;
  cd = centralDirectory{cdOffset, cdOffset + cdSize, count};
  return true;
}

}  // namespace

Error zipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = std::string("zip: ") + zip_error_strerror(&e);
  zip_error_fini(&e);
  return Error::make(std::move(text));
}

void zipEntryMode(uint8_t creator, uint32_t attrs, const std::string& name, zipEntryKind& kind, uint32_t& perm) {
  kind = zipEntryKind::regular;
  perm = 0;
  switch (creator) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      uint32_t m = attrs >> 16;
      perm = m & 0777;
      switch (m & S_IFMT) {
        case 0:  // no type recorded: a plain file
        case S_IFREG:
          break;
        case S_IFDIR:
          kind = zipEntryKind::directory;
          break;
        case S_IFLNK:
          kind = zipEntryKind::symlink;
          break;
        default:  // FIFO, socket, device or an undefined type
          kind = zipEntryKind::unsupported;
          break;
      }
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if (attrs & 0x10) {
        kind = zipEntryKind::directory;
        perm = 0777;
      } else {
        perm = (attrs & 0x01) ? 0444 : 0666;
      }
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/') kind = zipEntryKind::directory;
}

void zipArchive::Closer::operator()(zip* z) const {
  if (z) zip_discard(z);
}

Result<zipArchive> zipArchive::open(UniqueFd fd, uint64_t size) {
  int dupFd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return fail(Error::fromErrno("dup release archive", errno));
  FILE* f = ::fdopen(dupFd, "rb");
  if (!f) {
    int e = errno;
    ::close(dupFd);
    return fail(Error::fromErrno("open release archive", e));
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(f, 0, static_cast<zip_int64_t>(size), &err);
  if (!src) {
    ::fclose(f);
    Error e = zipError(zip_error_code_zip(&err));
    zip_error_fini(&err);
    return fail(e);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    Error e = zipError(zip_error_code_zip(&err));
    zip_error_fini(&err);
    return fail(e);
  }
  zip_error_fini(&err);
  zipArchive a;
  a.zip_.reset(z);
  a.fd_ = std::move(fd);
  zip_int64_t n = zip_get_num_entries(z, 0);
  a.count_ = n < 0 ? 0 : static_cast<uint64_t>(n);

  // Find the same central directory as libzip: the first end record in the archive's tail that
  // holds together and announces as many entries. The names are compared record by record as
  // they are read, so a disagreement is caught.
  uint64_t tailLen = std::min<uint64_t>(size, endRecordSize + maxCommentSize);
  std::vector<unsigned char> tail(tailLen);
  TRY(preadFull(a.fd_.get(), tail.data(), tail.size(), size - tailLen));
  bool found = false;
  for (size_t i = 0; i + endRecordSize <= tail.size() && !found; ++i) {
    if (le32(&tail[i]) != sigEnd) continue;
    centralDirectory cd;
    uint64_t pos = size - tailLen + i;
    if (readEndRecord(a.fd_.get(), size, pos, &tail[i], cd) && cd.count == a.count_) {
      a.cdStart_ = cd.start;
      a.cdEnd_ = cd.end;
      found = true;
    }
  }
  if (!found && a.count_ > 0) return fail(zipError(ZIP_ER_INCONS));
  a.nextOffset_ = a.cdStart_;
  return a;
}

Status zipArchive::claimExtent(const unsigned char* h, uint64_t recordOffset) {
  uint64_t compressed = le32(h + 20), uncompressed = le32(h + 24), offset = le32(h + 42);
  if (compressed == zip64Marker || uncompressed == zip64Marker || offset == zip64Marker) {
    // The ZIP64 extra field holds the full values of the fields that carry the marker, in this
    // order.
    uint64_t nameLen = le16(h + 28), extraLen = le16(h + 30);
    std::vector<unsigned char> extra(extraLen);
    TRY(preadFull(fd_.get(), extra.data(), extra.size(), recordOffset + centralHeaderSize + nameLen));
    bool found = false;
    for (size_t p = 0; p + 4 <= extra.size() && !found;) {
      size_t len = le16(&extra[p + 2]);
      if (extra.size() - p - 4 < len) break;
      if (le16(&extra[p]) == zip64ExtraId) {
        found = true;
        const unsigned char* f = &extra[p + 4];
        size_t left = len;
        for (uint64_t* field : {&uncompressed, &compressed, &offset}) {
          if (*field != zip64Marker) continue;
          if (left < 8) return fail(zipError(ZIP_ER_INCONS));
          *field = le64(f);
          f += 8;
          left -= 8;
        }
      }
      p += 4 + len;
    }
    if (!found) return fail(zipError(ZIP_ER_INCONS));
  }
  if (offset > cdStart_ || cdStart_ - offset < localHeaderSize) return fail(zipError(ZIP_ER_INCONS));
  unsigned char l[localHeaderSize];
  TRY(preadFull(fd_.get(), l, sizeof l, offset));
  if (le32(l) != sigLocal) return fail(zipError(ZIP_ER_INCONS));
  uint64_t headerLen = localHeaderSize + le16(l + 26) + le16(l + 28);
  if (cdStart_ - offset < headerLen || cdStart_ - offset - headerLen < compressed) {
    return fail(zipError(ZIP_ER_INCONS));
  }
  uint64_t end = offset + headerLen + compressed;
  // Neither the next extent by start nor the one before may reach into this one.
  auto next = extents_.lower_bound(offset);
  if (next != extents_.end() && next->first < end) return fail(zipError(ZIP_ER_INCONS));
  if (next != extents_.begin() && std::prev(next)->second > offset) return fail(zipError(ZIP_ER_INCONS));
  extents_.emplace(offset, end);
  return ok();
}

Result<zipEntry> zipArchive::entry(uint64_t i) {
  if (i >= count_) return fail(zipError(ZIP_ER_INVAL));
  if (i < nextIndex_) {
    nextIndex_ = 0;
    nextOffset_ = cdStart_;
  }
  zipEntry e;
  while (nextIndex_ <= i) {
    unsigned char h[centralHeaderSize];
    if (nextOffset_ > cdEnd_ || cdEnd_ - nextOffset_ < sizeof h) return fail(zipError(ZIP_ER_INCONS));
    TRY(preadFull(fd_.get(), h, sizeof h, nextOffset_));
    if (le32(h) != sigCentral) return fail(zipError(ZIP_ER_INCONS));
    uint64_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    uint64_t recLen = sizeof h + nameLen + extraLen + commentLen;
    if (cdEnd_ - nextOffset_ < recLen) return fail(zipError(ZIP_ER_INCONS));
    if (nextIndex_ == extentsChecked_) {
      if (le16(h + 8) & flagEncrypted) return fail(zipError(ZIP_ER_ENCRNOTSUPP));
      TRY(claimExtent(h, nextOffset_));
      ++extentsChecked_;
    }
    if (nextIndex_ == i) {
      e.name.resize(nameLen);
      TRY(preadFull(fd_.get(), e.name.data(), nameLen, nextOffset_ + sizeof h));
    }
    nextOffset_ += recLen;
    ++nextIndex_;
  }

  // libzip reads the same record; it gives the name with any NUL turned into a blank.
  const char* zname = zip_get_name(zip_.get(), i, ZIP_FL_ENC_RAW);
  std::string expect = e.name;
  for (auto& c : expect) {
    if (c == '\0') c = ' ';
  }
  if (!zname || expect != zname) return fail(zipError(ZIP_ER_INCONS));

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return fail(zipError(zip_error_code_zip(zip_get_error(zip_.get()))));
  }
  zip_uint8_t creator = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(zip_.get(), i, 0, &creator, &attrs) != 0) {
    return fail(zipError(zip_error_code_zip(zip_get_error(zip_.get()))));
  }
  e.index = i;
  e.declaredSize = st.size;
  zipEntryMode(creator, attrs, e.name, e.kind, e.perm);
  return e;
}

Result<zipEntryReader> zipArchive::openEntry(const zipEntry& e) {
  zip_file_t* f = zip_fopen_index(zip_.get(), e.index, 0);
  if (!f) return fail(zipError(zip_error_code_zip(zip_get_error(zip_.get()))));
  zipEntryReader r;
  r.file_ = f;
  return r;
}

std::span<char> zipArchive::scratch(size_t n) {
  if (scratchSize_ < n) {
    scratch_.reset(new char[n]);
    scratchSize_ = n;
  }
  return {scratch_.get(), scratchSize_};
}

zipEntryReader::~zipEntryReader() {
  if (file_) zip_fclose(file_);
}

zipEntryReader::zipEntryReader(zipEntryReader&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)), zipError_(o.zipError_), bytesRead_(o.bytesRead_) {}

zipEntryReader& zipEntryReader::operator=(zipEntryReader&& o) noexcept {
  if (this != &o) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    zipError_ = o.zipError_;
    bytesRead_ = o.bytesRead_;
  }
  return *this;
}

Result<size_t> zipEntryReader::read(char* buf, size_t n) {
  zip_int64_t r = zip_fread(file_, buf, n);
  if (r < 0) {
    zipError_ = zip_error_code_zip(zip_file_get_error(file_));
    return fail(zipError(zipError_));
  }
  bytesRead_ += static_cast<uint64_t>(r);
  return static_cast<size_t>(r);
}

}  // namespace quillmere::helperupdate
