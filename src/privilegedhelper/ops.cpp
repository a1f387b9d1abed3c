#include "privilegedhelper/ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/strings.hpp"
#include "buildinfo/buildinfo.hpp"
#include "platform/ops.hpp"

namespace quillmere::privilegedhelper {

const Error ErrHelperStopping = Error::sentinel("system helper is stopping");

namespace {
// Created before main, as the package's process-wide objects are.
const std::regex gClientImagePattern("^[0-9a-f]{40}$");
MutationSlot gMutationSlot;
}  // namespace

const std::regex& clientImagePattern() {
  return gClientImagePattern;
}
MutationSlot& mutationSlot() {
  return gMutationSlot;
}

Message unsupportedReply(const std::string& op) {
  return errorReply(StatusUnsupported, "不支持的操作: " + op);
}

Message errorReply(const char* status, std::string text) {
  Message m;
  m.Status = status;
  m.Error = std::move(text);
  return m;
}

Status HelloPayload::Validate() const {
  if (ProtocolVersion <= 0) return fail(errorf("握手协议版本无效: {}", ProtocolVersion));
  if (trimSpace(AppVersion).empty()) return fail(Error::make("握手缺少应用版本"));
  return ok();
}

bool sameExecutablePath(const std::string& running, const std::string& stable) {
  auto resolve = [](const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return cleanPath(buf);
    return cleanPath(p);
  };
  return resolve(running) == resolve(stable);
}

bool stableHelperInstallCapable() {
  auto self = platform::ops().selfExecutable();
  if (!self) return false;
  return sameExecutablePath(*self, kStableHelperExecutablePath);
}

std::string currentHelperImageID() {
  if (!stableHelperInstallCapable()) return "";
  auto hash = platform::ops().processCDHash(::getpid());
  if (!hash) return "";
  return hexEncode(*hash);
}

namespace {
std::vector<std::string> capabilitiesFor(const std::string& imageID, const std::string& digest, bool stable) {
  std::vector<std::string> caps;
  if (!imageID.empty()) {
    caps.emplace_back("standalone_helper_v1");
    caps.emplace_back("client_trust_update_v1");
  }
  if (!trimSpace(digest).empty()) {
    caps.emplace_back("nfs_config_v1");
    caps.emplace_back("nfs_client_names_v1");
    caps.emplace_back("nfs_reconcile_v1");
  }
  if (stable) {
    caps.emplace_back("stable_install_v1");
    caps.emplace_back("nfs_access_probe_v1");
  }
  return caps;
}
}  // namespace

std::vector<std::string> advertisedHelperCapabilities() {
  return capabilitiesFor(currentHelperImageID(), platform::ops().nfsConfigDigest(), stableHelperInstallCapable());
}

VersionPayload buildVersionPayload(const PeerIdentity& identity) {
  VersionPayload p;
  p.ProtocolVersion = kProtocolVersion;
  p.AppVersion = buildinfo::Version();
  p.Platform = "darwin";
  p.NFSConfigDigest = platform::ops().nfsConfigDigest();
  // One look at the running executable serves the image id and both capability tests.
  bool stable = stableHelperInstallCapable();
  if (stable) {
    if (auto hash = platform::ops().processCDHash(::getpid())) p.HelperImageID = hexEncode(*hash);
  }
  p.Capabilities = capabilitiesFor(p.HelperImageID, p.NFSConfigDigest, stable);
  p.CallerAuthorized = identity.MutationAllowed;
  return p;
}

bool serveHandshake(Connection& conn, BufferedReader& reader, const PeerIdentity& identity) {
  auto msg = ReadMessage(reader);
  if (!msg) return false;
  if (msg->Op != "hello") return false;
  HelloPayload hello;
  Status decoded = json::decode(msg->Payload.bytes, hello);
  if (decoded) decoded = hello.Validate();
  if (!decoded) {
    (void)WriteMessage(conn.fd(), msg->ID, "hello", StatusBadRequest, {}, "握手载荷无效");
    return false;
  }
  if (hello.ProtocolVersion != kProtocolVersion) {
    (void)WriteMessage(conn.fd(), msg->ID, "hello", StatusUnsupported, {},
                       fmt::format("协议版本不匹配（客户端 {} / 服务端 {}），请重装系统辅助组件", hello.ProtocolVersion,
                                   kProtocolVersion));
    return false;
  }
  json::RawValue payload{json::encode(buildVersionPayload(identity))};
  return static_cast<bool>(WriteMessage(conn.fd(), msg->ID, "hello", StatusOK, payload, ""));
}

MutationSlot::Outcome MutationSlot::take(const Context& ctx, const std::shared_ptr<Signal>& stop) {
  // The wake-ups only set flags under the slot's lock; the loop never asks the context for its
  // error while holding that lock, because an expired deadline cancels the context right there
  // and would run the wake-up on this thread.
  struct Flags {
    bool cancelled = false;
    bool stopped = false;
  };
  auto flags = std::make_shared<Flags>();
  uint64_t ctxSub = ctx->onCancel([this, flags] {
    std::lock_guard lk(mu_);
    flags->cancelled = true;
    cv_.notify_all();
  });
  uint64_t stopSub = stop ? stop->subscribe([this, flags] {
    std::lock_guard lk(mu_);
    flags->stopped = true;
    cv_.notify_all();
  })
                          : 0;
  auto deadline = ctx->deadline();
  Outcome out;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!held_) {
        held_ = true;
        out = Outcome::Taken;
        break;
      }
      if (flags->cancelled || (deadline && Clock::now() >= *deadline)) {
        out = Outcome::ContextDone;
        break;
      }
      if (flags->stopped) {
        out = Outcome::Stopped;
        break;
      }
      if (deadline) {
        cv_.wait_until(lk, *deadline);
      } else {
        cv_.wait(lk);
      }
    }
  }
  ctx->removeCallback(ctxSub);
  if (stop) stop->unsubscribe(stopSub);
  if (out == Outcome::ContextDone) (void)ctx->err();  // settles a passed deadline into the context's error
  return out;
}

