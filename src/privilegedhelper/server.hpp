// The connection server: one task per connection, the fixed life of a connection (verify,
// handshake, sequential requests), and the lifetime record that knows every open connection and
// the work in flight so that the server can stop cleanly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "privilegedhelper/peer.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::privilegedhelper {

// An accepted stream connection. close() may be called from any thread: it shuts the socket down
// so that a pending read in the connection's task fails; the descriptor itself is released when
// the last owner lets go.
class Connection {
 public:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void close();
  bool closed() const { return closed_.load(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};
using ConnPtr = std::shared_ptr<Connection>;

class Listener {
 public:
  explicit Listener(UniqueFd fd) : fd_(std::move(fd)) {}
  Listener(Listener&& o) noexcept : fd_(std::move(o.fd_)), closed_(o.closed_.load()) {}
  int fd() const { return fd_.get(); }
  // Makes a pending accept fail; accept then reports the listener closed.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Message Handle(const Context& ctx, const PeerIdentity& identity, const Message& request) = 0;
};

// A signal: a queue that carries no data and is only ever closed.
class Signal {
 public:
  void close();
  bool isClosed() const;
  // Waits until closed or the context ends; true when closed.
  bool wait(const Context& ctx);
  // Runs fn when the signal closes (at once if it is closed); returns an id for unsubscribe.
  uint64_t subscribe(std::function<void()> fn);
  void unsubscribe(uint64_t id);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> subscribers_;
};

class helperServerLifetime {
 public:
  helperServerLifetime();
  bool retain(const ConnPtr& conn);
  void release(const ConnPtr& conn);
  std::shared_ptr<Signal> stopSignal();
  bool enter(const ConnPtr& conn);
  void leave(const ConnPtr& conn);
  bool beginRequest();
  void endRequest();
  void closeConnections();
  // Closes admission, tells waiters for the mutation slot to give up, and waits until every
  // admitted request and state-changing operation has finished (or the context ends).
  Status quiesce(const Context& ctx);
  // Reopens admission after a quiesce.
  void resumeAdmission();
  // Waits until every connection task has ended.
  void waitJoined();

  // Observers for tests and diagnostics.
  bool stopping();
  int active();
  int requests();
  size_t connectionCount();
  bool connectionActive(const ConnPtr& conn);

 private:
  void signalIdle();  // with mu_ held

  std::mutex mu_;
  bool stopping_ = false;
  std::shared_ptr<Signal> stop_;
  std::shared_ptr<Signal> idle_;
  int active_ = 0;
  int requests_ = 0;
  std::map<ConnPtr, bool> connections_;

  std::mutex joinMu_;
  std::condition_variable joinCv_;
  int joined_ = 0;
};

// The lifetime carried by a context, created when missing.
std::pair<Context, std::shared_ptr<helperServerLifetime>> helperServerContext(const Context& ctx);
std::shared_ptr<helperServerLifetime> lifetimeFromContext(const Context& ctx);
ConnPtr connectionFromContext(const Context& ctx);
Context withConnection(const Context& ctx, const ConnPtr& conn);

// Stack of a connection task. Every decoder on the request path is iterative or bounded in depth,
// so a small stack serves; sanitizer builds get room for their larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnectionStackBytes = 4 << 20;
#else
inline constexpr size_t kConnectionStackBytes = 256 << 10;
#endif

// Starts a detached task; an error means it did not start and `task` was not run.
using SpawnFunc = std::function<Status(std::function<void()> task)>;
// The default: a detached thread with a kConnectionStackBytes stack.
Status spawnConnectionTask(std::function<void()> task);

// Serves until the context ends or the listener closes. `spawn` starts each connection's task
// (spawnConnectionTask when empty).
Status Serve(const Context& ctx, Listener& listener, PeerVerifier verifier, Handler& handler,
             const SpawnFunc& spawn = {});
void serveConn(const Context& ctx, const ConnPtr& conn, const PeerVerifier& verifier, Handler& handler);
// Answers one request; returns true when the connection must end.
bool respondServerRequest(const Context& ctx, const ConnPtr& conn, const PeerVerifier& verifier, Handler& handler,
                          PeerIdentity& identity, const Message& request);

// The handshake (handshake.cpp) and the dispatcher (dispatch.cpp).
bool serveHandshake(Connection& conn, BufferedReader& reader, const PeerIdentity& identity);
// The reply to one request and whether the connection ends after it is written.
struct DispatchResult {
  Message reply;
  bool closeConnection = false;
};
DispatchResult dispatchMessage(const Context& ctx, Connection& conn, const PeerVerifier& verifier, Handler& handler,
                               PeerIdentity& identity, const Message& request);

}  // namespace quillmere::privilegedhelper
