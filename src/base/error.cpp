/*
 * Builds errors as linked nodes and answers questions about them by walking from the outermost
 * node towards its causes. Wrapping copies the cause's text into the new node but shares the
 * cause's node, so its identity, errno and payload stay reachable. Retry classes are attached when
 * an operating-system error is built.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace mirevo::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = cause.node_;
  return e;
}

Error Error::Os(std::string_view context, int err) {
  char buf[256];
#ifdef _WIN32
  const char* msg = strerror_s(buf, sizeof buf, err) == 0 ? buf : "unknown error";
#else
  // The GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
#endif
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += msg;
  Error e(std::move(text));
  e.node_->os_errno = err;
  // Stored as the payload, where As<Retry>() looks; an errno without a class, such as ENOENT,
  // leaves it empty.
  if (const auto retry = RetryOfErrno(err)) e.node_->payload = *retry;
  return e;
}

int Error::Errno() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    // Zero marks a node without an errno, so the search moves on to its cause.
    if (n->os_errno != 0) return n->os_errno;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    // Compares node addresses: copies of one error match, while two errors built separately from
    // the same text do not.
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<Retry> RetryOfErrno(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the values differ, since a duplicate case label is an error.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Retry::may_help;
    case ENOSPC:
    case EACCES:
    case EPERM:
    case EROFS:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return Retry::after_fix;
    case EINVAL:
    case ENAMETOOLONG:
    case EBADF:
      return Retry::never;
    default:
      return std::nullopt;  // ENOENT, EEXIST, ...: what they mean depends on the call
  }
}

bool IsNotExist(const Error& e) { return e.Errno() == ENOENT; }

bool IsOutOfResources(const Error& e) {
  const int err = e.Errno();
  return err == EMFILE || err == ENFILE || err == ENOMEM;
}

}  // namespace mirevo::base
