#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mirevo::base {

// What a caller can do about an error, carried in its chain and read with As<Retry>().
// Loops that retry decide by this class, never by the error's text. The class nearest the
// caller wins, so a layer that knows better can reclassify a cause by wrapping it.
enum class Retry {
  may_help,   // transient (interrupted, timed out, connection reset): trying again may succeed
  after_fix,  // the state must change first (disk full, no permission, read-only, lock held)
  never,      // the request itself is wrong; repeating it gives the same answer
};

// The class of an errno value, or nullopt when it depends on what the caller was doing.
std::optional<Retry> RetryOfErrno(int err);

// An error value: its full text plus the chain of causes it wraps.
// Copies share identity, so a sentinel can be recognised anywhere in a chain with Is().
// Typed errors carry a payload of any copyable type, found through the chain with As<T>().
class Error {
 public:
  // An error with this text and no cause.
  explicit Error(std::string text);

  // A sentinel: an error whose identity, not text, is what callers test for.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }
  // A sentinel that also says what the caller can do about it.
  static Error Sentinel(std::string text, Retry retry) { return Typed(std::move(text), retry); }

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

  // An operating-system error: "context: strerror(errno)"; the errno is kept for Errno() and
  // its class, when RetryOfErrno gives one, for As<Retry>().
  static Error Os(std::string_view context, int err);

  // This error, same text and chain, classified as `retry` (for errors that already carry
  // another payload, such as typed errors).
  Error WithRetry(Retry retry) const { return Typed(Text(), retry, this); }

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

// Result<T> and Status are std::expected with an Error, marked [[nodiscard]] so that the
// compiler, not care, keeps every failure from being dropped; `(void)` says "on purpose".
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(const std::expected<void, Error>& e) : std::expected<void, Error>(e) {}
  Status(std::expected<void, Error>&& e) : std::expected<void, Error>(std::move(e)) {}
};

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
// True when the chain holds an error about this process or system running short (open files,
// memory) rather than about the file or directory concerned.
bool IsOutOfResources(const Error& e);

}  // namespace mirevo::base

template <>
struct fmt::formatter<mirevo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const mirevo::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
