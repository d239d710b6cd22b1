#pragma once

// A minimal WebSocket and HTTP client for the devcloud tests, on Beast, with every operation
// bounded by a deadline so that a missing reply fails a test instead of hanging it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mirevo::devcloud::testing {

struct Message {
  std::string bytes;
  bool binary = false;
};

struct ClientOptions {
  std::string ca_file;  // wss:// and https://: trust only this CA (PEM)
  std::string origin;   // Origin header of the opening handshake, when not empty
  std::chrono::milliseconds timeout{10000};  // bound on each operation
};

class WsClient {
 public:
  // Connects to `base_url` (ws:// or wss://, host:port) and opens `target`, e.g. "/ws/p/s".
  static std::expected<std::unique_ptr<WsClient>, std::string> Connect(std::string_view base_url,
                                                                       std::string_view target,
                                                                       ClientOptions opts = {});
  virtual ~WsClient() = default;

  // Sends one message; the error text says why it could not.
  virtual std::expected<void, std::string> Send(std::string_view bytes, bool binary = false) = 0;
  // The next message; an error when the connection ends or the timeout passes first.
  virtual std::expected<Message, std::string> Read() = 0;
  // True when the server closed with a closing handshake (set after Read fails).
  virtual bool ClosedCleanly() const = 0;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP request to `base_url` (http:// or https://) on a fresh connection.
std::expected<HttpReply, std::string> HttpCall(std::string_view base_url, std::string_view method,
                                               std::string_view target, std::string_view body = {},
                                               ClientOptions opts = {});

}  // namespace mirevo::devcloud::testing
