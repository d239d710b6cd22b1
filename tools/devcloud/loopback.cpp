#include "devcloud/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirevo::devcloud {

std::unique_ptr<LoopbackEndpoint> LoopbackEndpoint::Start(ServeFn serve, std::string_view what,
                                                          std::string* error) {
  std::unique_ptr<LoopbackEndpoint> ep(new LoopbackEndpoint());
  ep->serve_ = std::move(serve);
  ep->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  ep->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port stays 0, so bind takes a free port and getsockname writes it back into addr. On
  // failure ep is destroyed, and its destructor closes whichever descriptors are not -1.
  if (ep->wake_fd_ < 0 || ep->listen_fd_ < 0 ||
      ::bind(ep->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ep->listen_fd_, 128) != 0 ||
      ::getsockname(ep->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return nullptr;
  }
  ep->port_ = ntohs(addr.sin_port);
  // The thread gets a raw pointer because ep moves to the caller; the object itself stays put, and
  // its destructor joins the thread.
  LoopbackEndpoint* raw = ep.get();
  ep->acceptor_ = std::jthread([raw] { raw->acceptLoop(); });
  return ep;
}

LoopbackEndpoint::~LoopbackEndpoint() {
  const std::uint64_t one = 1;
  // Nothing reads the counter back, so the eventfd stays readable and this one write ends current
  // and later waits alike.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  // With the acceptor joined, no thread can be added to conns_ after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
  }
  all.clear();  // joins
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool LoopbackEndpoint::WaitReadable(int fd) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Stopping wins when both descriptors are ready.
    if (r < 0 || (p[1].revents & POLLIN)) return false;
    // Hang-ups and errors count as readable too, so the caller's next recv reports them.
    if (p[0].revents) return true;
  }
}

bool LoopbackEndpoint::ReadHead(int fd, std::string& head, std::string& rest) const {
  std::string req;
  char buf[4096];
  std::size_t end;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    if (req.size() >= 64 * 1024 || !WaitReadable(fd)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.append(buf, static_cast<std::size_t>(n));
  }
  // "GET / HTTP/1.1\r\n\r\nabc" gives a head ending in the blank line and "abc" as rest.
  head = req.substr(0, end + 4);
  rest = req.substr(end + 4);
  return true;
}

void LoopbackEndpoint::acceptLoop() {
  while (WaitReadable(listen_fd_)) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c] {
      serve_(*this, c);
      ::close(c);
    });
  }
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE. A partial send just
    // shortens s for the next round.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string want = lower(name);
  // Starting at the first line break skips the request line. The first matching header wins.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == want) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

}  // namespace mirevo::devcloud
