// The handshake, the version record and the tests on the running executable that it rests on.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/strings.hpp"
#include "buildinfo/buildinfo.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

Status HelloPayload::Validate() const {
  if (ProtocolVersion <= 0) return fail(errorf("握手协议版本无效: {}", ProtocolVersion));
  if (trimSpace(AppVersion).empty()) return fail(Error::make("握手缺少应用版本"));
  return ok();
}

bool sameExecutablePath(const std::string& running, const std::string& stable) {
  auto resolve = [](const std::string& p) {
    // realpath allocates the result, so no PATH_MAX buffer sits on a connection's small stack.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
    return real ? cleanPath(real.get()) : cleanPath(p);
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

}  // namespace quillmere::privilegedhelper
