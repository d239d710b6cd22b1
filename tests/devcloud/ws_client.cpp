/*
 * Gives tests blocking WebSocket and HTTP calls, over plain TCP or TLS, on top of Boost.Beast's
 * asynchronous operations. Each operation starts with a handler that stores the error and sets
 * `done`, and RunUntil then runs the io_context until that happens or the timeout passes.
 * WsClient::Connect parses the URL, picks the stream type and opens the connection, after which
 * Send and Read each move one message. HttpCall takes the same steps through Exchange, but with a
 * new connection for one request.
 */
#include "devcloud/ws_client.h"

#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mirevo::devcloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// `host` is held without IPv6 brackets, as the resolver wants it, and `port` stays text.
struct Url {
  bool tls = false;
  std::string host, port;
};

std::expected<Url, std::string> ParseBase(std::string_view url) {
  Url u;
  for (auto [scheme, tls] :
       {std::pair{"ws://", false}, {"wss://", true}, {"http://", false}, {"https://", true}}) {
    if (url.starts_with(scheme)) {
      u.tls = tls;
      url.remove_prefix(std::string_view(scheme).size());
      // Searching from the right splits "[::1]:8080" at the last colon, into "[::1]" and "8080";
      // the brackets are removed below. The base URL must end with the port, as a path would
      // become part of it.
      const std::size_t colon = url.rfind(':');
      if (colon == std::string_view::npos) return std::unexpected("no port in " + std::string(url));
      u.host = std::string(url.substr(0, colon));
      u.port = std::string(url.substr(colon + 1));
      if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
      return u;
    }
  }
  return std::unexpected("unsupported URL " + std::string(url));
}

// Runs `ioc` until `done` is set or `timeout` passes; on timeout closes `sock` so the pending
// operation ends, and reports false.
template <typename Socket>
bool RunUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout,
              Socket& sock) {
  // An io_context that has run out of work stays stopped, and would return at once without this
  // restart.
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One asynchronous operation may take several handlers, so running a single one does not mean
  // that it is done.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_until(deadline);
  }
  if (done) return true;
  error_code ec;
  sock.close(ec);
  ioc.restart();
  // The handler refers to the caller's local variables, so it has to run before this function
  // returns and they go out of scope.
  ioc.run();  // lets the aborted operation finish
  return false;
}

std::optional<ssl::context> MakeTls(const ClientOptions& opts, const std::string& host,
                                    std::string* err) {
  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  // With no ca_file nothing is loaded here, but the peer's certificate is still verified.
  if (!opts.ca_file.empty()) {
    ctx.load_verify_file(opts.ca_file, ec);
    if (ec) {
      *err = "loading CA " + opts.ca_file + ": " + ec.message();
      return std::nullopt;
    }
  }
  ctx.set_verify_mode(ssl::verify_peer);
  // The certificate must also match the host from the URL, not just chain to a known CA.
  ctx.set_verify_callback(ssl::host_name_verification(host));
  return ctx;
}

