// Errors as values: a text, an optional wrapped cause, an optional errno, or a join of several
// errors. Sentinels are compared by identity through wraps and joins.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

class Error {
 public:
  Error() = default;  // no error; operator bool is false

  // A plain error with a text.
  static Error make(std::string text);
  // An error with an errno, printed as "text: strerror".
  static Error fromErrno(std::string text, int err);
  // "text: cause"; is() sees through to the cause.
  static Error wrap(std::string text, Error cause);
  // "cause: text", as a format that begins with %w prints; is() sees through to the cause.
  static Error wrapBefore(Error cause, std::string text);
  // Texts joined by line feeds; empty members are skipped. A join of nothing is no error.
  static Error join(std::vector<Error> errors);
  // A sentinel is a plain error that callers compare with is().
  static Error sentinel(std::string text) { return make(std::move(text)); }

  explicit operator bool() const { return node_ != nullptr; }
  std::string message() const;
  // The errno of this error or of the first cause that carries one; 0 when none.
  int errnum() const;
  // True when this error is `target` or wraps or joins it.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    int errnum = 0;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;
    bool isJoin = false;
    bool causeFirst = false;
  };
  std::shared_ptr<const Node> node_;
  static std::string render(const Node& n);
  static bool contains(const Node* n, const Node* target);
  static int findErrno(const Node* n);
};

// A value or an error. [[nodiscard]], so a dropped error is a compiler warning (an error under
// QM_WERROR); pass errors up with TRY and discard deliberately with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) : Base(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error::make(std::move(text)));
}
inline Status ok() {
  return {};
}

// Build an error with {fmt} formatting: errorf("监听失败: {}", cause.message()).
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// Passes the error of a Result or Status up to the caller, or yields its value:
//   auto fd = TRY(openFile(path, O_RDONLY));   TRY(writeAll(fd.get(), data));
// A g++ statement expression; usable only in functions that return a Result or Status.
#define TRY(expr)                                                     \
  ({                                                                  \
    auto&& qmTryResult_ = (expr);                                     \
    if (!qmTryResult_) [[unlikely]]                                   \
      return ::std::unexpected<::quillmere::Error>(                   \
          ::std::move(qmTryResult_).error());                         \
    ::std::move(qmTryResult_).value();                                \
  })

// Like TRY, but wraps the error first: TRY_WRAP(f(), "写入失败") passes "写入失败: cause" up.
#define TRY_WRAP(expr, text)                                          \
  ({                                                                  \
    auto&& qmTryResult_ = (expr);                                     \
    if (!qmTryResult_) [[unlikely]]                                   \
      return ::std::unexpected<::quillmere::Error>(                   \
          ::quillmere::Error::wrap((text), ::std::move(qmTryResult_).error())); \
    ::std::move(qmTryResult_).value();                                \
  })

// Runs a callable on every way out of the scope unless cancelled (Go's defer).
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(ScopeGuard&& o) noexcept : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  // The guarded step is no longer needed (the work succeeded).
  void cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// Joins the errors of a Status list, e.g. a write and its close.
Error joinErrors(std::initializer_list<Error> errors);

// File-not-found test through wraps and joins (errno ENOENT).
bool isNotExist(const Error& e);

}  // namespace quillmere

template <>
struct fmt::formatter<quillmere::Error> : fmt::formatter<std::string> {
  auto format(const quillmere::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.message() : std::string("<nil>"), ctx);
  }
};
