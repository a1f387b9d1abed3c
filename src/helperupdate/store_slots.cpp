// Release slots of the protected store: staging, unpacking of app bundles, verification,
// activation and the bundle copy (Stage, stageBundle, Verify, verifyArtifact, verifyBundleAt,
// readBundleIndex, Activate, ActivePath, ActiveVersion, copyBundle).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <vector>

#include "base/crypto.hpp"
#include "base/io.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/bundle_links.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

using platform::ops;

namespace {

// Hashes at most `limit` bytes of `fd`, stopping once the context ends.
Result<ReadDigest> hashFd(const Context& ctx, int fd, uint64_t limit) {
  FdReader file(fd);
  return copyAndHash(ctx, file, nullptr, limit);
}

bool artifactIdentityValid(const Authorization& a) {
  return digestValid(a.SHA256) && a.Size >= 1 && a.Size <= maxArtifactSize;
}

// Every directory of an index and every parent of its entries, "." included.
std::set<std::string> indexDirectories(const bundleIndex& index, bool withEntries) {
  std::set<std::string> dirs{"."};
  for (const auto& e : index.Entries) {
    if (withEntries || (e.Mode & bundleModeDirBit)) dirs.insert(e.Path);
    for (std::string p = parentPath(e.Path); p != "." && p != "/" && dirs.insert(p).second; p = parentPath(p)) {
    }
  }
  return dirs;
}

// Hands every directory of an unpacked bundle on towards the device, then flushes the file system
// once: the files (handed on as they were unpacked) and their names survive a power loss before
// the bundle gets its final name.
Status flushUnpackedBundle(const ConfinedDir& dir, const bundleIndex& index) {
  for (const auto& d : indexDirectories(index, false)) {
    auto fd = TRY(dir.openBeneath(d, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    TRY(ops().writeBack(fd.get()));
  }
  return ops().flushFileSystem(dir.fd());
}

// Removes a temporary bundle tree of the store.
Status removeTree(const ConfinedDir& dir, std::string_view name) {
  return removeTreeBeneath(dir, name);
}

}  // namespace

Status ProtectedStore::Stage(const Context& ctx, const Authorization& a, Reader& artifact) const {
  if (!artifactIdentityValid(a)) return fail("invalid fixed helper artifact");
  if (Error e = ctx->err()) return fail(e);
  const std::string name = storedArtifactName(a);
  const bool bundle = a.Layout == LayoutAppBundle;

  auto existing = root_.openBeneath(name, O_RDONLY | O_NONBLOCK);
  if (existing) {
    existing->reset();
    // The archive is unpacked from the very descriptor whose bytes were just proved.
    auto fd = TRY(openProtected(name));
    TRY(verifyArtifactFd(ctx, a, fd.get()));
    return bundle ? stageBundle(ctx, a, std::move(fd)) : ok();
  }
  if (!isNotExist(existing.error())) return fail(existing.error());

  const std::string tempName = ".stage-" + TRY(randomID());
  // The guard comes after the create: nothing is created under the name when the open fails.
  auto fd = TRY(root_.openBeneath(tempName, O_RDWR | O_CREAT | O_EXCL, 0700));
  TempName temp(root_, tempName);
  // A second descriptor of the same open file, to unpack exactly the bytes that were hashed.
  UniqueFd archive(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!archive) return fail(Error::fromErrno("dup " + path_ + "/" + tempName, errno));
  WritableFile out(std::move(fd), ops().fullFlush);
  auto d = copyAndHash(ctx, artifact, &out, static_cast<uint64_t>(a.Size) + 1);
  if (!d) {
    out.setError(d.error());
  } else if (d->size != static_cast<uint64_t>(a.Size) || d->sha256 != a.SHA256) {
    out.setError(Error::make("helper artifact bytes do not match authorization"));
  }
  TRY(out.finish());

  TRY(ops().renameBeneath(root_, temp.name(), name));
  temp.keep();
  TRY(flushDir(path_, ops().fullFlush));
  return bundle ? stageBundle(ctx, a, std::move(archive)) : ok();
}

Status ProtectedStore::stageBundle(const Context& ctx, const Authorization& a, UniqueFd archive) const {
  const std::string app = bundleDirName(a);
  auto st = root_.lstatBeneath(app);
  if (st) return verifyBundleAt(ctx, app, a);
  if (!isNotExist(st.error())) return fail(st.error());

  if (::lseek(archive.get(), 0, SEEK_SET) != 0) return fail(Error::fromErrno("seek " + path_ + "/" + app, errno));
  auto zip = TRY(openBundleArchive(std::move(archive), static_cast<uint64_t>(a.Size)));

  const std::string tempName = ".bundle-" + TRY(randomID());
  // Its mode is given explicitly, never left to the umask.
  TRY(mkdirExactBeneath(root_, tempName, 0700));
  TempName temp(root_, tempName, removeTree);

  bundleIndex index;
  {
    // Opened before the first file is written, so the file-system flush reports every write-back
    // error of the unpacking.
    auto dir = TRY(openConfinedSubdir(root_, tempName));
    index = TRY(extractBundle(ctx, dir, zip, a));
    TRY(flushUnpackedBundle(dir, index));
  }
  TRY(atomicWrite(bundleIndexName(a), json::encode(index), 0600));
  TRY(ops().renameBeneath(root_, tempName, app));
  temp.keep();
  return flushDir(path_, ops().fullFlush);
}

Status ProtectedStore::Verify(const Context& ctx, const Version& v) const {
  TRY(verifyArtifact(ctx, v.Authorization));
  if (v.Authorization.Layout == LayoutAppBundle)
    return verifyBundleAt(ctx, bundleDirName(v.Authorization), v.Authorization);
  return ok();
}

Status ProtectedStore::verifyArtifact(const Context& ctx, const Authorization& a) const {
  if (!artifactIdentityValid(a)) return fail("invalid helper version identity");
  auto fd = TRY(openProtected(storedArtifactName(a)));
  return verifyArtifactFd(ctx, a, fd.get());
}

Status ProtectedStore::verifyArtifactFd(const Context& ctx, const Authorization& a, int fd) const {
  if (!artifactIdentityValid(a)) return fail("invalid helper version identity");
  auto d = TRY(hashFd(ctx, fd, static_cast<uint64_t>(a.Size) + 1));
  if (d.size != static_cast<uint64_t>(a.Size) || d.sha256 != a.SHA256) {
    return fail("protected helper version content changed");
  }
  return ok();
}

Result<bundleIndex> ProtectedStore::readBundleIndex(const Authorization& a) const {
  auto fd = TRY(openProtected(bundleIndexName(a)));
  auto data = TRY(readAtMost(fd.get(), maxBundleIndexBytes));
  if (data.size() >= maxBundleIndexBytes) return fail("helper bundle index too large");
  bundleIndex index;
  TRY(strictJSON(data, index));
  if (index.Schema != 1 || index.Archive != a.SHA256 || index.Entries.size() > maxBundleEntries) {
    return fail("helper bundle index invalid");
  }
  return index;
}

namespace {

// Visits every path below `rel` without following links; each must be expected.
Status walkExpected(const Context& ctx, const ConfinedDir& dir, const std::string& rel,
                    const std::set<std::string>& expected) {
  if (!expected.contains(rel)) return fail("helper bundle contains unrecorded files");
  auto st = TRY(dir.lstatBeneath(rel));
  if (S_ISDIR(st.st_mode)) {
    auto names = TRY(listDirBeneath(dir, rel));
    if (Error e = ctx->err()) return fail(e);
    for (const auto& n : names) TRY(walkExpected(ctx, dir, joinRel(rel, n), expected));
    return ok();
  }
  if (Error e = ctx->err()) return fail(e);
  return ok();
}

}  // namespace

Status ProtectedStore::verifyBundleAt(const Context& ctx, std::string_view name, const Authorization& a) const {
  auto index = TRY(readBundleIndex(a));
  auto dir = TRY(openConfinedSubdir(root_, name));
  TRY(walkExpected(ctx, dir, ".", indexDirectories(index, true)));
  // No recorded path may be reached through a link or a file put in place of its parent.
  TRY(checkBundleParents(dir, index.Entries));

  // The fixed executable's bytes as read by the walk below, when the index records it as a
  // regular file (it always does for a bundle this store unpacked).
  std::optional<ReadDigest> entryRead;
  for (const auto& e : index.Entries) {
    if (Error err = ctx->err()) return fail(err);
    auto st = TRY(dir.lstatBeneath(e.Path));
    if (!e.Link.empty()) {
      auto target = readLinkBeneath(dir, e.Path);
      if (!target || *target != e.Link) return fail("helper bundle link changed");
    } else if (e.Mode & bundleModeDirBit) {
      if (!S_ISDIR(st.st_mode)) return fail("helper bundle directory changed");
    } else {
      if (!S_ISREG(st.st_mode) || st.st_size != e.Size) return fail("helper bundle file changed");
      auto fd = TRY(dir.openBeneath(e.Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      auto d = TRY(hashFd(ctx, fd.get(), static_cast<uint64_t>(e.Size) + 1));
      if (d.sha256 != e.SHA256) return fail("helper bundle content changed");
      if (e.Path == bundleExecutablePath) entryRead = std::move(d);
    }
  }

  // The signed entry is judged by the bytes the walk has just hashed through the same handle, with
  // no link on the way (the walk opened it without following one, below checked parents); reading
  // them a second time would prove nothing more. Without such a record the entry is read here.
  if (!entryRead) {
    auto exe = dir.openBeneath(bundleExecutablePath, O_RDONLY | O_NONBLOCK);
    if (!exe) return fail("signed helper entry changed");
    auto d = hashFd(ctx, exe->get(), static_cast<uint64_t>(a.EntrySize) + 1);
    if (!d) return fail("signed helper entry changed");
    entryRead = std::move(*d);
  }
  if (entryRead->size != static_cast<uint64_t>(a.EntrySize) || entryRead->sha256 != a.EntrySHA256) {
    return fail("signed helper entry changed");
  }
  return ok();
}

Status ProtectedStore::Activate(const Context& ctx, const Version& v) const {
  TRY(Verify(ctx, v));
  return atomicWrite(ActiveFileName, v.Authorization.SHA256, 0600);
}

Result<std::string> ProtectedStore::ActivePath() const {
  auto fd = TRY(openProtected(ActiveFileName));
  auto text = readAtMost(fd.get(), 65);
  if (!text || !digestValid(*text)) return fail("helper active pointer invalid");
  if (root_.lstatBeneath(*text + ".app")) return path_ + "/" + *text + ".app/" + std::string(bundleExecutablePath);
  return path_ + "/" + *text;
}

Result<Version> ProtectedStore::ActiveVersion() const {
  auto state = TRY(Read(background()));
  auto active = TRY(readSmall(ActiveFileName));
  std::vector<const Version*> candidates{&state.Current};
  if (state.Previous) candidates.push_back(&*state.Previous);
  if (state.Transaction) {
    candidates.push_back(&state.Transaction->Candidate);
    candidates.push_back(&state.Transaction->Previous);
  }
  for (const Version* v : candidates) {
    if (v->Authorization.SHA256 == active) return *v;
  }
  return fail("active helper pointer has no trusted version");
}

namespace {

// Copies the tree below `rel` of `from` into `to` (which already holds `rel`). Each file, and each
// directory once its entries are complete, is handed on towards the device (writeBack); the caller
// makes the whole copy durable with one flush of the file system.
Status copyTree(const Context& ctx, const ConfinedDir& from, const ConfinedDir& to, const std::string& rel,
                std::span<char> buf) {
  if (Error e = ctx->err()) return fail(e);
  auto names = TRY(listDirBeneath(from, rel));
  for (const auto& n : names) {
    const std::string p = joinRel(rel, n);
    auto st = TRY(from.lstatBeneath(p));
    if (S_ISDIR(st.st_mode)) {
      TRY(mkdirExactBeneath(to, p, 0700));
      TRY(copyTree(ctx, from, to, p, buf));
    } else if (S_ISLNK(st.st_mode)) {
      auto target = TRY(readLinkBeneath(from, p));
      TRY(to.symlinkBeneath(target, p));
    } else if (!S_ISREG(st.st_mode)) {
      return fail("helper bundle copy type unsupported");
    } else {
      auto in = TRY(from.openBeneath(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      mode_t mode = st.st_mode & 0755;
      WritableFile out(TRY(to.openBeneath(p, O_WRONLY | O_CREAT | O_EXCL, mode)), ops().writeBack, to.path() + "/" + p);
      if (out.setMode(mode)) {
        FdReader file(in.get());
        if (auto d = copyAll(ctx, file, out, buf); !d) out.setError(d.error());
      }
      // Handed on and closed; a held error is joined with the close's.
      TRY(out.finish());
    }
  }
  auto dirFd = TRY(to.openBeneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return ops().writeBack(dirFd.get());
}

}  // namespace

Status ProtectedStore::copyBundle(const Context& ctx, std::string_view from, std::string_view to) const {
  auto src = TRY(openConfinedSubdir(root_, from));
  TRY(mkdirExactBeneath(root_, to, 0700));
  // Opened before the first write, so the file-system flush reports every write-back error of the
  // copy.
  auto dst = TRY(openConfinedSubdir(root_, to));
  std::vector<char> buf(1 << 20);
  TRY(copyTree(ctx, src, dst, ".", buf));
  // One flush makes every file and directory of the copy durable before the caller writes anything
  // that names the copy.
  return ops().flushFileSystem(dst.fd());
}

}  // namespace quillmere::helperupdate
