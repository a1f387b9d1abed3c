// The mutation slot, through which every state-changing request passes one at a time, and the
// package's other process-wide object, the client-image pattern.
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

const Error ErrHelperStopping = Error::sentinel("system helper is stopping");

namespace {
// Created before main, as the package's process-wide objects are.
const std::regex gClientImagePattern("^[0-9a-f]{40}$");
MutationSlot gMutationSlot;
}  // namespace

const std::regex& clientImagePattern() {
  return gClientImagePattern;
}
MutationSlot& mutationSlot() {
  return gMutationSlot;
}

MutationSlot::Outcome MutationSlot::take(const Context& ctx, const std::shared_ptr<Signal>& stop) {
  // One wait for both ways of giving up: closing `stop` cancels a child of the request's context.
  auto [waitCtx, cancelWait] = withCancel(ctx);
  uint64_t stopSub = stop ? stop->subscribe([cancelWait] { cancelWait(); }) : 0;
  ScopeGuard unsubscribe([&, cancelWait = cancelWait] {
    if (stop) stop->unsubscribe(stopSub);
    cancelWait();
  });
  {
    std::lock_guard lk(mu_);
    ++waiters_;
  }
  cv_.notify_all();
  bool taken = waitCancellable(waitCtx, mu_, cv_, [this] {
    if (held_) return false;
    held_ = true;
    return true;
  });
  {
    std::lock_guard lk(mu_);
    --waiters_;
  }
  if (taken) return Outcome::Taken;
  return ctx->done() ? Outcome::ContextDone : Outcome::Stopped;
}

void MutationSlot::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool MutationSlot::held() {
  std::lock_guard lk(mu_);
  return held_;
}

size_t MutationSlot::waiters() {
  std::lock_guard lk(mu_);
  return waiters_;
}

bool MutationSlot::awaitWaiters(size_t n, const Context& ctx) {
  return waitCancellable(ctx, mu_, cv_, [this, n] { return waiters_ >= n; });
}

MutationGuard::MutationGuard(MutationGuard&& o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)), lifetime_(std::move(o.lifetime_)), conn_(std::move(o.conn_)) {}

MutationGuard::~MutationGuard() {
  if (!slot_) return;
  if (lifetime_) lifetime_->leave(conn_);
  slot_->release();
}

Result<MutationGuard> acquireMutation(const Context& ctx) {
  auto lifetime = lifetimeFromContext(ctx);
  auto conn = connectionFromContext(ctx);
  std::shared_ptr<Signal> stop = lifetime ? lifetime->stopSignal() : nullptr;
  auto& slot = mutationSlot();
  switch (slot.take(ctx, stop)) {
    case MutationSlot::Outcome::ContextDone:
      return fail(ctx->err());
    case MutationSlot::Outcome::Stopped:
      return fail(ErrHelperStopping);
    case MutationSlot::Outcome::Taken:
      break;
  }
  if ((stop && stop->isClosed()) || (lifetime && !lifetime->enter(conn))) {
    slot.release();
    return fail(ErrHelperStopping);
  }
  return MutationGuard(&slot, std::move(lifetime), std::move(conn));
}

}  // namespace quillmere::privilegedhelper
