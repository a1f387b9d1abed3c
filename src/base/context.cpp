#include "base/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace quillmere {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

void CancelFunc::operator()() const {
  if (auto c = ctx_.lock()) c->cancel(ErrCanceled);
}

ContextState::~ContextState() {
  if (auto p = parentWeak_.lock(); p && parentCallback_) p->removeCallback(parentCallback_);
  if (efd_ >= 0) ::close(efd_);
}

Error ContextState::err() {
  std::unique_lock lk(mu_);
  if (!err_ && deadline_ && Clock::now() >= *deadline_) {
    lk.unlock();
    cancel(ErrDeadlineExceeded);
    lk.lock();
  }
  return err_;
}

void ContextState::cancel(const Error& why) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why;
    if (efd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
    }
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool ContextState::waitUntil(Clock::time_point until) {
  std::unique_lock lk(mu_);
  auto limit = until;
  if (deadline_) limit = std::min(limit, *deadline_);
  cv_.wait_until(lk, limit, [&] { return static_cast<bool>(err_); });
  lk.unlock();
  return done();
}

int ContextState::pollTimeoutMs(int cap) {
  if (!deadline_) return cap;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap >= 0 && left > cap) left = cap;
  return static_cast<int>(left);
}

int ContextState::cancelFd() {
  std::lock_guard lk(mu_);
  if (efd_ < 0) {
    efd_ = ::eventfd(err_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return efd_;
}

const std::any* ContextState::value(const void* key) const {
  for (const ContextState* c = this; c; c = c->parent_.get()) {
    if (c->key_ == key) return &c->value_;
  }
  return nullptr;
}

uint64_t ContextState::onCancel(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (err_) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = nextId_++;
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void ContextState::removeCallback(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(callbacks_, [&](auto& p) { return p.first == id; });
}

Context ContextState::makeChild(const Context& parent, bool linkCancel) {
  Context c(new ContextState());
  c->parent_ = parent;
  if (parent && linkCancel) {
    c->deadline_ = parent->deadline_;
    std::weak_ptr<ContextState> weak = c;
    c->parentWeak_ = parent;
    c->parentCallback_ = parent->onCancel([weak, p = std::weak_ptr<ContextState>(parent)] {
      auto child = weak.lock();
      auto par = p.lock();
      if (child && par) child->cancel(par->err());
    });
  }
  return c;
}

Context background() {
  static Context bg(new ContextState());
  return bg;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto c = ContextState::makeChild(parent, true);
  return {c, CancelFunc(c)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point d) {
  auto c = ContextState::makeChild(parent, true);
  if (!c->deadline_ || d < *c->deadline_) c->deadline_ = d;
  return {c, CancelFunc(c)};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

Context withValue(const Context& parent, const void* key, std::any value) {
  auto c = ContextState::makeChild(parent, true);
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

Context withoutCancel(const Context& parent) {
  return ContextState::makeChild(parent, false);
}

bool waitCancellable(const Context& ctx, std::mutex& mu, std::condition_variable& cv,
                     const std::function<bool()>& ready) {
  // The wake-up can still run on the cancelling thread after this wait has returned (cancel() runs
  // callbacks outside its lock); it reaches `mu` and `cv` only while `armed` holds.
  struct Wake {
    std::mutex m;
    bool armed = true;
    bool cancelled = false;  // guarded by the caller's `mu`
    std::mutex* mu;
    std::condition_variable* cv;
  };
  auto wake = std::make_shared<Wake>();
  wake->mu = &mu;
  wake->cv = &cv;
  uint64_t id = ctx->onCancel([wake] {
    std::lock_guard g(wake->m);
    if (!wake->armed) return;
    {
      std::lock_guard lk(*wake->mu);
      wake->cancelled = true;
    }
    wake->cv->notify_all();
  });
  auto deadline = ctx->deadline();
  bool got = false;
  {
    std::unique_lock lk(mu);
    for (;;) {
      if (ready()) {
        got = true;
        break;
      }
      if (wake->cancelled || (deadline && Clock::now() >= *deadline)) break;
      if (deadline) {
        cv.wait_until(lk, *deadline);
      } else {
        cv.wait(lk);
      }
    }
  }
  {
    std::lock_guard g(wake->m);
    wake->armed = false;
  }
  ctx->removeCallback(id);
  if (!got) (void)ctx->err();  // settles a passed deadline into the context's error
  return got;
}

}  // namespace quillmere
