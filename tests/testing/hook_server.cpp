/*
 * Listens on a loopback TCP port and answers connections one after another from its own thread.
 * The constructor opens the socket and a stop pipe before starting that thread, which sleeps in
 * poll on both. The destructor writes to the pipe, joins the thread and only then closes the
 * descriptors it was using.
 */
#include "testing/hook_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mirevo::testing {

HookServer::HookServer(std::string body, std::function<void()> on_request)
    : body_(std::move(body)), on_request_(std::move(on_request)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 at bind, so the kernel picks a free port; getsockname reads it back for
  // Url().
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0) {
    ADD_FAILURE() << "hook server: cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HookServer::~HookServer() {
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string HookServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/blob";
}

void HookServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Stop wins when both are ready: a connection still queued then gets no answer.
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The request's head, up to its blank line.
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Runs on the server's thread, so the destructor's join waits for the hook to return.
    on_request_();
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
    // send may take only part of a large body. MSG_NOSIGNAL turns a client that hung up into an
    // error here instead of a SIGPIPE.
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::send(client, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(client);
  }
}

}  // namespace mirevo::testing
