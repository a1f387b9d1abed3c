// The operation table and the dispatch of one request: re-verification, routing, admission, the
// mutation slot and the update check.
#include <algorithm>

#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

namespace {
Message versionOperation(const Context&, darwinHandler& handler, const PeerIdentity& identity, const Message& request) {
  return handler.version(identity, request);
}

constexpr OpEntry kOperations[] = {
    {"hello", "", Route::Handshake},
    {"version", "", Route::Version, versionOperation},
    {"helper_update_prepare", "", Route::Update},
    {"helper_update_status", "", Route::Update},
    {"helper_update_health", "", Route::Update},
    {"client_trust_update", "", Route::ClientTrust},
    {"nfs_apply", "nfs_config_v1", Route::Platform, nfsApply},
    {"nfs_access_probe", "nfs_access_probe_v1", Route::Platform, nfsAccessProbe},
    {"wsl_install", "wsl_install_v1", Route::Platform},
    {"firewall_host_proxy_ensure", "guest_runtime_firewall_v1", Route::Platform},
    {"firewall_guest_runtime_ensure", "guest_runtime_firewall_v1", Route::Platform},
};
}  // namespace

std::span<const OpEntry> operationTable() {
  return kOperations;
}

const OpEntry* findOp(std::string_view op) {
  for (const auto& e : kOperations) {
    if (e.name == op) return &e;
  }
  return nullptr;
}

bool isKnownOp(const std::string& op) {
  return findOp(op) != nullptr;
}

std::string helperPeerCapability(const std::string& op) {
  const OpEntry* e = findOp(op);
  return e ? std::string(e->capability) : std::string();
}

DispatchResult dispatchMessage(const Context& ctx, Connection& conn, const PeerVerifier& verifier, Handler& handler,
                               PeerIdentity& identity, const Message& request) {
  const OpEntry* op = findOp(request.Op);
  if (!op) return {unsupportedReply(request.Op)};
  if (op->route == Route::Handshake) return {errorReply(StatusBadRequest, "握手已完成，不可重复 hello")};
  if (op->route != Route::Version) {
    auto fresh = verifier(conn);
    Status same = fresh ? requireSamePeer(identity, *fresh) : Status(fail(fresh.error()));
    if (!same) return {errorReply(StatusDenied, "调用方进程身份已改变"), true};
    identity = std::move(*fresh);
  }
  switch (op->route) {
    case Route::Update:
      return {handleUpdate(ctx, request, identity)};
    case Route::ClientTrust:
      return {handleClientTrustUpdate(ctx, identity, request)};
    case Route::Version:
      return {handler.Handle(ctx, identity, request)};
    case Route::Handshake:
    case Route::Platform:
      break;
  }

  // Through installed trust the capability decides; otherwise the console permission does.
  bool admitted = identity.StartIdentity.empty()
                      ? identity.MutationAllowed
                      : std::ranges::find(identity.Capabilities, op->capability) != identity.Capabilities.end();
  if (!admitted) return {errorReply(StatusDenied, "调用方应用身份与系统辅助组件不匹配，请重新安装系统辅助组件")};

  auto slot = acquireMutation(ctx);
  if (!slot) return {errorReply(StatusFailed, "系统辅助组件正在停止"), true};
  if (updateMaintenanceActive()) return {errorReply(StatusFailed, "系统辅助组件正在更新")};
  return {handler.Handle(ctx, identity, request)};
}

}  // namespace quillmere::privilegedhelper
