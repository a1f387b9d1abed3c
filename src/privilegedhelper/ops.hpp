// Handshake, version, request dispatch and mutation admission, and the platform handler. Which file
// owns what:
//   handshake.cpp     hello, the version record, the capability and image tests
//   mutation.cpp      the mutation slot and its guard, the package's process-wide objects
//   dispatch.cpp      the operation table and dispatchMessage
//   handler.cpp       darwinHandler and the reply helpers
//   update_protocol.cpp, client_trust.cpp, nfs_apply.cpp, access_probe.cpp, update_maintenance.cpp
//                     the operations that dispatch routes to (nfs_reconcile.cpp and
//                     nfs_supervisor.cpp serve nfs_apply)
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::privilegedhelper {

inline constexpr const char* kStableHelperExecutablePath =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";

struct HelloPayload {
  std::string AppVersion;
  int64_t ProtocolVersion = 0;
  template <class V>
  void jsonFields(V& v) {
    v("app_version", AppVersion);
    v("protocol_version", ProtocolVersion);
  }
  Status Validate() const;
};

struct VersionPayload {
  int64_t ProtocolVersion = 0;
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

// A capacity-one slot: holding it means that one state-changing request is running.
class MutationSlot {
 public:
  // Waits until the slot is free, the context ends or `stop` closes.
  enum class Outcome { Taken, ContextDone, Stopped };
  Outcome take(const Context& ctx, const std::shared_ptr<Signal>& stop);
  void release();
  bool held();
  // Requests waiting in take() now, and a wait until at least `n` are (false when ctx ends first).
  size_t waiters();
  bool awaitWaiters(size_t n, const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t waiters_ = 0;
};
MutationSlot& mutationSlot();

extern const Error ErrHelperStopping;  // "system helper is stopping"

// Holds the mutation slot and the connection's place among the active work; both are given back
// when the guard is destroyed.
class [[nodiscard]] MutationGuard {
 public:
  MutationGuard(MutationGuard&& o) noexcept;
  MutationGuard& operator=(MutationGuard&&) = delete;
  ~MutationGuard();

 private:
  friend Result<MutationGuard> acquireMutation(const Context& ctx);
  MutationGuard(MutationSlot* slot, std::shared_ptr<helperServerLifetime> lifetime, ConnPtr conn)
      : slot_(slot), lifetime_(std::move(lifetime)), conn_(std::move(conn)) {}

  MutationSlot* slot_;
  std::shared_ptr<helperServerLifetime> lifetime_;
  ConnPtr conn_;
};
// Takes the slot for the connection in `ctx` (the lifetime steps are skipped outside a server).
// Fails with the context's error when it ends while waiting, else with ErrHelperStopping.
Result<MutationGuard> acquireMutation(const Context& ctx);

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
Message handleUpdate(const Context& ctx, const Message& request, const PeerIdentity& identity);
bool updateMaintenanceActive();
Message handleClientTrustUpdate(const Context& ctx, const PeerIdentity& identity, const Message& request);
Message nfsApply(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity, const Message& request);
Message nfsAccessProbe(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity,
                       const Message& request);

Message unsupportedReply(const std::string& op);
Message errorReply(const char* status, std::string text);

// The operation table: every name that dispatch knows, the capability that admits it, and where it
// goes. isKnownOp, helperPeerCapability, dispatchMessage and darwinHandler::Handle all read it.
enum class Route {
  Handshake,    // "hello": refused once the handshake is done
  Version,      // the handler, without re-verification, admission or the slot
  Update,       // handleUpdate
  ClientTrust,  // handleClientTrustUpdate
  Platform,     // admission by capability or console permission, the slot, the update check, the handler
};
using PlatformOperation = Message (*)(const Context&, darwinHandler&, const PeerIdentity&, const Message&);
struct OpEntry {
  std::string_view name;
  std::string_view capability;  // empty: none
  Route route;
  PlatformOperation run = nullptr;  // what darwinHandler::Handle does; none: "unsupported"
};
std::span<const OpEntry> operationTable();
const OpEntry* findOp(std::string_view op);

bool isKnownOp(const std::string& op);
// The capability that admits an operation, or empty when it has none.
std::string helperPeerCapability(const std::string& op);

}  // namespace quillmere::privilegedhelper
