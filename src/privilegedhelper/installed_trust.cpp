// The installed-trust branch of peer verification. Until the judging of callers against an
// installed policy or role store is built into this helper, every caller that reaches this branch
// is refused.
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

namespace {
Error notBuilt() {
  return Error::make("helper installed trust is not supported by this build");
}
}  // namespace

Result<PeerEvidence> updatePeerEvidence(pid_t, const std::string&) {
  return fail(notBuilt());
}

Result<PeerIdentity> installedPeer(const PeerEvidence&, PeerIdentity) {
  return fail(notBuilt());
}

Status verifyRunningProtectedImage(const std::string&, const helperupdate::Authorization&) {
  return fail(notBuilt());
}

}  // namespace quillmere::privilegedhelper
