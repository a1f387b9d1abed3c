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

// Presence of a trust file: only "does not exist" counts as absent; any other failure to look
// (a file where the directory should be, a link loop, an unreadable directory) counts as present,
// so that the installed-trust branch, which refuses what it cannot judge, decides.
bool trustFilePresent(const std::string& root, const char* name);

// The installed-trust branch (installed_trust.cpp): gathers the evidence of a process and judges
// the caller against the installed policy or role store.
Result<PeerEvidence> updatePeerEvidence(pid_t pid, const std::string& user);
Result<PeerIdentity> installedPeer(const PeerEvidence& evidence, PeerIdentity identity);
// The running executable at `path` is byte-identical to the authorized release.
Status verifyRunningProtectedImage(const std::string& path, const helperupdate::Authorization& authorization);

}  // namespace quillmere::privilegedhelper
