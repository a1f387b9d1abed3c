// Release slots of the protected store: Stage, stageBundle, Verify, verifyArtifact,
// verifyBundleAt, readBundleIndex, Activate, ActivePath, ActiveVersion, copyBundle.
#include "helperupdate/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "base/crypto.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/platform.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr size_t hashBufferSize = 1 << 20;

// Hashes at most `limit` bytes of `fd` through a cancellable reader.
Result<ReadDigest> hashFd(const Context& ctx, int fd, uint64_t limit) {
  FdReader file(fd);
  contextReader cancellable(ctx, file);
  limitReader limited(cancellable, limit);
  std::vector<char> buf(hashBufferSize);
  Sha256 sum;
  ReadDigest d;
  for (;;) {
    auto n = limited.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sum.update(buf.data(), *n);
    d.size += *n;
  }
  d.sha256 = digestHex(sum.finish());
  return d;
}

// Removes a temporary name of the store on every way out unless it was renamed into place.
class StoreTemp {
 public:
  StoreTemp(const ConfinedDir& root, std::string name, bool tree) : root_(root), name_(std::move(name)), tree_(tree) {}
  ~StoreTemp() {
    if (name_.empty()) return;
    if (tree_) {
      (void)removeTreeBeneath(root_, name_);
    } else {
      (void)root_.unlinkBeneath(name_);
    }
  }
  StoreTemp(const StoreTemp&) = delete;
  StoreTemp& operator=(const StoreTemp&) = delete;
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  const ConfinedDir& root_;
  std::string name_;
  bool tree_;
};

bool artifactIdentityValid(const Authorization& a) {
  return digestValid(a.SHA256) && a.Size >= 1 && a.Size <= maxArtifactSize;
}

// Flushes every directory of an unpacked bundle, so that the names of its files survive a power
// loss once the bundle has its final name.
Status flushBundleDirectories(const ConfinedDir& dir, const bundleIndex& index) {
  std::set<std::string> dirs{"."};
  for (const auto& e : index.Entries) {
    if (e.Mode & bundleModeDirBit) dirs.insert(e.Path);
    for (std::string p = parentPath(e.Path); p != "." && p != "/" && dirs.insert(p).second; p = parentPath(p)) {
    }
  }
  for (const auto& d : dirs) {
    auto fd = dir.openBeneath(d, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return fail(fd.error());
    if (auto s = platform().fullFlush(fd->get()); !s) return s;
  }
  return ok();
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
    if (auto s = verifyArtifact(ctx, a); !s) return s;
    return bundle ? stageBundle(ctx, a) : ok();
  }
  if (!isNotExist(existing.error())) return fail(existing.error());

  auto id = randomID();
  if (!id) return fail(id.error());
  StoreTemp temp(root_, ".stage-" + *id, false);
  auto out = root_.openBeneath(temp.name(), O_WRONLY | O_CREAT | O_EXCL, 0700);
  if (!out) {
    temp.release();  // nothing was created under the name
    return fail(out.error());
  }

  contextReader cancellable(ctx, artifact);
  limitReader limited(cancellable, static_cast<uint64_t>(a.Size) + 1);
  std::vector<char> buf(hashBufferSize);
  Sha256 sum;
  uint64_t count = 0;
  Error err;
  for (;;) {
    auto n = limited.read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = writeAll(out->get(), std::string_view(buf.data(), *n)); !w) {
      err = w.error();
      break;
    }
    sum.update(buf.data(), *n);
    count += *n;
  }
  if (!err && (count != static_cast<uint64_t>(a.Size) || digestHex(sum.finish()) != a.SHA256)) {
    err = Error::make("helper artifact bytes do not match authorization");
  }
  if (!err) {
    if (auto s = platform().fullFlush(out->get()); !s) err = s.error();
  }
  Error closeErr;
  if (auto c = out->close(); !c) closeErr = c.error();
  if (Error e = Error::join({err, closeErr})) return fail(e);

  if (auto s = root_.renameBeneath(temp.name(), name); !s) return s;
  temp.release();
  if (auto s = syncUpdateDirectory(path_); !s) return s;
  return bundle ? stageBundle(ctx, a) : ok();
}

