// Who is calling: the caller's identity read from the kernel when it connects and before every
// request but "version".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "helperupdate/authorization.hpp"

namespace quillmere::privilegedhelper {

class Connection;

struct PeerIdentity {
  std::string User;
  std::string StartIdentity;
  std::string ImageID;
  std::string Role;
  std::vector<std::string> Capabilities;
  bool UpdateManager = false;
  uint32_t UID = 0;
  uint32_t GID = 0;
  int32_t PID = 0;
  std::string Path;
  bool MutationAllowed = false;
};

// What the kernel tells about a connecting process when installed trust exists.
using PeerEvidence = helperupdate::PeerEvidence;

using PeerVerifier = std::function<Result<PeerIdentity>(Connection&)>;

extern const Error ErrHelperRejectedCaller;  // "特权辅助组件拒绝调用方"

Result<PeerIdentity> verifyPeerDarwin(Connection& conn);
Status requireSamePeer(const PeerIdentity& stored, const PeerIdentity& fresh);
bool isManagedDaemonOrApp(std::string_view path);

// Presence of installed trust, through the installed update root.
bool hasInstalledUpdatePolicy();
bool hasLocalRoleTrust();

// The installed-trust branch: gathers the evidence and judges the caller against the installed
// policy or role store. The installed-trust code replaces these hooks when it is linked in.
struct InstalledTrustHooks {
  std::function<Result<PeerEvidence>(pid_t pid, const std::string& user)> updatePeerEvidence;
  std::function<Result<PeerIdentity>(const PeerEvidence&, PeerIdentity)> installedPeer;
};
InstalledTrustHooks& installedTrustHooks();

}  // namespace quillmere::privilegedhelper
