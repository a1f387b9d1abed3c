// App-bundle releases: the rules that keep a hostile archive inside its bundle directory, the
// unpacking of an archive beneath a confining handle, and the store names of a bundle. The
// store's release slots that use them (Stage, Verify, Activate, ...) are members of
// ProtectedStore (store.hpp), defined in store_slots.cpp; the index they record is in
// bundle_index.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle_index.hpp"
#include "helperupdate/bundle_zip.hpp"

namespace quillmere::helperupdate {

// Limits that bound the work before it is done.
inline constexpr uint64_t maxBundleEntries = 10000;
inline constexpr uint64_t maxBundleExpandedSize = 1073741824;  // 1 GiB, per entry and in total
inline constexpr size_t maxBundleNameBytes = 1024;             // archive names and link targets
inline constexpr int64_t maxBundleInfoPlistBytes = 65536;

// The fixed layout of an app-bundle release.
inline constexpr std::string_view bundleArchiveRoot = "helper.app";
inline constexpr std::string_view bundleExecutablePath = "Contents/MacOS/quillmere";
inline constexpr std::string_view bundleInfoPlistPath = "Contents/Info.plist";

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

// Unpacks one regular file, or reads and checks one link target (the link itself is created by
// extractBundle after every entry is unpacked). A regular file is handed on towards the device
// (writeBack) and closed before the call returns; making it durable is the caller's flush of the
// file system. The copy stops once `ctx` ends.
Result<extractedEntry> extractBundleEntry(const Context& ctx, const ConfinedDir& dir, zipArchive& zip,
                                          const zipEntry& entry, const std::string& path);

// Unpacks every entry of the archive beneath `dir` and returns the index of what it wrote. Every
// file is handed on towards the device; none is durable until the caller flushes the file system.
Result<bundleIndex> extractBundle(const Context& ctx, const ConfinedDir& dir, zipArchive& zip, const Authorization& a);

// Opens the first `size` bytes of `fd` as a release archive; refuses one of more entries than a
// bundle may have before any is read.
Result<zipArchive> openBundleArchive(UniqueFd fd, uint64_t size);

// Applies every unpacking rule to the archive at `path`, the release `a` authorizes, by unpacking
// it into a scratch directory below `scratchParent` that is removed again. Refuses with the
// texts the store refuses with.
Status checkBundleArchive(const Context& ctx, const std::string& path, const Authorization& a,
                          const std::string& scratchParent);

}  // namespace quillmere::helperupdate