template <typename Stream>
class Client final : public WsClient {
 public:
  Client(std::unique_ptr<asio::io_context> ioc, std::optional<ssl::context> tls, ClientOptions opts)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), opts_(std::move(opts)), ws_(make()) {}

  std::expected<void, std::string> Open(const Url& u, std::string_view target) {
    tcp::resolver resolver(*ioc_);
    error_code ec;
    auto results = resolver.resolve(u.host, u.port, ec);
    if (ec) return std::unexpected("resolve: " + ec.message());
    bool done = false;
    // Timeouts close the TCP socket under the TLS and WebSocket layers, which ends a pending
    // operation on whichever layer it runs.
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.async_connect(results, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    // Each step gets the full timeout: with 5 s, connect, TLS and the WebSocket handshake may take
    // 15 s together.
    if (!RunUntil(*ioc_, done, opts_.timeout, tcp_layer.socket()))
      return std::unexpected("connect: timeout");
    if (ec) return std::unexpected("connect: " + ec.message());
    // A plain tcp_stream has no async_handshake, so this block must be left out at compile time.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      // A leftover true would make RunUntil return at once, with the handshake still pending.
      done = false;
      ws_.next_layer().async_handshake(ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
      });
      if (!RunUntil(*ioc_, done, opts_.timeout, tcp_layer.socket()))
        return std::unexpected("tls: timeout");
      if (ec) return std::unexpected("tls: " + ec.message());
    }
    const std::string origin = opts_.origin;
    // The decorator edits the upgrade request, so it must be set before async_handshake. It holds
    // its own copy of the origin, and an empty one sends no Origin header.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.read_message_max(0);  // the tests inspect oversize frames themselves
    done = false;
    ws_.async_handshake(u.host + ":" + u.port, std::string(target), [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(*ioc_, done, opts_.timeout, tcp_layer.socket()))
      return std::unexpected("handshake: timeout");
    if (ec) return std::unexpected("handshake: " + ec.message());
    return {};
  }

  std::expected<void, std::string> Send(std::string_view bytes, bool binary) override {
    // Chooses the text or binary type for the message written next.
    ws_.binary(binary);
    bool done = false;
    error_code ec;
    // The buffer only points at the caller's bytes; that holds because Send does not return before
    // the handler has run.
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(*ioc_, done, opts_.timeout, beast::get_lowest_layer(ws_).socket())) {
      // RunUntil has closed the socket by now, so a client that timed out cannot be used again.
      return std::unexpected("write: timeout");
    }
    if (ec) return std::unexpected("write: " + ec.message());
    return {};
  }

  std::expected<Message, std::string> Read() override {
    beast::flat_buffer buf;
    bool done = false;
    error_code ec;
    ws_.async_read(buf, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(*ioc_, done, opts_.timeout, beast::get_lowest_layer(ws_).socket())) {
      return std::unexpected("read: timeout");
    }
    if (ec) {
      // True only when the WebSocket closing handshake ended the connection. A dropped connection
      // or a timeout leaves it false.
      closed_cleanly_ = ec == websocket::error::closed;
      return std::unexpected("read: " + ec.message());
    }
    // got_binary describes the message just read, so it is taken together with the bytes.
    return Message{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }

  bool ClosedCleanly() const override { return closed_cleanly_; }

 private:
  websocket::stream<Stream> make() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return websocket::stream<Stream>(*ioc_);
    } else {
      return websocket::stream<Stream>(*ioc_, *tls_);
    }
  }

  // Order matters: make() builds ws_ from ioc_ and tls_, so both must be declared before it.
  // Destruction runs the other way, and the stream goes before the context it uses.
  std::unique_ptr<asio::io_context> ioc_;
  std::optional<ssl::context> tls_;
  ClientOptions opts_;
  websocket::stream<Stream> ws_;
  bool closed_cleanly_ = false;
};

}  // namespace

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::Connect(std::string_view base_url,
                                                                        std::string_view target,
                                                                        ClientOptions opts) {
  auto u = ParseBase(base_url);
  if (!u) return std::unexpected(u.error());
  auto ioc = std::make_unique<asio::io_context>();
  if (!u->tls) {
    auto c = std::make_unique<Client<beast::tcp_stream>>(std::move(ioc), std::nullopt, opts);
    if (auto r = c->Open(*u, target); !r) return std::unexpected(r.error());
    return c;
  }
  std::string err;
  auto ctx = MakeTls(opts, u->host, &err);
  if (!ctx) return std::unexpected(err);
  // The TLS context moves into the client, which builds its stream from its own member; this is
  // why a TLS client must not be given nullopt.
  auto c = std::make_unique<Client<beast::ssl_stream<beast::tcp_stream>>>(std::move(ioc),
                                                                          std::move(ctx), opts);
  if (auto r = c->Open(*u, target); !r) return std::unexpected(r.error());
  return c;
}

namespace {

// Performs one request on a stream that is not yet connected. The caller owns `ioc` and `stream`,
// and both must outlive the call.
template <typename Stream>
std::expected<HttpReply, std::string> Exchange(asio::io_context& ioc, Stream& stream, const Url& u,
                                               std::string_view method, std::string_view target,
                                               std::string_view body, const ClientOptions& opts) {
  auto& sock = beast::get_lowest_layer(stream).socket();
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(u.host, u.port, ec);
  if (ec) return std::unexpected("resolve: " + ec.message());
  bool done = false;
  beast::get_lowest_layer(stream).async_connect(results, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!RunUntil(ioc, done, opts.timeout, sock)) return std::unexpected("connect: timeout");
  if (ec) return std::unexpected("connect: " + ec.message());
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    done = false;
    stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done, opts.timeout, sock)) return std::unexpected("tls: timeout");
    if (ec) return std::unexpected("tls: " + ec.message());
  }
  // The 11 is Beast's way of writing HTTP/1.1.
  http::request<http::string_body> req(http::string_to_verb(method), std::string(target), 11);
  req.set(http::field::host, u.host + ":" + u.port);
  // Asks the server to close afterwards, as the connection serves just this one request.
  req.keep_alive(false);
  req.body() = std::string(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buf;
  done = false;
  // The read starts inside the write's handler, so `done` is set early only if the write fails.
  // One timeout therefore covers both sending the request and receiving the reply.
  http::async_write(stream, req, [&](error_code e, std::size_t) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    http::async_read(stream, buf, res, [&](error_code e2, std::size_t) {
      ec = e2;
      done = true;
    });
  });
  if (!RunUntil(ioc, done, opts.timeout, sock)) return std::unexpected("http: timeout");
  if (ec) return std::unexpected("http: " + ec.message());
  // Any HTTP status counts as a reply, so a 403 comes back as a value; the error side is for
  // transport failures.
  return HttpReply{static_cast<int>(res.result_int()), res.body()};
}

}  // namespace

std::expected<HttpReply, std::string> HttpCall(std::string_view base_url, std::string_view method,
                                               std::string_view target, std::string_view body,
                                               ClientOptions opts) {
  auto u = ParseBase(base_url);
  if (!u) return std::unexpected(u.error());
  // Declared before the stream so that it is destroyed after it.
  asio::io_context ioc;
  if (!u->tls) {
    beast::tcp_stream stream(ioc);
    return Exchange(ioc, stream, *u, method, target, body, opts);
  }
  std::string err;
  auto ctx = MakeTls(opts, u->host, &err);
  if (!ctx) return std::unexpected(err);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, *ctx);
  return Exchange(ioc, stream, *u, method, target, body, opts);
}

}  // namespace mirevo::devcloud::testing
