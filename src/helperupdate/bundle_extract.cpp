// Unpacking an app-bundle release archive beneath a confining directory handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zip.h>

#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/bundle_links.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr size_t copyBufferSize = 1 << 20;

// NFD and full case folding of one run of valid UTF-8.
void appendFolded(std::string& out, std::string_view run) {
  if (run.empty()) return;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) {
    out.append(run);  // cannot happen for a run that utf8proc itself found valid
  } else {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

}  // namespace

std::string bundleDirName(const Authorization& a) {
  return a.SHA256 + ".app";
}
std::string bundleIndexName(const Authorization& a) {
  return a.SHA256 + ".bundle.json";
}

Result<std::string> bundleRelative(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      (!name.empty() && name.front() == '/') || name.size() > maxBundleNameBytes || !validUTF8(name)) {
    return fail("helper bundle archive path invalid");
  }
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name == bundleArchiveRoot) return std::string();
  std::string prefix = std::string(bundleArchiveRoot) + "/";
  if (!hasPrefix(name, prefix)) return fail("helper bundle must have the fixed helper.app root");
  std::string_view rel = name.substr(prefix.size());
  if (rel.empty() || cleanPath(rel) != rel || rel == ".." || hasPrefix(rel, "../") ||
      rel.find(':') != std::string_view::npos) {
    return fail("helper bundle path escapes fixed layout");
  }
  return std::string(rel);
}

std::string bundleAliasKey(std::string_view path) {
  // Valid stretches are normalised and folded; a byte that does not start a valid UTF-8
  // sequence is kept as it is, as the file system would see it.
  std::string out;
  size_t runStart = 0, i = 0;
  while (i < path.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(path.data() + i),
                                            static_cast<utf8proc_ssize_t>(path.size() - i), &cp);
    if (len > 0) {
      i += static_cast<size_t>(len);
      continue;
    }
    appendFolded(out, path.substr(runStart, i - runStart));
    out += path[i];
    ++i;
    runStart = i;
  }
  appendFolded(out, path.substr(runStart));
  return out;
}

