// The update operations on the socket. Until the update service is built into this helper, each
// of them is answered "unsupported".
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

Message handleUpdate(const Context&, const Message& request, const PeerIdentity&) {
  return unsupportedReply(request.Op);
}

}  // namespace quillmere::privilegedhelper
