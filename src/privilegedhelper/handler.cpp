// The platform handler: carries out what the operation table gives it and answers "unsupported"
// to the rest.
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

Message unsupportedReply(const std::string& op) {
  return errorReply(StatusUnsupported, "不支持的操作: " + op);
}

Message errorReply(const char* status, std::string text) {
  Message m;
  m.Status = status;
  m.Error = std::move(text);
  return m;
}

Message darwinHandler::version(const PeerIdentity& identity, const Message&) {
  Message m;
  m.Status = StatusOK;
  m.Payload.bytes = json::encode(buildVersionPayload(identity));
  return m;
}

Message darwinHandler::Handle(const Context& ctx, const PeerIdentity& identity, const Message& request) {
  const OpEntry* op = findOp(request.Op);
  if (!op || !op->run) return unsupportedReply(request.Op);
  return op->run(ctx, *this, identity, request);
}

std::unique_ptr<darwinHandler> newDarwinHandler(RunShFunc runSh) {
  return std::make_unique<darwinHandler>(std::move(runSh));
}

}  // namespace quillmere::privilegedhelper
