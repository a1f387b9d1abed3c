// The firewall policy migration of an enrolled store.
#include "helperupdate/firewall_policy_upgrade.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "helperupdate/engine.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr std::string_view kFirewallCapability = "guest_runtime_firewall_v1";

Error targetMismatch() {
  return Error::make("firewall policy migration trust target mismatch");
}

// An update in flight may only be the same request again, for the journal that it staged.
Status validateStagedIntent(const Context& ctx, const Policy& policy, const ProtectedStore& store, const State& st,
                            const Envelope& envelope) {
  const Journal& j = *st.Transaction;
  bool untouched = st.Schema == 1 && j.Phase == PhaseStaged && j.WorkerAttempts == 0 && j.WorkerIdentity.empty() &&
                   validOpaque(j.Transaction) && st.Sequence == j.Candidate.Authorization.Sequence &&
                   envelope == j.Candidate.Envelope && st.Current == j.Previous;
  if (!untouched) return fail("helper update already in progress; request is not an untouched staged intent");
  return validateRecoveryJournal(ctx, policy, store, j);
}

Result<Policy> upgradeFirewallPolicy(const Context& ctx, const ProtectedStore& store, std::string_view expectedKey,
                                     std::string_view authorization, std::string_view signature, Reader& candidate) {
  Policy installed = TRY(store.Policy());
  if (installed.Product != "quillmere" || installed.Platform != "windows" || expectedKey.size() != 32 ||
      installed.PublicKey.data != expectedKey)
    return fail(targetMismatch());
  const bool migrated = sameCapabilities(installed.Capabilities, currentWindowsCapabilities());
  if (!migrated && !sameCapabilities(installed.Capabilities, previousWindowsCapabilities()))
    return fail("firewall policy migration requires the standard Windows policy");

  State st = TRY(store.Read(ctx));
  Envelope envelope;
  envelope.Authorization.data = std::string(authorization);
  envelope.Signature.data = std::string(signature);
  if (st.Transaction && !terminal(st.Transaction->Phase)) {
    if (!migrated) return fail("helper update already in progress");
    TRY(validateStagedIntent(ctx, installed, store, st, envelope));
    return installed;
  }

  // The installed release must still prove itself under the installed policy, as stored.
  const Authorization& current = st.Current.Authorization;
  const auto currentStart = std::chrono::system_clock::time_point(std::chrono::seconds(current.NotBefore));
  auto reverified = installed.Verify(st.Current.Envelope, current.Sequence - 1, currentStart);
  if (current.Sequence == 0 || !reverified || *reverified != current)
    return fail("installed helper authorization invalid");
  TRY(store.Verify(ctx, st.Current));

  Policy next = installed;
  next.Capabilities = currentWindowsCapabilities();
  Authorization a = TRY(next.Verify(envelope, st.Sequence, std::chrono::system_clock::now()));
  if (!contains(a.Capabilities, kFirewallCapability))
    return fail("signed candidate does not request the firewall capability");
  TRY(store.Stage(ctx, a, candidate));
  TRY(store.atomicWrite(PolicyFileName, json::encode(next), 0600));
  return next;
}

}  // namespace

std::vector<std::string> previousWindowsCapabilities() {
  return {"wsl_install_v1", "background_update_v1"};
}

std::vector<std::string> currentWindowsCapabilities() {
  return {"wsl_install_v1", std::string(kFirewallCapability), "background_update_v1"};
}

bool sameCapabilities(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> seen;
  for (const auto& c : a) {
    if (!seen.insert(c).second) return false;
    if (std::find(b.begin(), b.end(), c) == b.end()) return false;
  }
  return true;
}

Result<Policy> UpgradeFirewallPolicy(const Context& ctx, const ProtectedStore& store, std::string_view expectedKey,
                                     std::string_view authorization, std::string_view signature, Reader& candidate) {
  TRY(store.validateAuthority());
  UpdateLock lock = TRY(store.Lock(ctx));
  return upgradeFirewallPolicy(ctx, store, expectedKey, authorization, signature, candidate);
}

}  // namespace quillmere::helperupdate
