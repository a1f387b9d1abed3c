// Handshake, version, request dispatch and mutation admission, and the platform handler.
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::privilegedhelper {

inline constexpr const char* kStableHelperExecutablePath =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";

struct HelloPayload {
  std::string AppVersion;
  int ProtocolVersion = 0;
  template <class V>
  void jsonFields(V& v) {
    v("app_version", AppVersion);
    v("protocol_version", ProtocolVersion);
  }
  Status Validate() const;
};

struct VersionPayload {
  int ProtocolVersion = 0;
  std::string AppVersion;
  std::string Platform;
  std::string NFSConfigDigest;
  std::vector<std::string> Capabilities;
  std::string HelperImageID;
  std::optional<bool> CallerAuthorized;
  template <class V>
  void jsonFields(V& v) {
    v("protocol_version", ProtocolVersion);
    v("app_version", AppVersion);
    v("platform", Platform);
    v("nfs_config_digest", NFSConfigDigest, json::OmitEmpty);
    v("capabilities", Capabilities, json::OmitEmpty);
    v("helper_image_id", HelperImageID, json::OmitEmpty);
    v("caller_authorized", CallerAuthorized, json::OmitEmpty);
  }
};

VersionPayload buildVersionPayload(const PeerIdentity& identity);
std::vector<std::string> advertisedHelperCapabilities();
bool stableHelperInstallCapable();
// Whether two executable paths name the same file after resolving links and cleaning.
bool sameExecutablePath(const std::string& running, const std::string& stable);
std::string currentHelperImageID();

// The process-wide objects created before main: the client-image pattern and the mutation slot.
const std::regex& clientImagePattern();

class MutationSlot {
 public:
  // Waits until the slot is free, the context ends or `stop` closes.
  enum class Outcome { Taken, ContextDone, Stopped };
  Outcome take(const Context& ctx, const std::shared_ptr<Signal>& stop);
  void release();
  bool held();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
MutationSlot& mutationSlot();

extern const Error ErrHelperStopping;  // "system helper is stopping"

// A release operation to call exactly once when the state-changing work is done.
using ReleaseFunc = std::function<void()>;
Result<ReleaseFunc> acquireMutation(const Context& ctx);

// What the shell runner returns: the script's standard output, and an error when it failed.
struct ShellOutput {
  std::string out;
  Error err;
};
using RunShFunc = std::function<ShellOutput(const Context&, const std::string&)>;

class darwinHandler : public Handler {
 public:
  explicit darwinHandler(RunShFunc runSh) : runSh(std::move(runSh)) {}
  Message Handle(const Context& ctx, const PeerIdentity& identity, const Message& request) override;
  Message version(const PeerIdentity& identity, const Message& request);

  RunShFunc runSh;
};
std::unique_ptr<darwinHandler> newDarwinHandler(RunShFunc runSh);

// Operations whose work lives in other units; each returns the reply for its request.
std::pair<Message, bool> handleUpdate(const Context& ctx, const Message& request, const PeerIdentity& identity);
bool updateMaintenanceActive();
Message handleClientTrustUpdate(const Context& ctx, const PeerIdentity& identity, const Message& request);
Message nfsApply(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity, const Message& request);
Message nfsAccessProbe(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity,
                       const Message& request);

Message unsupportedReply(const std::string& op);
Message errorReply(const char* status, std::string text);

bool isKnownOp(const std::string& op);
// The capability that admits an operation, or empty when it has none.
std::string helperPeerCapability(const std::string& op);

}  // namespace quillmere::privilegedhelper
