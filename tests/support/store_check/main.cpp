// qm-store-check: proves the installed update store of the simulated host, as root inside it, and
// prints what it holds. For the self-update tests, after every update, rollback or crash.
//
//   qm-store-check
//
// Checks, in this order: the store opens by the root rule and holds a policy; the state's current
// version (and its previous one, when present) re-verifies against the policy with its own
// sequence floor and start of validity, equals the stored authorization and still matches its
// stored artifact and bundle; the active slot is the current version; the recovery version
// re-verifies and its copy `recovery.app` matches it; and, unless a transaction is still open, the
// bundle at the helper's stable path is the current version and passes the code-signing check.
// Then prints one JSON line:
//   {"phase":"...","attempts":N,"failure":"...","current":"VERSION","sequence":N}
// ("phase" and "failure" are empty without a transaction). Status 0 when every check passes,
// 1 with the first failure on standard error otherwise.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.hpp"
#include "base/json.hpp"
#include "helperupdate/bundle_native.hpp"
#include "helperupdate/state.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"

namespace {

using namespace quillmere;
namespace hu = quillmere::helperupdate;

// The version re-proved as an installed release is: its own sequence floor and start of
// validity, the stored record equal to what the signature covers, the stored bytes unchanged.
Status proveVersion(const Context& ctx, const hu::ProtectedStore& store, const hu::Policy& policy, const hu::Version& v,
                    const std::string& what) {
  const auto& a = v.Authorization;
  if (a.Sequence == 0) return fail(what + " version has sequence 0");
  auto proved = policy.Verify(v.Envelope, a.Sequence - 1, std::chrono::system_clock::from_time_t(a.NotBefore));
  if (!proved) return fail(Error::wrap(what + " version does not verify", proved.error()));
  if (!(*proved == a)) return fail(what + " version differs from its signed authorization");
  TRY_WRAP(store.Verify(ctx, v), what + " version's stored artifact");
  return ok();
}

Result<std::string> check() {
  auto ctx = background();
  const std::string root = platform::ops().installedUpdateRoot();
  auto store = TRY_WRAP(hu::NewProtectedStore(root), "open store");
  auto policy = TRY_WRAP(store.Policy(), "read policy");
  auto state = TRY_WRAP(store.Read(ctx), "read state");

  TRY(proveVersion(ctx, store, policy, state.Current, "current"));
  if (state.Previous) TRY(proveVersion(ctx, store, policy, *state.Previous, "previous"));
  auto active = TRY_WRAP(store.ActiveVersion(), "active version");
  if (active.Authorization.SHA256 != state.Current.Authorization.SHA256) {
    return fail("active slot " + active.Authorization.SHA256 + " is not the current version");
  }
  auto recovery = TRY_WRAP(store.RecoveryVersion(), "recovery version");
  {
    const auto& a = recovery.Authorization;
    auto proved = policy.Verify(recovery.Envelope, a.Sequence - 1, std::chrono::system_clock::from_time_t(a.NotBefore));
    if (a.Sequence == 0 || !proved) return fail("recovery version does not verify");
    TRY_WRAP(store.verifyBundleAt(ctx, "recovery.app", *proved), "recovery copy");
  }

  const bool open = state.Transaction && state.Transaction->Phase != hu::PhaseCommitted &&
                    state.Transaction->Phase != hu::PhaseRolledBack;
  if (!open) {
    TRY_WRAP(hu::verifyNativeBundle(ctx, std::string(hu::stableHelperBundlePath) + "/Contents/MacOS/quillmere",
                                    state.Current.Authorization),
             "installed helper bundle");
  }

  nlohmann::ordered_json out;
  out["phase"] = state.Transaction ? state.Transaction->Phase : "";
  out["attempts"] = state.Transaction ? state.Transaction->WorkerAttempts : 0;
  out["failure"] = state.Transaction ? state.Transaction->Failure : "";
  out["current"] = state.Current.Authorization.Version;
  out["sequence"] = state.Sequence;
  (void)store.Close();
  return out.dump();
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: qm-store-check\n", stderr);
    return 2;
  }
  auto r = check();
  if (!r) {
    std::fprintf(stderr, "qm-store-check: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}