Status ProtectedStore::stageBundle(const Context& ctx, const Authorization& a) const {
  const std::string app = bundleDirName(a);
  auto st = root_.lstatBeneath(app);
  if (st) return verifyBundleAt(ctx, app, a);
  if (!isNotExist(st.error())) return fail(st.error());

  auto file = openProtected(a.SHA256 + ".zip");
  if (!file) return fail(file.error());
  auto zip = zipArchive::open(std::move(*file), static_cast<uint64_t>(a.Size));
  if (!zip) return fail(zip.error());
  if (zip->count() > maxBundleEntries) return fail("helper bundle file count exceeded");

  auto id = randomID();
  if (!id) return fail(id.error());
  const std::string tempName = ".bundle-" + *id;
  if (auto s = root_.mkdirBeneath(tempName, 0700); !s) return s;
  StoreTemp temp(root_, tempName, true);

  bundleIndex index;
  {
    auto dir = openConfinedSubdir(root_, tempName);
    if (!dir) return fail(dir.error());
    auto x = extractBundle(ctx, *dir, *zip, a);
    if (!x) return fail(x.error());
    index = std::move(*x);
    if (auto s = flushBundleDirectories(*dir, index); !s) return s;
  }
  if (auto s = atomicWrite(bundleIndexName(a), json::encode(index), 0600); !s) return s;
  if (auto s = root_.renameBeneath(tempName, app); !s) return s;
  temp.release();
  return syncUpdateDirectory(path_);
}

Status ProtectedStore::Verify(const Context& ctx, const Version& v) const {
  if (auto s = verifyArtifact(ctx, v.Authorization); !s) return s;
  if (v.Authorization.Layout == LayoutAppBundle)
    return verifyBundleAt(ctx, bundleDirName(v.Authorization), v.Authorization);
  return ok();
}

Status ProtectedStore::verifyArtifact(const Context& ctx, const Authorization& a) const {
  if (!artifactIdentityValid(a)) return fail("invalid helper version identity");
  auto fd = openProtected(storedArtifactName(a));
  if (!fd) return fail(fd.error());
  auto d = hashFd(ctx, fd->get(), static_cast<uint64_t>(a.Size) + 1);
  if (!d) return fail(d.error());
  if (d->size != static_cast<uint64_t>(a.Size) || d->sha256 != a.SHA256) {
    return fail("protected helper version content changed");
  }
  return ok();
}

Result<bundleIndex> ProtectedStore::readBundleIndex(const Authorization& a) const {
  auto fd = openProtected(bundleIndexName(a));
  if (!fd) return fail(fd.error());
  auto data = readAtMost(fd->get(), maxBundleIndexBytes);
  if (!data) return fail(data.error());
  if (data->size() >= maxBundleIndexBytes) return fail("helper bundle index too large");
  bundleIndex index;
  if (auto s = strictJSON(*data, index); !s) return fail(s.error());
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
  auto st = dir.lstatBeneath(rel);
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode)) {
    auto names = listDirBeneath(dir, rel);
    if (!names) return fail(names.error());
    if (Error e = ctx->err()) return fail(e);
    for (const auto& n : *names) {
      if (auto s = walkExpected(ctx, dir, joinRel(rel, n), expected); !s) return s;
    }
    return ok();
  }
  if (Error e = ctx->err()) return fail(e);
  return ok();
}

}  // namespace

