// A tiny ZIP writer for tests that need archives no honest writer makes: names with NUL bytes or
// backslashes, sizes and CRC-32 values that lie, FIFOs, DOS creators. Entries are stored (not
// compressed); every header field can be overridden.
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
  std::string out, central;
  for (const auto& e : entries) {
    uint32_t crc = e.crc.value_or(forgeCrc32(e.data));
    uint32_t compressed = static_cast<uint32_t>(e.data.size());
    uint32_t size = e.size.value_or(compressed);
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);    // version needed
    put16(out, 0);     // flags
    put16(out, 0);     // stored
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, compressed);
    put32(out, size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, (static_cast<uint32_t>(e.creator) << 8) | 20);  // version made by
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, compressed);
    put32(central, size);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttrs.value_or(e.unixMode << 16));
    put32(central, offset);
    central += e.name;
  }
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

}  // namespace quillmere::testsupport
