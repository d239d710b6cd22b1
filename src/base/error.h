#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mirevo::base {

// An error value: its full text plus the chain of causes it wraps.
// Copies share identity, so a sentinel can be recognised anywhere in a chain with Is().
// Typed errors carry a payload of any copyable type, found through the chain with As<T>().
class Error {
 public:
  // An error with this text and no cause.
  explicit Error(std::string text);

  // A sentinel: an error whose identity, not text, is what callers test for.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // "context: cause" (the usual way to add context to an error).
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose full text is given by the caller but which keeps `cause` in its chain.
  static Error WithCause(std::string text, const Error& cause);

  // A typed error: `payload` is retrievable with As<T>(); `cause` is optional.
  template <typename T>
  static Error Typed(std::string text, T payload, const Error* cause = nullptr) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    if (cause) e.node_->cause = cause->node_;
    return e;
  }

  // An operating-system error: "context: strerror(errno)"; the errno is kept for Errno().
  static Error Os(std::string_view context, int err);

  // The full text, causes included.
  const std::string& Text() const { return node_->text; }
  // The errno of the first operating-system error in the chain, 0 when there is none.
  int Errno() const;
  // True when `target` (same identity) appears anywhere in this error's chain.
  bool Is(const Error& target) const;
  // The payload of the first typed error of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
    int os_errno = 0;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function returning Result or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// Errorf("resolving {}", path) builds an Error from a format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "resolving {}", path) gives "resolving <path>: <cause>" with `cause` in the chain.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The errno-derived error for the last failed system call: "context: strerror".
inline Error OsError(std::string_view context, int err) { return Error::Os(context, err); }

// True when the chain holds an operating-system "no such file or directory" error.
bool IsNotExist(const Error& e);

}  // namespace mirevo::base

template <>
struct fmt::formatter<mirevo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const mirevo::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
