// A test double of the installed-trust branch of peer verification. This test program defines
// updatePeerEvidence and installedPeer itself, so the linker leaves out the helper's own
// definitions (installed_trust.cpp) and verifyPeerDarwin calls these. A test sets what they do.
#pragma once

#include <functional>

#include "privilegedhelper/peer.hpp"

namespace quillmere::testsupport {

struct InstalledTrustDouble {
  std::function<Result<privilegedhelper::PeerEvidence>(pid_t, const std::string&)> updatePeerEvidence;
  std::function<Result<privilegedhelper::PeerIdentity>(const privilegedhelper::PeerEvidence&,
                                                       privilegedhelper::PeerIdentity)>
      installedPeer;
};
// Empty members refuse, as the helper's placeholder does.
InstalledTrustDouble& installedTrustDouble();

}  // namespace quillmere::testsupport