Result<extractedEntry> extractBundleEntry(const Context& ctx, const ConfinedDir& dir, zipArchive& zip,
                                          const zipEntry& entry, const std::string& path) {
  extractedEntry out;
  out.path = path;
  auto reader = TRY(zip.openEntry(entry));

  if (entry.kind == zipEntryKind::symlink) {
    // Read to the end (so the CRC-32 is checked) or to one byte past the longest target.
    std::string target(maxBundleNameBytes + 1, '\0');
    size_t got = 0;
    while (got < target.size()) {
      size_t n = TRY(reader.read(target.data() + got, target.size() - got));
      if (n == 0) break;
      got += n;
    }
    target.resize(got);
    // Names and link targets are kept in the bundle index as JSON text, which carries only valid
    // UTF-8 (anything else would come back as U+FFFD and no longer name the unpacked link).
    if (target.size() <= maxBundleNameBytes && !validUTF8(target)) return fail("helper bundle archive path invalid");
    std::string joined = cleanPath(parentPath(path) + "/" + target);
    if (target.empty() || target.size() > maxBundleNameBytes || target.find('\\') != std::string::npos ||
        target.find('\0') != std::string::npos || target.front() == '/' || joined == ".." || hasPrefix(joined, "../")) {
      return fail("helper bundle link escapes root");
    }
    out.mode = bundleModeLink;
    out.link = std::move(target);
    return out;
  }

  uint32_t mode = entry.perm & 0755;
  if (mode == 0) mode = 0600;
  auto fd = TRY(dir.openBeneath(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  // The recorded mode is the file's mode, whatever the process's umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::fromErrno("chmod " + dir.path() + "/" + path, errno));

  // Handed on towards the device and closed here; the caller makes the unpacked tree durable.
  WritableFile file(std::move(fd), platform::ops().writeBack);
  auto d = copyAndHash(ctx, reader, &file, entry.declaredSize + 1, zip.scratch(copyBufferSize));
  if (!d) {
    // libzip compares the content's length with the recorded size where the content ends.
    const bool shortOrLong = reader.errorCode() == ZIP_ER_INCONS && reader.bytesRead() != entry.declaredSize;
    file.setError(shortOrLong ? Error::make("helper archive file size mismatch") : d.error());
  } else if (d->size != entry.declaredSize) {
    file.setError(Error::make("helper archive file size mismatch"));
  }
  TRY(file.finish());
  out.sha256 = std::move(d->sha256);
  out.size = static_cast<int64_t>(d->size);
  out.mode = mode;
  return out;
}

Result<bundleIndex> extractBundle(const Context& ctx, const ConfinedDir& dir, zipArchive& zip, const Authorization& a) {
  bundleIndex index;
  index.Schema = 1;
  index.Archive = a.SHA256;
  std::unordered_set<std::string> seen;
  uint64_t total = 0;
  bool haveExecutable = false, havePlist = false;

  for (uint64_t i = 0; i < zip.count(); ++i) {
    if (Error e = ctx->err()) return fail(e);
    auto entry = TRY(zip.entry(i));
    auto rel = TRY(bundleRelative(entry.name));
    if (rel.empty()) continue;
    if (!seen.insert(bundleAliasKey(rel)).second) return fail("helper bundle contains aliased duplicate paths");

    if (entry.kind == zipEntryKind::directory) {
      TRY(mkdirAllBeneath(dir, rel, 0700));
      index.Entries.push_back(bundleEntry{.Path = rel, .Mode = bundleModeDir});
      continue;
    }
    if (entry.kind != zipEntryKind::regular && entry.kind != zipEntryKind::symlink) {
      return fail("helper bundle contains unsupported file type");
    }
    // Both sides stay within 1 GiB before they are added, so the sum cannot overflow.
    if (entry.declaredSize > maxBundleExpandedSize || total + entry.declaredSize > maxBundleExpandedSize) {
      return fail("helper bundle expanded size exceeded");
    }
    total += entry.declaredSize;

    TRY(mkdirAllBeneath(dir, parentPath(rel), 0700));
    auto x = TRY(extractBundleEntry(ctx, dir, zip, entry, rel));

    if (rel == bundleExecutablePath) {
      if (!x.link.empty() || x.sha256 != a.EntrySHA256 || x.size != a.EntrySize || (x.mode & 0100) == 0) {
        return fail("helper bundle entry differs from signed identity");
      }
      haveExecutable = true;
    }
    if (rel == bundleInfoPlistPath) {
      if (!x.link.empty() || x.size > maxBundleInfoPlistBytes) return fail("helper bundle Info.plist invalid");
      havePlist = true;
    }
    index.Entries.push_back(
        bundleEntry{.Path = x.path, .SHA256 = x.sha256, .Size = x.size, .Mode = x.mode, .Link = x.link});
  }
  if (!haveExecutable || !havePlist) return fail("helper bundle fixed entry or Info.plist missing");
  // Each link passed the lexical rule alone; followed through the others, none may leave.
  TRY(checkBundleLinkChains(index.Entries));

  // Links are made only now, so no entry above could be written through one.
  for (const auto& e : index.Entries) {
    if (e.Link.empty()) continue;
    TRY(dir.symlinkBeneath(e.Link, e.Path));
  }
  return index;
}

Result<zipArchive> openBundleArchive(UniqueFd fd, uint64_t size) {
  auto zip = TRY(zipArchive::open(std::move(fd), size));
  if (zip.count() > maxBundleEntries) return fail("helper bundle file count exceeded");
  return zip;
}

Status checkBundleArchive(const Context& ctx, const std::string& path, const Authorization& a,
                          const std::string& scratchParent) {
  auto fd = TRY(openFile(path, O_RDONLY));
  auto zip = TRY(openBundleArchive(std::move(fd), static_cast<uint64_t>(a.Size)));
  auto scratch = TRY(TempDir::create(scratchParent, "qm-bundle-check-"));
  auto dir = TRY(ConfinedDir::open(scratch.path()));
  TRY(extractBundle(ctx, dir, zip, a));
  return ok();
}

}  // namespace quillmere::helperupdate
