#include "privilegedhelper/server.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace quillmere::privilegedhelper {

namespace {
const int helperServerContextKey = 0;
const int helperConnectionContextKey = 0;
}  // namespace

void Connection::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Listener::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Signal::close() {
  std::vector<std::pair<uint64_t, std::function<void()>>> subs;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    subs.swap(subscribers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : subs) fn();
}

uint64_t Signal::subscribe(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = nextId_++;
  subscribers_.emplace_back(id, std::move(fn));
  return id;
}

void Signal::unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(subscribers_, [&](auto& p) { return p.first == id; });
}

bool Signal::isClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Signal::wait(const Context& ctx) {
  return waitCancellable(ctx, mu_, cv_, [this] { return closed_; });
}

helperServerLifetime::helperServerLifetime() : stop_(std::make_shared<Signal>()) {}

bool helperServerLifetime::retain(const ConnPtr& conn) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      connections_[conn] = false;
      std::lock_guard jl(joinMu_);
      ++joined_;
      return true;
    }
  }
  conn->close();
  return false;
}

void helperServerLifetime::release(const ConnPtr& conn) {
  {
    std::lock_guard lk(mu_);
    connections_.erase(conn);
  }
  {
    std::lock_guard jl(joinMu_);
    --joined_;
  }
  joinCv_.notify_all();
}

std::shared_ptr<Signal> helperServerLifetime::stopSignal() {
  std::lock_guard lk(mu_);
  return stop_;
}

bool helperServerLifetime::enter(const ConnPtr& conn) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  ++active_;
  if (conn) connections_[conn] = true;
  return true;
}

void helperServerLifetime::leave(const ConnPtr& conn) {
  std::lock_guard lk(mu_);
  --active_;
  if (conn) {
    if (auto it = connections_.find(conn); it != connections_.end()) it->second = false;
  }
  signalIdle();
}

bool helperServerLifetime::beginRequest() {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  ++requests_;
  return true;
}

void helperServerLifetime::endRequest() {
  std::lock_guard lk(mu_);
  --requests_;
  signalIdle();
}

void helperServerLifetime::signalIdle() {
  if (stopping_ && active_ == 0 && requests_ == 0 && idle_) {
    idle_->close();
    idle_.reset();
  }
}

void helperServerLifetime::closeConnections() {
  std::vector<ConnPtr> copy;
  {
    std::lock_guard lk(mu_);
    for (auto& [c, _] : connections_) copy.push_back(c);
  }
  for (auto& c : copy) c->close();
}

Status helperServerLifetime::quiesce(const Context& ctx) {
  std::shared_ptr<Signal> idle;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (!stop_->isClosed()) stop_->close();
    if (active_ == 0 && requests_ == 0) return ok();
    if (!idle_) idle_ = std::make_shared<Signal>();
    idle = idle_;
  }
  if (!idle->wait(ctx)) return fail(ctx->err());
  return ok();
}

void helperServerLifetime::resumeAdmission() {
  std::lock_guard lk(mu_);
  stopping_ = false;
  if (stop_->isClosed()) stop_ = std::make_shared<Signal>();
  if (idle_) {
    idle_->close();
    idle_.reset();
  }
}

void helperServerLifetime::waitJoined() {
  std::unique_lock jl(joinMu_);
  joinCv_.wait(jl, [&] { return joined_ == 0; });
}

bool helperServerLifetime::stopping() {
  std::lock_guard lk(mu_);
  return stopping_;
}
int helperServerLifetime::active() {
  std::lock_guard lk(mu_);
  return active_;
}
int helperServerLifetime::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}
size_t helperServerLifetime::connectionCount() {
  std::lock_guard lk(mu_);
  return connections_.size();
}
bool helperServerLifetime::connectionActive(const ConnPtr& conn) {
  std::lock_guard lk(mu_);
  auto it = connections_.find(conn);
  return it != connections_.end() && it->second;
}

std::pair<Context, std::shared_ptr<helperServerLifetime>> helperServerContext(const Context& ctx) {
  if (auto lt = lifetimeFromContext(ctx)) return {ctx, lt};
  auto lt = std::make_shared<helperServerLifetime>();
  return {withValue(ctx, &helperServerContextKey, lt), lt};
}

std::shared_ptr<helperServerLifetime> lifetimeFromContext(const Context& ctx) {
  if (const std::any* v = ctx->value(&helperServerContextKey)) {
    return std::any_cast<std::shared_ptr<helperServerLifetime>>(*v);
  }
  return nullptr;
}

ConnPtr connectionFromContext(const Context& ctx) {
  if (const std::any* v = ctx->value(&helperConnectionContextKey)) return std::any_cast<ConnPtr>(*v);
  return nullptr;
}

