#include "helperupdate/bundle_builder.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/crypto.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_fs.hpp"

namespace quillmere::helperupdate {

namespace {

// A fixed time for every entry, so the same inputs give the same archive bytes.
constexpr time_t entryTime = 1577836800;  // 2020-01-01T00:00:00Z

struct ZipWriter {
  zip_t* z = nullptr;
  ~ZipWriter() {
    if (z) zip_discard(z);
  }
};

Error zipWriteError(zip_t* z, const std::string& what) {
  return Error::make("write bundle archive " + what + ": " + zip_strerror(z));
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The items with every implied parent directory added, keyed and ordered by path.
Result<std::map<std::string, BundleItem>> completeItems(const std::vector<BundleItem>& items) {
  std::map<std::string, BundleItem> all;
  for (const auto& it : items) {
    if (it.path.empty() || it.path.front() == '/' || it.path.back() == '/') {
      return fail(Error::make("bundle item path invalid: " + it.path));
    }
    if (!all.emplace(it.path, it).second) return fail(Error::make("bundle item listed twice: " + it.path));
  }
  for (const auto& it : items) {
    for (std::string p = parentPath(it.path); p != "." && p != "/"; p = parentPath(p)) {
      auto [pos, added] = all.emplace(p, BundleItem::directory(p));
      if (!added && pos->second.kind != BundleItem::Kind::Directory) {
        return fail(Error::make("bundle item is both a file and a directory: " + p));
      }
    }
  }
  return all;
}

}  // namespace

BundleItem BundleItem::file(std::string path, std::string content, uint32_t mode) {
  BundleItem i;
  i.kind = Kind::File;
  i.path = std::move(path);
  i.content = std::move(content);
  i.mode = mode;
  return i;
}

BundleItem BundleItem::fileFrom(std::string path, std::string sourcePath, uint32_t mode) {
  BundleItem i;
  i.kind = Kind::File;
  i.path = std::move(path);
  i.sourcePath = std::move(sourcePath);
  i.mode = mode;
  return i;
}

BundleItem BundleItem::directory(std::string path) {
  BundleItem i;
  i.kind = Kind::Directory;
  i.path = std::move(path);
  i.mode = 0755;
  return i;
}

BundleItem BundleItem::link(std::string path, std::string target) {
  BundleItem i;
  i.kind = Kind::Link;
  i.path = std::move(path);
  i.target = std::move(target);
  i.mode = 0777;
  return i;
}

Status writeBundleZip(const std::string& zipPath, const std::vector<BundleItem>& items,
                      const BundleZipOptions& options) {
  auto all = TRY(completeItems(items));

  int zerr = 0;
  ZipWriter w;
  w.z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!w.z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error out = Error::make("create bundle archive " + zipPath + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return fail(out);
  }
  const std::string root = std::string(bundleArchiveRoot) + "/";
  auto setAttrs = [&](zip_int64_t idx, uint32_t mode, const std::string& name) -> Status {
    if (zip_file_set_external_attributes(w.z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_mtime(w.z, static_cast<zip_uint64_t>(idx), entryTime, 0) != 0) {
      return fail(zipWriteError(w.z, name));
    }
    return ok();
  };

  zip_int64_t rootIdx = zip_dir_add(w.z, bundleArchiveRoot.data(), ZIP_FL_ENC_UTF_8);
  if (rootIdx < 0) return fail(zipWriteError(w.z, root));
  TRY(setAttrs(rootIdx, S_IFDIR | 0755, root));

  for (const auto& [path, it] : all) {
    const std::string name = root + path;
    zip_int64_t idx = -1;
    switch (it.kind) {
      case BundleItem::Kind::Directory:
        idx = zip_dir_add(w.z, name.c_str(), ZIP_FL_ENC_UTF_8);
        if (idx < 0) return fail(zipWriteError(w.z, name));
        TRY(setAttrs(idx, S_IFDIR | (it.mode & 07777), name));
        break;
      case BundleItem::Kind::Link:
      case BundleItem::Kind::File: {
        zip_error_t e;
        zip_error_init(&e);
        zip_source_t* src = nullptr;
        if (it.kind == BundleItem::Kind::Link) {
          src = zip_source_buffer_create(it.target.data(), it.target.size(), 0, &e);
        } else if (!it.sourcePath.empty()) {
          src = zip_source_file_create(it.sourcePath.c_str(), 0, 0, &e);
        } else {
          src = zip_source_buffer_create(it.content.data(), it.content.size(), 0, &e);
        }
        if (!src) {
          Error out = Error::make("read bundle item " + path + ": " + zip_error_strerror(&e));
          zip_error_fini(&e);
          return fail(out);
        }
        zip_error_fini(&e);
        idx = zip_file_add(w.z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
          zip_source_free(src);
          return fail(zipWriteError(w.z, name));
        }
        bool deflate = options.compress && it.kind == BundleItem::Kind::File;
        if (zip_set_file_compression(w.z, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) !=
            0) {
          return fail(zipWriteError(w.z, name));
        }
        uint32_t type = it.kind == BundleItem::Kind::Link ? S_IFLNK : S_IFREG;
        TRY(setAttrs(idx, type | (it.mode & 07777), name));
        break;
      }
    }
  }
  if (zip_close(w.z) != 0) return fail(zipWriteError(w.z, zipPath));
  w.z = nullptr;
  return ok();
}

std::string helperInfoPlist(const std::string& bundleIdentifier, const std::string& shortVersion) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>CFBundleExecutable</key>\n"
         "\t<string>quillmere</string>\n"
         "\t<key>CFBundleIdentifier</key>\n"
         "\t<string>" +
         xmlEscape(bundleIdentifier) +
         "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n"
         "\t<string>" +
         xmlEscape(shortVersion) +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

Result<std::string> bundleSignatureManifest(const std::vector<BundleItem>& items) {
  auto all = TRY(completeItems(items));
  std::string out;
  for (const auto& [path, it] : all) {  // std::map orders by byte value
    if (path.rfind("Contents/", 0) != 0 || path == bundleManifestPath) continue;
    if (path.find('\n') != std::string::npos) return fail(Error::make("bundle item path has a line end: " + path));
    switch (it.kind) {
      case BundleItem::Kind::Directory:
        out += "dir " + path + "\n";
        break;
      case BundleItem::Kind::Link:
        out += "link " + it.target + " " + path + "\n";
        break;
      case BundleItem::Kind::File: {
        std::string digest;
        if (!it.sourcePath.empty()) {
          digest = digestHex(TRY(sha256File(it.sourcePath)));
        } else {
          digest = sha256Hex(it.content);
        }
        out += "file " + digest + " " + path + "\n";
        break;
      }
    }
  }
  return out;
}

Result<std::vector<BundleItem>> helperBundleItems(const HelperBundleSpec& spec) {
  if (!bundleIdentifierValid(spec.bundleIdentifier)) {
    return fail(Error::make("bundle identifier invalid: " + spec.bundleIdentifier));
  }
  std::vector<BundleItem> items;
  items.push_back(
      BundleItem::file(std::string(bundleInfoPlistPath), helperInfoPlist(spec.bundleIdentifier, spec.shortVersion)));
  items.push_back(BundleItem::fileFrom(std::string(bundleExecutablePath), spec.executablePath, 0755));
  items.insert(items.end(), spec.extra.begin(), spec.extra.end());
  // The manifest's own folder is sealed too; only the manifest itself is left out.
  if (std::none_of(items.begin(), items.end(),
                   [](const BundleItem& i) { return i.path == "Contents/_CodeSignature"; })) {
    items.push_back(BundleItem::directory("Contents/_CodeSignature"));
  }
  items.push_back(BundleItem::file(bundleManifestPath, TRY(bundleSignatureManifest(items))));
  return items;
}

Status writeHelperBundle(const HelperBundleSpec& spec, const std::string& zipPath) {
  auto items = TRY(helperBundleItems(spec));
  return writeBundleZip(zipPath, items, BundleZipOptions{.compress = spec.compress});
}

}  // namespace quillmere::helperupdate
