// The update operations on the socket.
#include <chrono>

#include "base/strings.hpp"
#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "helperupdate/native_supervisor.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/health_check.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/update_operations.hpp"

namespace quillmere::privilegedhelper {

namespace {

namespace hu = helperupdate;

constexpr auto kUpdateRequestLimit = std::chrono::seconds(120);

Message updateOK(const Message& request, std::string payload) {
  Message m;
  m.Op = request.Op;
  m.Status = StatusOK;
  m.Payload.bytes = std::move(payload);
  return m;
}

Message updateFailure(const Message& request, const Error& e) {
  Message m = errorReply(StatusFailed, e.message());
  m.Op = request.Op;
  return m;
}

Message roleDenied(const Message& request) {
  Message m = errorReply(StatusDenied, "helper update role denied");
  m.Op = request.Op;
  return m;
}

bool admitted(std::string_view op, const PeerIdentity& identity) {
  if (op == OpHelperUpdateHealth) return identity.Role == kRecoveryRole;
  return identity.UpdateManager;
}

Message updateStatus(const Context& ctx, const hu::ProtectedStore& store, const Message& request) {
  auto st = store.Read(ctx);
  if (!st) return updateFailure(request, st.error());
  UpdateStatusPayload p;
  if (st->Transaction) p = {st->Transaction->Transaction, st->Transaction->Phase, st->Transaction->Failure};
  return updateOK(request, json::encode(p));
}

Result<hu::Journal> prepare(const Context& ctx, const InstalledStore& installed, const PeerIdentity& identity,
                            const UpdatePreparePayload& payload) {
  if (!sourcePathValid(payload.SourcePath)) return fail("helper source path invalid");
  auto source = TRY(openPeerUpdateSource(payload.SourcePath, identity));
  InstalledHelperHealth health;
  auto supervisor = TRY(hu::NewNativeSupervisor(&installed.store, &health));
  auto engine = TRY(hu::New(installed.policy, installed.store, installed.store, supervisor));
  FdReader artifact(source.get());
  return engine.Prepare(ctx, payload.Envelope, artifact);
}

Message updatePrepare(const Context& ctx, const InstalledStore& installed, const PeerIdentity& identity,
                      const Message& request) {
  auto slot = acquireMutation(ctx);
  if (!slot) return updateFailure(request, slot.error());
  UpdatePreparePayload payload;
  if (auto d = decodeUpdate(request.Payload.bytes, payload); !d) return updateFailure(request, d.error());
  auto journal = prepare(ctx, installed, identity, payload);
  if (!journal) return updateFailure(request, journal.error());
  return updateOK(request, json::encode(UpdateStatusPayload{journal->Transaction, journal->Phase, {}}));
}

}  // namespace

bool sourcePathValid(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.size() <= kMaxSourcePathBytes;
}

Message updateHealth(const Context& ctx, const hu::ProtectedStore& store, const Message& request) {
  HealthRequest health;
  if (auto d = decodeUpdate(request.Payload.bytes, health); !d) return updateFailure(request, d.error());
  auto st = store.Read(ctx);
  if (!st) return updateFailure(request, st.error());
  if (!st->Transaction || health.Nonce.empty() || health.Nonce != st->Transaction->Nonce)
    return updateFailure(request, Error::make("helper health transaction mismatch"));
  const hu::Journal& j = *st->Transaction;

  auto expected = store.ActivePath();
  if (!expected) return updateFailure(request, expected.error());
  if (auto active = store.ActiveVersion(); active && active->Authorization.Layout == hu::LayoutAppBundle)
    *expected = std::string(installedHelperExecutable);
  auto self = platform::ops().selfExecutable();
  if (!self || cleanPath(*self) != cleanPath(*expected))
    return updateFailure(request, Error::make("helper running image is not active protected slot"));

  const bool back = j.Phase == hu::PhaseRollingBack || j.Phase == hu::PhaseRolledBack;
  const hu::Authorization& release = back ? j.Previous.Authorization : j.Candidate.Authorization;
  if (auto s = verifyRunningProtectedImage(*self, release); !s) return updateFailure(request, s.error());
  if (auto s = hu::Canary(ctx, store); !s) return updateFailure(request, s.error());
  return updateOK(request,
                  json::encode(UpdateHealthPayload{health.Nonce, release.SHA256, 1, true, release.Capabilities}));
}

Message handleUpdate(const Context& parent, const Message& request, const PeerIdentity& identity) {
  if (request.Op != OpHelperUpdatePrepare && request.Op != OpHelperUpdateStatus && request.Op != OpHelperUpdateHealth)
    return unsupportedReply(request.Op);
  if (!admitted(request.Op, identity)) return roleDenied(request);

  auto [ctx, cancel] = withTimeout(parent, kUpdateRequestLimit);
  ScopedCancel done(cancel);
  auto installed = openInstalledUpdateStore();
  if (!installed) return updateFailure(request, installed.error());
  ScopeGuard close([&] { (void)installed->store.Close(); });

  if (request.Op == OpHelperUpdateStatus) return updateStatus(ctx, installed->store, request);
  if (request.Op == OpHelperUpdateHealth) return updateHealth(ctx, installed->store, request);
  return updatePrepare(ctx, *installed, identity, request);
}

}  // namespace quillmere::privilegedhelper
