// Cancellation contexts: cancel, deadline, parent chain, values, interruptible waits, and a
// detached child that keeps its parent's values but not its cancellation.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace quillmere {

using Clock = std::chrono::steady_clock;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class ContextState;
using Context = std::shared_ptr<ContextState>;

// Cancels its context when called (idempotent) or when destroyed if `cancelOnDestroy`.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::weak_ptr<ContextState> c) : ctx_(std::move(c)) {}
  void operator()() const;

 private:
  std::weak_ptr<ContextState> ctx_;
};

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ~ContextState();
  // The error once done (cancelled or past the deadline); no error while live.
  Error err();
  bool done() { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Waits until done or until `until`; returns true when the context is done.
  bool waitUntil(Clock::time_point until);
  bool waitFor(Clock::duration d) { return waitUntil(Clock::now() + d); }
  // Milliseconds until the deadline for poll(), -1 when there is none, at most `cap` when cap >= 0.
  int pollTimeoutMs(int cap = -1);
  // A descriptor that becomes readable when the context is cancelled (not at the deadline; use
  // pollTimeoutMs for that). Owned by the context.
  int cancelFd();
  // Looks up a value by key through the parent chain.
  const std::any* value(const void* key) const;

  // Runs `fn` once when the context is cancelled (at once if it already is); returns an id for
  // removeCallback. Deadlines do not run callbacks; waiters see them through err().
  uint64_t onCancel(std::function<void()> fn);
  void removeCallback(uint64_t id);

  friend Context background();
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point d);
  friend Context withValue(const Context& parent, const void* key, std::any value);
  friend Context withoutCancel(const Context& parent);
  friend class CancelFunc;

 private:
  ContextState() = default;
  void cancel(const Error& why);
  static Context makeChild(const Context& parent, bool linkCancel);

  Context parent_;  // for values and (when linked) cancellation
  std::optional<Clock::time_point> deadline_;
  const void* key_ = nullptr;
  std::any value_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  int efd_ = -1;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t parentCallback_ = 0;
  std::weak_ptr<ContextState> parentWeak_;
};

Context background();
std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point d);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d);
Context withValue(const Context& parent, const void* key, std::any value);
// Keeps the parent's values, ignores its cancellation and deadline.
Context withoutCancel(const Context& parent);

// Waits on `cv` until `ready()` holds or the context ends (cancelled or past its deadline); returns
// whether ready() held. `ready` runs with `mu` locked and may claim what it finds (take a slot).
// Whoever changes what `ready` looks at does so under `mu` and then notifies `cv`. The context is
// never asked for its error while `mu` is held: an expired deadline cancels it right there and
// would run this wait's own wake-up on this thread.
bool waitCancellable(const Context& ctx, std::mutex& mu, std::condition_variable& cv,
                     const std::function<bool()>& ready);

// Cancels on scope exit.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() { f_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace quillmere
