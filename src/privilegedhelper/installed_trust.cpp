// The installed-trust branch of peer verification: the two entry points that verifyPeerDarwin
// calls once an installed policy or role store exists. The judging itself is installed_peer.cpp.
#include "privilegedhelper/installed_peer.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

Result<PeerEvidence> updatePeerEvidence(pid_t pid, const std::string& user) {
  return collectPeerEvidence(pid, user);
}

Result<PeerIdentity> installedPeer(const PeerEvidence& evidence, PeerIdentity identity) {
  return TRY(authorizeInstalledPeer(evidence, std::move(identity))).identity;
}

}  // namespace quillmere::privilegedhelper
