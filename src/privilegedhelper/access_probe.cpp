// The NFS access probe. Until it is built into this helper, it is answered "unsupported".
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

Message nfsAccessProbe(const Context&, darwinHandler&, const PeerIdentity&, const Message& request) {
  return unsupportedReply(request.Op);
}

}  // namespace quillmere::privilegedhelper