Context withConnection(const Context& ctx, const ConnPtr& conn) {
  return withValue(ctx, &helperConnectionContextKey, conn);
}

Status spawnConnectionTask(std::function<void()> task) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(Error::fromErrno("pthread_attr_init", rc));
  ScopeGuard destroyAttr([&] { ::pthread_attr_destroy(&attr); });
  if (int rc = ::pthread_attr_setstacksize(&attr, kConnectionStackBytes); rc != 0)
    return fail(Error::fromErrno("pthread_attr_setstacksize", rc));
  if (int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
    return fail(Error::fromErrno("pthread_attr_setdetachstate", rc));
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  pthread_t thread;
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      owned.get());
  if (rc != 0) return fail(Error::fromErrno("pthread_create", rc));
  (void)owned.release();  // the thread owns it now
  return ok();
}

namespace {
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
}  // namespace

Status Serve(const Context& parent, Listener& listener, PeerVerifier verifier, Handler& handler,
             const SpawnFunc& spawn) {
  auto [ctx, lifetime] = helperServerContext(parent);
  // The watcher closes the listener when the server context ends.
  auto [watchCtx, stopWatch] = withCancel(ctx);
  std::thread watcher([&listener, ctx = ctx, watchCtx = watchCtx] {
    while (!watchCtx->waitFor(std::chrono::hours(24))) {
    }
    if (ctx->done()) listener.close();
  });
  ScopeGuard stopWatcher([&, stopWatch = stopWatch] {
    stopWatch();
    watcher.join();
  });
  // Accept failures (the descriptor limit, above all) are retried after a pause that doubles from
  // 5 ms to 1 s and resets on success; a streak of failures is logged once. A connection whose task
  // cannot be started is closed; a streak of those is logged once too.
  std::chrono::milliseconds backoff{0};
  bool spawnFailing = false;
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (ctx->done() || listener.closed() || err == EINVAL || err == EBADF) break;
      if (err == EINTR) continue;
      if (backoff.count() == 0) {
        logf("[privhelper] accept 失败: {}", Error::fromErrno("accept", err).message());
        backoff = kAcceptBackoffFirst;
      } else {
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
      }
      if (ctx->waitFor(backoff)) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Connection>(UniqueFd(fd));
    if (!lifetime->retain(conn)) continue;
    auto task = [ctx = ctx, conn, lifetime = lifetime, &verifier, &handler] {
      serveConn(withConnection(ctx, conn), conn, verifier, handler);
      // The digests keep per-thread library state; it is freed before the task counts as ended,
      // so that nothing of it outlives a server that has waited for its tasks.
      OPENSSL_thread_stop();
      lifetime->release(conn);
    };
    auto started = spawn ? spawn(std::move(task)) : spawnConnectionTask(std::move(task));
    if (!started) {
      if (!spawnFailing) logf("[privhelper] 无法为连接启动任务，已关闭该连接: {}", started.error().message());
      spawnFailing = true;
      conn->close();
      lifetime->release(conn);
      continue;
    }
    spawnFailing = false;
  }
  lifetime->closeConnections();
  lifetime->waitJoined();
  return ok();
}

void serveConn(const Context& ctx, const ConnPtr& conn, const PeerVerifier& verifier, Handler& handler) {
  ScopeGuard closeOnExit([&] { conn->close(); });
  auto identity = verifier(*conn);
  if (!identity) {
    logf("[privhelper] peer verification failed: {}", identity.error().message());
    (void)WriteMessage(conn->fd(), 0, "hello", StatusDenied, {}, "调用方凭据校验失败");
    return;
  }
  PeerIdentity id = std::move(*identity);
  BufferedReader reader(conn->fd());
  if (!serveHandshake(*conn, reader, id)) return;
  auto lifetime = lifetimeFromContext(ctx);
  for (;;) {
    auto msg = ReadMessage(reader);
    if (!msg) return;
    if (lifetime && !lifetime->beginRequest()) return;
    if (respondServerRequest(ctx, conn, verifier, handler, id, *msg)) return;
  }
}

bool respondServerRequest(const Context& ctx, const ConnPtr& conn, const PeerVerifier& verifier, Handler& handler,
                          PeerIdentity& identity, const Message& request) {
  auto lifetime = lifetimeFromContext(ctx);
  ScopeGuard endRequest([&] {
    if (lifetime) lifetime->endRequest();
  });
  auto [reply, closeConnection] = dispatchMessage(ctx, *conn, verifier, handler, identity, request);
  reply.ID = request.ID;
  if (reply.Op.empty()) reply.Op = request.Op;
  auto written = WriteMessage(conn->fd(), reply.ID, reply.Op, reply.Status, reply.Payload, reply.Error);
  return closeConnection || !written;
}

}  // namespace quillmere::privilegedhelper
