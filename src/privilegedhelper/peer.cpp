#include "privilegedhelper/peer.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "emergencygate/gate.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::privilegedhelper {

const Error ErrHelperRejectedCaller = Error::sentinel("特权辅助组件拒绝调用方");

bool trustFilePresent(const std::string& root, const char* name) {
  if (root.empty()) return false;
  struct stat st {};
  if (::stat((root + "/" + name).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool hasInstalledUpdatePolicy() {
  return trustFilePresent(platform::ops().installedUpdateRoot(), "policy.json");
}
bool hasLocalRoleTrust() {
  return trustFilePresent(platform::ops().installedUpdateRoot(), "roles.json");
}

Result<PeerIdentity> verifyPeerDarwin(Connection& conn) {
  auto& ops = platform::ops();
  auto cred = TRY_WRAP(ops.peerCredential(conn.fd()), "读取对端凭据失败");
  PeerIdentity id;
  id.UID = cred.uid;
  id.GID = cred.gid;
  id.PID = cred.pid;

  if (hasInstalledUpdatePolicy() || hasLocalRoleTrust()) {
    auto evidence = TRY(updatePeerEvidence(cred.pid, std::to_string(cred.uid)));
    id.Path = TRY(ops.processPathForPID(cred.pid));
    return installedPeer(evidence, std::move(id));
  }

  auto console = TRY_WRAP(ops.consoleUserID(), "读取控制台用户 uid 失败");
  if (cred.uid != console) {
    return fail(
        Error::wrapBefore(ErrHelperRejectedCaller, fmt::format("对端 uid {} 不是控制台用户 {}", cred.uid, console)));
  }
  auto path = ops.processPathForPID(cred.pid);
  if (!path) {
    logf("[privhelper] 警告: 无法解析对端进程路径（pid {}）: {}；只允许只读版本查询", cred.pid, path.error().message());
    return id;
  }
  id.Path = *path;
  if (emergencygate::isManagedDarwinDesktopAppExecutable(id.Path)) {
    if (auto match = ops.executableIdentityMatches(cred.pid); match) {
      id.MutationAllowed = true;
    } else {
      logf("[privhelper] 警告: 对端应用身份与 helper 不匹配（pid {}）: {}；只允许只读版本查询", cred.pid,
           match.error().message());
    }
  } else {
    logf("[privhelper] 警告: 对端进程路径不属于受管桌面 App: {}；只允许只读版本查询", goQuote(id.Path));
  }
  return id;
}

Status requireSamePeer(const PeerIdentity& stored, const PeerIdentity& fresh) {
  if (stored.PID != fresh.PID || stored.UID != fresh.UID || stored.User != fresh.User ||
      stored.StartIdentity != fresh.StartIdentity || stored.ImageID != fresh.ImageID) {
    return fail(Error::make("helper peer process identity changed"));
  }
  return ok();
}

bool isManagedDaemonOrApp(std::string_view path) {
  std::string p = cleanPath(path);
  auto ends = [&](std::string_view suffix) {
    return p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), std::string::npos, suffix) == 0;
  };
  return ends(".app/Contents/MacOS/quillmered") || ends(".app/Contents/MacOS/quillmere") ||
         ends(".app/Contents/MacOS/Quillmere");
}

}  // namespace quillmere::privilegedhelper
