// Operations whose own units are not part of this build yet: each is routed exactly as dispatch
// requires and answers that this helper does not serve it.
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

std::pair<Message, bool> handleUpdate(const Context&, const Message& request, const PeerIdentity&) {
  if (request.Op == "helper_update_prepare" || request.Op == "helper_update_status" ||
      request.Op == "helper_update_health") {
    return {unsupportedReply(request.Op), true};
  }
  return {Message{}, false};
}

Message handleClientTrustUpdate(const Context&, const PeerIdentity&, const Message& request) {
  return unsupportedReply(request.Op);
}

}  // namespace quillmere::privilegedhelper
