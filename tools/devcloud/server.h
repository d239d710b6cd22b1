#pragma once

// The network side of the local stand-in backend: one loopback port that serves the WebSocket
// endpoint /ws/{project}/{session} and the control API under /control/ (control.h), over plain
// TCP or, with a certificate, TLS only. Beast stays inside server.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "devcloud/backend.h"

namespace mirevo::devcloud {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // loopback address and port; port 0 picks a free one
  std::string tls_cert;                // PEM chain and key: both set turns on wss:// and https://
  std::string tls_key;
  std::size_t max_message = 32u << 20;  // an incoming message above this ends the connection
  int threads = 1;                      // I/O threads
  BackendOptions backend;
  std::function<void(std::string_view)> log;  // one line per connection event; may be empty
};

struct ServerCore;  // defined in server.cpp

class Server {
 public:
  // Binds, starts the I/O threads and returns a running server; the error text says why not.
  static std::expected<std::unique_ptr<Server>, std::string> Start(ServerOptions opts);
  // Stops the threads and closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "ws://127.0.0.1:PORT" (or wss://): the base URL a runner is given as its server.
  std::string Url() const;
  // "http://127.0.0.1:PORT" (or https://): the control API lives under /control/.
  std::string HttpUrl() const;
  // In-process control: the same state the control API edits. Valid for the server's life.
  Backend& backend();

 private:
  explicit Server(std::unique_ptr<ServerCore> impl);
  std::unique_ptr<ServerCore> impl_;
};

struct ListenAddress {
  std::string host;  // an IP literal
  std::uint16_t port = 0;
};

// Parses "HOST:PORT" or "[V6]:PORT"; "localhost" means 127.0.0.1. Only loopback addresses are
// accepted: this server must never be reachable from another machine.
std::expected<ListenAddress, std::string> ParseListen(std::string_view text);

}  // namespace mirevo::devcloud
