// Building app-bundle release archives: a ZIP whose every entry lies under "helper.app/", with
// Unix modes in the central directory, the bundle's Info.plist and the signature manifest that
// `codesign --verify --deep --strict` checks. The release tool, the tests and the demo make their
// archives with this code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillmere::helperupdate {

// One entry of a bundle archive, named relative to the bundle root ("Contents/Info.plist").
struct BundleItem {
  enum class Kind { File, Directory, Link };
  Kind kind = Kind::File;
  std::string path;
  std::string content;     // a file's bytes, unless sourcePath is set
  std::string sourcePath;  // a file whose bytes are streamed into the archive
  uint32_t mode = 0644;    // permission bits
  std::string target;      // a link's target

  static BundleItem file(std::string path, std::string content, uint32_t mode = 0644);
  static BundleItem fileFrom(std::string path, std::string sourcePath, uint32_t mode = 0644);
  static BundleItem directory(std::string path);
  static BundleItem link(std::string path, std::string target);
};

struct BundleZipOptions {
  bool compress = true;  // deflate files; stored otherwise
};

// Writes a ZIP with the root entry "helper.app/", an entry for every missing parent directory,
// and the items, in path byte order (a directory before what it holds).
Status writeBundleZip(const std::string& zipPath, const std::vector<BundleItem>& items,
                      const BundleZipOptions& options = {});

// The XML property list of the helper bundle: CFBundleExecutable "quillmere", the identifier and
// the short version string.
std::string helperInfoPlist(const std::string& bundleIdentifier, const std::string& shortVersion);

// Path of the signature manifest inside the bundle.
inline constexpr const char* bundleManifestPath = "Contents/_CodeSignature/qm-manifest";

// The signature manifest over the items below "Contents/" (the manifest itself excepted), one
// line each, sorted by path in byte order: "file <sha256> <path>", "link <target> <path>" or
// "dir <path>". Directories implied by the items' paths are listed too.
Result<std::string> bundleSignatureManifest(const std::vector<BundleItem>& items);

struct HelperBundleSpec {
  std::string executablePath;  // the helper executable, stored as Contents/MacOS/quillmere (0755)
  std::string bundleIdentifier;
  std::string shortVersion;
  std::vector<BundleItem> extra;  // further items (resources, frameworks, ...)
  bool compress = true;
};

// The items of a signed helper bundle: Info.plist, the executable, the extras and the manifest.
Result<std::vector<BundleItem>> helperBundleItems(const HelperBundleSpec& spec);
// helperBundleItems written with writeBundleZip.
Status writeHelperBundle(const HelperBundleSpec& spec, const std::string& zipPath);

}  // namespace quillmere::helperupdate