Status ProtectedStore::verifyBundleAt(const Context& ctx, std::string_view name, const Authorization& a) const {
  auto index = readBundleIndex(a);
  if (!index) return fail(index.error());
  auto dir = openConfinedSubdir(root_, name);
  if (!dir) return fail(dir.error());

  std::set<std::string> expected{"."};
  for (const auto& e : index->Entries) {
    expected.insert(e.Path);
    for (std::string p = parentPath(e.Path); p != "." && p != "/" && expected.insert(p).second; p = parentPath(p)) {
    }
  }
  if (auto s = walkExpected(ctx, *dir, ".", expected); !s) return s;

  for (const auto& e : index->Entries) {
    if (Error err = ctx->err()) return fail(err);
    auto st = dir->lstatBeneath(e.Path);
    if (!st) return fail(st.error());
    if (!e.Link.empty()) {
      auto target = readLinkBeneath(*dir, e.Path);
      if (!target || *target != e.Link) return fail("helper bundle link changed");
    } else if (e.Mode & bundleModeDirBit) {
      if (!S_ISDIR(st->st_mode)) return fail("helper bundle directory changed");
    } else {
      if (!S_ISREG(st->st_mode) || st->st_size != e.Size) return fail("helper bundle file changed");
      auto fd = dir->openBeneath(e.Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (!fd) return fail(fd.error());
      auto d = hashFd(ctx, fd->get(), static_cast<uint64_t>(e.Size) + 1);
      if (!d) return fail(d.error());
      if (d->sha256 != e.SHA256) return fail("helper bundle content changed");
    }
  }

  auto exe = dir->openBeneath(bundleExecutablePath, O_RDONLY | O_NONBLOCK);
  if (!exe) return fail("signed helper entry changed");
  auto d = hashFd(ctx, exe->get(), static_cast<uint64_t>(a.EntrySize) + 1);
  if (!d || d->size != static_cast<uint64_t>(a.EntrySize) || d->sha256 != a.EntrySHA256) {
    return fail("signed helper entry changed");
  }
  return ok();
}

Status ProtectedStore::Activate(const Context& ctx, const Version& v) const {
  if (auto s = Verify(ctx, v); !s) return s;
  return atomicWrite(ActiveFileName, v.Authorization.SHA256, 0600);
}

Result<std::string> ProtectedStore::ActivePath() const {
  auto fd = openProtected(ActiveFileName);
  if (!fd) return fail(fd.error());
  auto text = readAtMost(fd->get(), 65);
  if (!text || !digestValid(*text)) return fail("helper active pointer invalid");
  if (root_.lstatBeneath(*text + ".app")) return path_ + "/" + *text + ".app/" + std::string(bundleExecutablePath);
  return path_ + "/" + *text;
}

Result<Version> ProtectedStore::ActiveVersion() const {
  auto state = Read(background());
  if (!state) return fail(state.error());
  auto active = readSmall(ActiveFileName);
  if (!active) return fail(active.error());
  std::vector<const Version*> candidates{&state->Current};
  if (state->Previous) candidates.push_back(&*state->Previous);
  if (state->Transaction) {
    candidates.push_back(&state->Transaction->Candidate);
    candidates.push_back(&state->Transaction->Previous);
  }
  for (const Version* v : candidates) {
    if (v->Authorization.SHA256 == *active) return *v;
  }
  return fail("active helper pointer has no trusted version");
}

Status ProtectedStore::copyBundle(const Context& ctx, std::string_view from, std::string_view to) const {
  auto src = openConfinedSubdir(root_, from);
  if (!src) return fail(src.error());
  if (auto s = root_.mkdirBeneath(to, 0700); !s) return s;
  auto dst = openConfinedSubdir(root_, to);
  if (!dst) return fail(dst.error());
  return copyBundleTree(ctx, *src, *dst, ".");
}

Status copyBundleTree(const Context& ctx, const ConfinedDir& from, const ConfinedDir& to, const std::string& rel) {
  if (Error e = ctx->err()) return fail(e);
  auto names = listDirBeneath(from, rel);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    const std::string p = joinRel(rel, n);
    auto st = from.lstatBeneath(p);
    if (!st) return fail(st.error());
    if (S_ISDIR(st->st_mode)) {
      if (auto s = to.mkdirBeneath(p, 0700); !s) return s;
      if (auto s = copyBundleTree(ctx, from, to, p); !s) return s;
    } else if (S_ISLNK(st->st_mode)) {
      auto target = readLinkBeneath(from, p);
      if (!target) return fail(target.error());
      if (auto s = to.symlinkBeneath(*target, p); !s) return s;
    } else if (!S_ISREG(st->st_mode)) {
      return fail("helper bundle copy type unsupported");
    } else {
      auto in = from.openBeneath(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (!in) return fail(in.error());
      mode_t mode = st->st_mode & 0755;
      auto out = to.openBeneath(p, O_WRONLY | O_CREAT | O_EXCL, mode);
      if (!out) return fail(out.error());
      Error err;
      if (::fchmod(out->get(), mode) != 0) err = Error::fromErrno("chmod " + to.path() + "/" + p, errno);
      if (!err) {
        FdReader file(in->get());
        contextReader cancellable(ctx, file);
        std::vector<char> buf(hashBufferSize);
        for (;;) {
          auto r = cancellable.read(buf.data(), buf.size());
          if (!r) {
            err = r.error();
            break;
          }
          if (*r == 0) break;
          if (auto w = writeAll(out->get(), std::string_view(buf.data(), *r)); !w) {
            err = w.error();
            break;
          }
        }
      }
      in->reset();
      if (!err) {
        if (auto s = platform().fullFlush(out->get()); !s) err = s.error();
      }
      Error closeErr;
      if (auto c = out->close(); !c) closeErr = c.error();
      if (Error e = Error::join({err, closeErr})) return fail(e);
    }
  }
  return ok();
}

}  // namespace quillmere::helperupdate
