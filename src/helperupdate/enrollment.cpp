// Enrollment of the protected store and the recovery copy it makes.
#include "helperupdate/enrollment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/platform.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr size_t copyBufferSize = 1 << 20;

// Copies a stored executable to the exclusive name `recovery`: the copy or flush error and the
// close error are joined.
Status copyRecoveryExecutable(const Context& ctx, const ProtectedStore& store, const Version& v) {
  const ConfinedDir& root = store.root();
  auto in = store.openProtected(v.Authorization.SHA256);
  if (!in) return fail(in.error());
  auto out = root.openBeneath(RecoveryExecutableName, O_WRONLY | O_CREAT | O_EXCL, 0700);
  if (!out) return fail(out.error());

  Error err;
  // The mode is given explicitly, never left to the umask.
  if (::fchmod(out->get(), 0700) != 0) err = Error::fromErrno("chmod " + store.path() + "/recovery", errno);
  if (!err) {
    FdReader file(in->get());
    contextReader cancellable(ctx, file);
    std::vector<char> buf(copyBufferSize);
    for (;;) {
      auto n = cancellable.read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if (auto w = writeAll(out->get(), std::string_view(buf.data(), *n)); !w) {
        err = w.error();
        break;
      }
    }
  }
  if (!err) {
    if (auto s = platform().fullFlush(out->get()); !s) err = s.error();
  }
  Error closeErr;
  if (auto c = out->close(); !c) closeErr = c.error();
  if (Error e = Error::join({err, closeErr})) return fail(e);
  return ok();
}

// Flushes `rel` and every directory below it, children before their parent.
Status flushTreeAt(const ConfinedDir& dir, const std::string& rel) {
  auto names = listDirBeneath(dir, rel);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    std::string p = joinRel(rel, n);
    auto st = dir.lstatBeneath(p);
    if (!st) return fail(st.error());
    if (S_ISDIR(st->st_mode)) TRY(flushTreeAt(dir, p));
  }
  auto fd = dir.openBeneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return platform().fullFlush(fd->get());
}

}  // namespace

std::string displacedBundleName(std::string_view transaction, uint32_t attempt, std::string_view sha256) {
  return fmt::format("displaced-{}-{}-{}.app", transaction, attempt, sha256.substr(0, 12));
}

Status flushTreeDirectories(const ConfinedDir& dir, std::string_view rel) {
  return flushTreeAt(dir, std::string(rel));
}

Status copyRecovery(const Context& ctx, const ProtectedStore& store, const Version& v) {
  const Authorization& a = v.Authorization;
  if (!digestValid(a.SHA256)) return fail("invalid helper version identity");
  if (a.Layout == LayoutAppBundle) {
    TRY(store.copyBundle(ctx, bundleDirName(a), RecoveryBundleName));
    // The copy flushed its files; its directories must be durable too before anything names it.
    auto copy = openConfinedSubdir(store.root(), RecoveryBundleName);
    if (!copy) return fail(copy.error());
    TRY(flushTreeDirectories(*copy, "."));
  } else {
    TRY(copyRecoveryExecutable(ctx, store, v));
  }
  return syncUpdateDirectory(store.path());
}

Status Enroll(const Context& ctx, const ProtectedStore& store, std::string_view authorization,
              std::string_view signature, Reader& release, const Policy& policy) {
  TRY(store.validateAuthority());
  auto lock = TRY(store.Lock(ctx));

  // An existing policy and an unreadable directory are refused alike.
  auto existing = store.root().lstatBeneath(PolicyFileName);
  if (existing || !isNotExist(existing.error())) return fail("helper update trust already installed or inaccessible");
  if (policy.PublicKey.data.size() != 32) return fail("helper release trust key missing");

  Version v;
  v.Envelope.Authorization.data = std::string(authorization);
  v.Envelope.Signature.data = std::string(signature);
  v.Authorization = TRY(policy.Verify(v.Envelope, 0, std::chrono::system_clock::now()));

  TRY(store.Stage(ctx, v.Authorization, release));
  TRY(copyRecovery(ctx, store, v));
  TRY(store.atomicWrite(RecoveryFileName, json::encode(v), 0600));
  TRY(store.Activate(ctx, v));

  State st;
  st.Schema = 1;
  st.Sequence = v.Authorization.Sequence;
  st.Current = v;
  TRY(store.Save(ctx, st));
  // Written last: its presence marks the store as enrolled.
  return store.atomicWrite(PolicyFileName, json::encode(policy), 0600);
}

}  // namespace quillmere::helperupdate
