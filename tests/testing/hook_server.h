#pragma once

// A one-request-at-a-time HTTP server on 127.0.0.1 that answers every GET with 200 and a fixed
// body, and calls a hook once the request has arrived, before it answers: a test acts while a
// client's transfer is under way, without timing.

#include <functional>
#include <string>
#include <thread>

namespace mirevo::testing {

class HookServer {
 public:
  // Starts listening; the body is served with its Content-Length.
  HookServer(std::string body, std::function<void()> on_request);
  // Stops and waits for the server's thread.
  ~HookServer();
  HookServer(const HookServer&) = delete;
  HookServer& operator=(const HookServer&) = delete;

  // "http://127.0.0.1:PORT/blob".
  std::string Url() const;

 private:
  void serve();

  const std::string body_;
  const std::function<void()> on_request_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace mirevo::testing
