#include "installed_trust_double.hpp"

namespace quillmere::testsupport {

InstalledTrustDouble& installedTrustDouble() {
  static InstalledTrustDouble d;
  return d;
}

}  // namespace quillmere::testsupport

namespace quillmere::privilegedhelper {

Result<PeerEvidence> updatePeerEvidence(pid_t pid, const std::string& user) {
  auto& d = testsupport::installedTrustDouble();
  if (!d.updatePeerEvidence) return fail(Error::make("installed trust double: no evidence"));
  return d.updatePeerEvidence(pid, user);
}

Result<PeerIdentity> installedPeer(const PeerEvidence& evidence, PeerIdentity identity) {
  auto& d = testsupport::installedTrustDouble();
  if (!d.installedPeer) return fail(Error::make("installed trust double: no judgement"));
  return d.installedPeer(evidence, std::move(identity));
}

}  // namespace quillmere::privilegedhelper
