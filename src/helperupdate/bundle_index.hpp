// The record of an unpacked app bundle, "<sha256>.bundle.json": every entry below the bundle root
// with its digest, size, mode and link target, so that a stored version can be proved unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quillmere::helperupdate {

// Recorded modes: a directory is bit 31 plus 0700, a symbolic link bit 27 plus 0777.
inline constexpr uint32_t bundleModeDirBit = 0x80000000u;
inline constexpr uint32_t bundleModeLinkBit = 0x08000000u;
inline constexpr uint32_t bundleModeDir = bundleModeDirBit | 0700;    // 2147484096
inline constexpr uint32_t bundleModeLink = bundleModeLinkBit | 0777;  // 134218239

// One unpacked entry of a bundle.
struct bundleEntry {
  std::string Path;    // relative to the bundle root, '/'-separated, no trailing '/'
  std::string SHA256;  // a regular file's digest; omitted when empty
  int64_t Size = 0;    // a regular file's size; omitted when 0
  uint32_t Mode = 0;   // permission bits, bit 31 for a directory, bit 27 for a link
  std::string Link;    // a link's target; omitted when empty

  template <class V>
  void jsonFields(V& v) {
    v("path", Path);
    v("sha256", SHA256, json::OmitEmpty);
    v("size", Size, json::OmitEmpty);
    v("mode", Mode);
    v("link", Link, json::OmitEmpty);
  }
  friend bool operator==(const bundleEntry&, const bundleEntry&) = default;
};

// The content of "<sha256>.bundle.json": every entry below the bundle root, in archive order.
struct bundleIndex {
  int64_t Schema = 0;
  std::string Archive;  // the release archive's sha256
  std::vector<bundleEntry> Entries;

  template <class V>
  void jsonFields(V& v) {
    v("schema", Schema);
    v("archive", Archive);
    v("entries", Entries);
  }
  friend bool operator==(const bundleIndex&, const bundleIndex&) = default;
};

}  // namespace quillmere::helperupdate
