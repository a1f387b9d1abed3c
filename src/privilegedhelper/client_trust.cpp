#include "privilegedhelper/client_trust.hpp"

#include <algorithm>
#include <regex>

#include "base/strings.hpp"
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

namespace {

bool hasCapabilityTrimmed(const std::vector<std::string>& caps, std::string_view cap) {
  return std::any_of(caps.begin(), caps.end(), [&](const std::string& c) { return trimSpace(c) == cap; });
}

bool mayHandOver(const PeerIdentity& identity) {
  return (identity.UpdateManager || identity.MutationAllowed) &&
         hasCapabilityTrimmed(identity.Capabilities, "client_trust_update_v1");
}

std::vector<ClientRole> rolesOfUser(const std::vector<ClientRole>& roles, const std::string& user) {
  std::vector<ClientRole> out;
  std::copy_if(roles.begin(), roles.end(), std::back_inserter(out),
               [&](const ClientRole& r) { return r.User == user; });
  return out;
}

}  // namespace

bool clientTrustAuthority(const std::vector<ClientRole>& grants, const std::string& imageID) {
  return std::any_of(grants.begin(), grants.end(), [&](const ClientRole& g) {
    auto role = trimSpace(g.Role);
    return trimSpace(g.ImageID) == trimSpace(imageID) &&
           (role == helperupdate::RoleUpdateManager || role == helperupdate::RoleDaemon) &&
           hasCapabilityTrimmed(g.Capabilities, "client_trust_update_v1");
  });
}

Status validateClientTrustUpdate(const std::string& helperImageID, const std::string& appImageID,
                                 const std::string& daemonImageID, const std::string& ownImageID,
                                 const PeerIdentity& identity) {
  if (ownImageID.empty() || helperImageID != ownImageID || !std::regex_match(appImageID, clientImagePattern()) ||
      !std::regex_match(daemonImageID, clientImagePattern())) {
    return fail("client update identity invalid");
  }
  if (!mayHandOver(identity) || identity.User.empty() || identity.User == "0") return fail(ErrHelperRejectedCaller);
  return ok();
}

Result<std::optional<std::vector<ClientRole>>> nextClientTrust(const localRoleTrust& stored,
                                                               const clientTrustUpdate& request,
                                                               const std::string& ownImageID,
                                                               const PeerIdentity& identity) {
  TRY(validateClientTrustUpdate(request.HelperImageID, request.AppImageID, request.DaemonImageID, ownImageID,
                                identity));
  auto desired = installRoleRecords(identity.User, request.AppImageID, request.DaemonImageID);
  auto current = rolesOfUser(stored.Current, identity.User);
  auto previous = rolesOfUser(stored.Previous, identity.User);
  using Next = std::optional<std::vector<ClientRole>>;
  if (clientTrustAuthority(current, identity.ImageID)) {
    if (current == desired) return Next();
    return Next(std::move(desired));
  }
  // A program trusted only through the grants it was handed over from may confirm the change or
  // go back to exactly those grants.
  if (clientTrustAuthority(previous, identity.ImageID)) {
    if (current == desired) return Next();
    if (previous == desired) return Next(std::move(desired));
  }
  return fail(ErrHelperRejectedCaller);
}

Message handleClientTrustUpdate(const Context& ctx, const PeerIdentity& identity, const Message& request) {
  if (!mayHandOver(identity)) return errorReply(StatusDenied, "调用方无权交接应用身份");
  if (currentHelperImageID().empty()) return errorReply(StatusUnsupported, "当前组件不支持调用身份交接");
  auto slot = acquireMutation(ctx);  // held until the reply
  if (!slot) return errorReply(StatusFailed, "系统辅助组件正在停止");

  clientTrustUpdate update;
  if (!decodeUpdate(request.Payload.bytes, update)) return errorReply(StatusBadRequest, "应用身份交接参数无效");

  auto [lockCtx, cancel] = withTimeout(ctx, kLocalRolesLockTimeout);
  ScopedCancel done(cancel);
  Status handed = withLocalRolesLock(lockCtx, [&]() -> Status {
    if (updateMaintenanceActive()) return fail("helper update is in progress");
    auto stored = TRY(readLocalRoles());
    auto next = TRY(nextClientTrust(stored, update, currentHelperImageID(), identity));
    if (!next) return ok();
    return writeLocalRolesUnlocked(*next);
  });
  if (!handed) return errorReply(StatusDenied, "应用身份交接未获确认");
  Message reply;
  reply.Status = StatusOK;
  return reply;
}

}  // namespace quillmere::privilegedhelper
