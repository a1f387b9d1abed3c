// Release slots of the protected store: staging an authorized release, unpacking an app-bundle
// release into the store under rules that keep a hostile archive inside its bundle directory,
// the bundle index that records every unpacked entry, and the checks that prove a stored
// version unchanged. The store operations themselves (Stage, Verify, Activate, ...) are members
// of ProtectedStore (store.hpp) and are defined in bundle.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle_zip.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

// Recorded modes: a directory is bit 31 plus 0700, a symbolic link bit 27 plus 0777.
inline constexpr uint32_t bundleModeDirBit = 0x80000000u;
inline constexpr uint32_t bundleModeLinkBit = 0x08000000u;
inline constexpr uint32_t bundleModeDir = bundleModeDirBit | 0700;    // 2147484096
inline constexpr uint32_t bundleModeLink = bundleModeLinkBit | 0777;  // 134218239

// Limits that bound the work before it is done.
inline constexpr uint64_t maxBundleEntries = 10000;
inline constexpr uint64_t maxBundleExpandedSize = 1073741824;  // 1 GiB, per entry and in total
inline constexpr size_t maxBundleNameBytes = 1024;             // archive names and link targets
inline constexpr int64_t maxBundleInfoPlistBytes = 65536;

// The fixed layout of an app-bundle release.
inline constexpr std::string_view bundleArchiveRoot = "helper.app";
inline constexpr std::string_view bundleExecutablePath = "Contents/MacOS/quillmere";
inline constexpr std::string_view bundleInfoPlistPath = "Contents/Info.plist";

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

// Store names of an app-bundle release.
std::string bundleDirName(const Authorization& a);    // "<sha256>.app"
std::string bundleIndexName(const Authorization& a);  // "<sha256>.bundle.json"

// Maps an archive entry name to its path below "helper.app/"; empty for the root itself.
Result<std::string> bundleRelative(std::string_view name);

// The key under which the case-insensitive, normalisation-insensitive file system of the target
// sees a path: NFD, then full case folding. Bytes that are not UTF-8 are kept as they are.
std::string bundleAliasKey(std::string_view path);

// What unpacking one entry produced.
struct extractedEntry {
  std::string path;
  std::string sha256;  // regular files
  int64_t size = 0;    // regular files
  uint32_t mode = 0;
  std::string link;  // links (not yet created)
};

// Unpacked files whose flush to stable storage is still due. Each file's write-back is started as
// soon as it is written; the flush and close follow once more than `window` files wait, or at
// finish(), so the device works on many files at once instead of one flush after the other.
class pendingFlushes {
 public:
  explicit pendingFlushes(size_t window) : window_(window) {}
  // Takes the written file; flushes and closes the oldest ones beyond the window.
  Status add(UniqueFd file);
  // Flushes and closes every waiting file; their errors are joined.
  Status finish();

 private:
  Status flushOldest();
  size_t window_;
  std::deque<UniqueFd> files_;
};

// Unpacks one regular file, or reads and checks one link target (the link itself is created by
// extractBundle after every entry is unpacked). A regular file is flushed and closed before the
// call returns, or handed to `deferred` to be flushed later.
Result<extractedEntry> extractBundleEntry(const ConfinedDir& dir, zipArchive& zip, const zipEntry& entry,
                                          const std::string& path, pendingFlushes* deferred = nullptr);

// Unpacks every entry of the archive beneath `dir` and returns the index of what it wrote.
Result<bundleIndex> extractBundle(const Context& ctx, const ConfinedDir& dir, zipArchive& zip, const Authorization& a);

// Copies the tree below `rel` of `from` into `to` (which already holds `rel`).
Status copyBundleTree(const Context& ctx, const ConfinedDir& from, const ConfinedDir& to, const std::string& rel);

}  // namespace quillmere::helperupdate