void MutationSlot::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool MutationSlot::held() {
  std::lock_guard lk(mu_);
  return held_;
}

Result<ReleaseFunc> acquireMutation(const Context& ctx) {
  auto lifetime = lifetimeFromContext(ctx);
  auto conn = connectionFromContext(ctx);
  std::shared_ptr<Signal> stop = lifetime ? lifetime->stopSignal() : nullptr;
  auto& slot = mutationSlot();
  switch (slot.take(ctx, stop)) {
    case MutationSlot::Outcome::ContextDone:
      return fail(ctx->err());
    case MutationSlot::Outcome::Stopped:
      return fail(ErrHelperStopping);
    case MutationSlot::Outcome::Taken:
      break;
  }
  if (stop && stop->isClosed()) {
    slot.release();
    return fail(ErrHelperStopping);
  }
  if (lifetime && !lifetime->enter(conn)) {
    slot.release();
    return fail(ErrHelperStopping);
  }
  return ReleaseFunc([lifetime, conn, &slot] {
    if (lifetime) lifetime->leave(conn);
    slot.release();
  });
}

namespace {
const std::vector<std::string>& knownOps() {
  static const std::vector<std::string> ops = {
      "hello",
      "version",
      "helper_update_prepare",
      "helper_update_status",
      "helper_update_health",
      "client_trust_update",
      "nfs_apply",
      "nfs_access_probe",
      "wsl_install",
      "firewall_host_proxy_ensure",
      "firewall_guest_runtime_ensure",
  };
  return ops;
}
}  // namespace

bool isKnownOp(const std::string& op) {
  const auto& ops = knownOps();
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

std::string helperPeerCapability(const std::string& op) {
  if (op == "nfs_apply") return "nfs_config_v1";
  if (op == "nfs_access_probe") return "nfs_access_probe_v1";
  if (op == "wsl_install") return "wsl_install_v1";
  if (op == "firewall_host_proxy_ensure" || op == "firewall_guest_runtime_ensure") return "guest_runtime_firewall_v1";
  return "";
}

std::pair<Message, bool> dispatchMessage(const Context& ctx, Connection& conn, const PeerVerifier& verifier,
                                         Handler& handler, PeerIdentity& identity, const Message& request) {
  const std::string& op = request.Op;
  if (op == "hello") return {errorReply(StatusBadRequest, "握手已完成，不可重复 hello"), false};
  if (!isKnownOp(op)) return {unsupportedReply(op), false};
  if (op != "version") {
    auto fresh = verifier(conn);
    Status same = fresh ? requireSamePeer(identity, *fresh) : Status(fail(fresh.error()));
    if (!same) return {errorReply(StatusDenied, "调用方进程身份已改变"), true};
    identity = std::move(*fresh);
  }
  if (auto [reply, handled] = handleUpdate(ctx, request, identity); handled) return {std::move(reply), false};
  if (op == "client_trust_update") return {handleClientTrustUpdate(ctx, identity, request), false};
  if (op == "version") return {handler.Handle(ctx, identity, request), false};

  bool admitted;
  if (!identity.StartIdentity.empty()) {
    auto cap = helperPeerCapability(op);
    admitted =
        std::find(identity.Capabilities.begin(), identity.Capabilities.end(), cap) != identity.Capabilities.end();
  } else {
    admitted = identity.MutationAllowed;
  }
  if (!admitted) return {errorReply(StatusDenied, "调用方应用身份与系统辅助组件不匹配，请重新安装系统辅助组件"), false};

  auto release = acquireMutation(ctx);
  if (!release) return {errorReply(StatusFailed, "系统辅助组件正在停止"), true};
  if (updateMaintenanceActive()) {
    (*release)();
    return {errorReply(StatusFailed, "系统辅助组件正在更新"), false};
  }
  Message reply = handler.Handle(ctx, identity, request);
  (*release)();
  return {std::move(reply), false};
}

Message darwinHandler::version(const PeerIdentity& identity, const Message&) {
  Message m;
  m.Status = StatusOK;
  m.Payload.bytes = json::encode(buildVersionPayload(identity));
  return m;
}

Message darwinHandler::Handle(const Context& ctx, const PeerIdentity& identity, const Message& request) {
  if (request.Op == "version") return version(identity, request);
  if (request.Op == "nfs_apply") return nfsApply(ctx, *this, identity, request);
  if (request.Op == "nfs_access_probe") return nfsAccessProbe(ctx, *this, identity, request);
  return unsupportedReply(request.Op);
}

std::unique_ptr<darwinHandler> newDarwinHandler(RunShFunc runSh) {
  return std::make_unique<darwinHandler>(std::move(runSh));
}

}  // namespace quillmere::privilegedhelper
