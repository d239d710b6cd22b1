#pragma once

// A plain HTTP/1.1 endpoint on 127.0.0.1 for the stand-in's download and upload addresses:
// one task accepts, one task per connection serves it and closes it. An eventfd wakes every
// wait when the endpoint stops, so stopping never waits on a silent peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirevo::devcloud {

class LoopbackEndpoint {
 public:
  // Serves one accepted connection; the endpoint closes `fd` afterwards.
  using ServeFn = std::function<void(const LoopbackEndpoint&, int fd)>;

  // Binds a free port of 127.0.0.1 and starts accepting; null with `error` set when it
  // cannot (`what` names the endpoint in the error).
  static std::unique_ptr<LoopbackEndpoint> Start(ServeFn serve, std::string_view what,
                                                 std::string* error);
  // Stops accepting, wakes every connection's wait and joins their tasks.
  ~LoopbackEndpoint();
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;

  std::uint16_t Port() const { return port_; }
  // Waits until `fd` is readable; false when the endpoint stops first.
  bool WaitReadable(int fd) const;
  // Reads a request head through its blank line (at most 64 KiB): `head` gets the head, `rest`
  // the bytes read past it. False when the peer or the endpoint goes first.
  bool ReadHead(int fd, std::string& head, std::string& rest) const;

 private:
  LoopbackEndpoint() = default;
  void acceptLoop();

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  ServeFn serve_;
  std::mutex mu_;
  std::vector<std::jthread> conns_;  // guarded by mu_
  std::jthread acceptor_;
};

// Sends all of `s`; false when the peer is gone.
bool SendAll(int fd, std::string_view s);

// The value of header `name` (any letter case) in a request head; empty when absent.
std::string HeaderValue(std::string_view head, std::string_view name);

}  // namespace mirevo::devcloud
