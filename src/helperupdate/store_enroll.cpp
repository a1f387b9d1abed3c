// Enrollment of the protected store and the recovery copy it makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/enrollment.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

namespace {

using platform::ops;

// Copies a stored executable to the exclusive name `recovery`: the copy or flush error and the
// close error are joined.
Status copyRecoveryExecutable(const Context& ctx, const ProtectedStore& store, const Version& v) {
  auto in = TRY(store.openProtected(v.Authorization.SHA256));
  auto fd = TRY(store.root().openBeneath(RecoveryExecutableName, O_WRONLY | O_CREAT | O_EXCL, 0700));
  WritableFile out(std::move(fd), ops().fullFlush, store.path() + "/" + std::string(RecoveryExecutableName));
  // The mode is given explicitly, never left to the umask.
  if (out.setMode(0700)) {
    FdReader file(in.get());
    if (auto d = copyAndHash(ctx, file, &out); !d) out.setError(d.error());
  }
  return out.finish();
}

}  // namespace

std::string displacedBundleName(std::string_view transaction, uint32_t attempt, std::string_view sha256) {
  return fmt::format("displaced-{}-{}-{}.app", transaction, attempt, sha256.substr(0, 12));
}

Status copyRecovery(const Context& ctx, const ProtectedStore& store, const Version& v) {
  const Authorization& a = v.Authorization;
  if (!digestValid(a.SHA256)) return fail("invalid helper version identity");
  if (a.Layout == LayoutAppBundle) {
    // The bundle copy is durable once it returns.
    TRY(store.copyBundle(ctx, bundleDirName(a), RecoveryBundleName));
  } else {
    TRY(copyRecoveryExecutable(ctx, store, v));
  }
  return flushDir(store.path(), ops().fullFlush);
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
