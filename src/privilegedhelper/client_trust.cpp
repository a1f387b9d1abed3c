// The client-trust hand-over. Until it is built into this helper, it is answered "unsupported".
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

Message handleClientTrustUpdate(const Context&, const PeerIdentity&, const Message& request) {
  return unsupportedReply(request.Op);
}

}  // namespace quillmere::privilegedhelper
