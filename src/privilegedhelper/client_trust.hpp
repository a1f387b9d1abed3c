// The client-trust hand-over: a trusted desktop app names the image identifiers of its new app and
// daemon executables, and the helper moves that user's grants to them, keeping the former grants
// as the user's previous ones so that the change can be confirmed or reverted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::privilegedhelper {

struct clientTrustUpdate {
  std::string HelperImageID;
  std::string AppImageID;
  std::string DaemonImageID;
  template <class V>
  void jsonFields(V& v) {
    v("helper_image_id", HelperImageID);
    v("app_image_id", AppImageID);
    v("daemon_image_id", DaemonImageID);
  }
};

Message handleClientTrustUpdate(const Context& ctx, const PeerIdentity& identity, const Message& request);

Status validateClientTrustUpdate(const std::string& helperImageID, const std::string& appImageID,
                                 const std::string& daemonImageID, const std::string& ownImageID,
                                 const PeerIdentity& identity);
// The user's next grants, or nothing when the store already holds what the caller asks for.
Result<std::optional<std::vector<ClientRole>>> nextClientTrust(const localRoleTrust& stored,
                                                               const clientTrustUpdate& request,
                                                               const std::string& ownImageID,
                                                               const PeerIdentity& identity);
// Whether one of the grants lets the image hand its user's trust over.
bool clientTrustAuthority(const std::vector<ClientRole>& grants, const std::string& imageID);

}  // namespace quillmere::privilegedhelper
