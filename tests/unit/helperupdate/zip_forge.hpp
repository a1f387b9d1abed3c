// A tiny ZIP writer for tests that need archives no honest writer makes: names with NUL bytes or
// backslashes, sizes and CRC-32 values that lie, FIFOs, DOS creators, entries whose data holds
// the next entry. It also writes the forms honest streaming and large-archive writers make: data
// descriptors and ZIP64 fields. Entries are stored (not compressed); every header field can be
// overridden.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testsupport {

inline uint32_t forgeCrc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct ForgeEntry {
  std::string name;     // exact bytes, in the local and the central header
  std::string data;     // the stored bytes
  uint8_t creator = 3;  // Unix
  uint32_t unixMode = S_IFREG | 0644;
  std::optional<uint32_t> externalAttrs;  // replaces unixMode << 16
  std::optional<uint32_t> crc;            // replaces the CRC-32 of data
  std::optional<uint32_t> size;           // declared uncompressed size (central and local)
  uint16_t flags = 0;                     // general purpose flags (bit 0: encrypted)
  bool descriptor = false;                // streamed: zero CRC-32 and sizes locally, a data descriptor after the data
  bool zip64 = false;                     // sizes (and the central offset) in a ZIP64 extra field; a ZIP64 end record
  bool holdsNext = false;                 // the stored data is the whole local record of the next entry
};

inline ForgeEntry forgeFile(std::string name, std::string data, uint32_t perm = 0644) {
  return ForgeEntry{.name = std::move(name), .data = std::move(data), .unixMode = S_IFREG | perm};
}
inline ForgeEntry forgeDir(std::string name) {
  return ForgeEntry{.name = std::move(name), .unixMode = S_IFDIR | 0755};
}
inline ForgeEntry forgeLink(std::string name, std::string target) {
  return ForgeEntry{.name = std::move(name), .data = std::move(target), .unixMode = S_IFLNK | 0777};
}

inline std::string forgeZip(const std::vector<ForgeEntry>& entries) {
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  auto put64 = [&](std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
  };
  const uint32_t marker = 0xFFFFFFFFu;
  // The data, local extra field and local record of each entry, last first: an entry that holds
  // the next one stores the next one's local record as its data.
  const size_t n = entries.size();
  std::vector<std::string> data(n), localExtra(n), local(n);
  for (size_t k = n; k-- > 0;) {
    const auto& e = entries[k];
    data[k] = e.holdsNext && k + 1 < n ? local[k + 1] : e.data;
    uint32_t crc = e.crc.value_or(forgeCrc32(data[k]));
    uint32_t compressed = static_cast<uint32_t>(data[k].size());
    uint32_t size = e.size.value_or(compressed);
    if (e.zip64) {
      put16(localExtra[k], 0x0001);
      put16(localExtra[k], 16);
      put64(localExtra[k], size);
      put64(localExtra[k], compressed);
    }
    std::string& out = local[k];
    put32(out, 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);  // version needed
    put16(out, e.flags | (e.descriptor ? 0x0008 : 0));
    put16(out, 0);     // stored
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.descriptor ? 0 : e.zip64 ? marker : compressed);
    put32(out, e.descriptor ? 0 : e.zip64 ? marker : size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(localExtra[k].size()));
    out += e.name;
    out += localExtra[k];
    out += data[k];
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, compressed);
      put32(out, size);
    }
  }

  std::string out, central;
  bool anyZip64 = false;
  uint64_t offset = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto& e = entries[k];
    anyZip64 = anyZip64 || e.zip64;
    if (k > 0 && entries[k - 1].holdsNext) {
      // Already written inside the data of the entry before.
      offset += 30 + entries[k - 1].name.size() + localExtra[k - 1].size();
    } else {
      offset = out.size();
      out += local[k];
    }
    uint32_t crc = e.crc.value_or(forgeCrc32(data[k]));
    uint32_t compressed = static_cast<uint32_t>(data[k].size());
    uint32_t size = e.size.value_or(compressed);
    std::string extra;
    if (e.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, compressed);
      put64(extra, offset);
    }

    put32(central, 0x02014b50);
    put16(central, (static_cast<uint32_t>(e.creator) << 8) | (e.zip64 ? 45 : 20));  // version made by
    put16(central, e.zip64 ? 45 : 20);
    put16(central, e.flags | (e.descriptor ? 0x0008 : 0));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, e.zip64 ? marker : compressed);
    put32(central, e.zip64 ? marker : size);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, static_cast<uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttrs.value_or(e.unixMode << 16));
    put32(central, e.zip64 ? marker : static_cast<uint32_t>(offset));
    central += e.name;
    central += extra;
  }
  uint64_t cdOffset = out.size();
  out += central;
  if (anyZip64) {
    uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // size of the rest of the record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, n);
    put64(out, n);
    put64(out, central.size());
    put64(out, cdOffset);
    put32(out, 0x07064b50);  // locator
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, anyZip64 ? 0xFFFF : static_cast<uint32_t>(n));
  put16(out, anyZip64 ? 0xFFFF : static_cast<uint32_t>(n));
  put32(out, anyZip64 ? marker : static_cast<uint32_t>(central.size()));
  put32(out, anyZip64 ? marker : static_cast<uint32_t>(cdOffset));
  put16(out, 0);
  return out;
}

}  // namespace quillmere::testsupport
