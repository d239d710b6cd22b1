/*
 * Serves HTTP and WebSocket connections, plain or over TLS, on a loopback address with Boost.Asio
 * and Beast. ServerCore owns the listener, the worker threads and the Backend; an accepted socket
 * becomes an HttpSession, which answers control requests or, on an upgrade, moves its stream into
 * a WsSession. That session passes incoming messages to the Backend, whose outgoing ones come back
 * through the Transport methods, are matched by connection id and are posted to the connection's
 * strand. Pending handlers own the sessions through shared pointers, while ServerCore's map holds
 * weak ones.
 */
#include "devcloud/server.h"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "devcloud/control.h"

namespace mirevo::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// 16 MiB. A larger body fails the read, and the connection is closed without an answer.
constexpr std::size_t kControlBodyLimit = 16u << 20;
// Counted from the start of each request read, so it also bounds how long a kept-open connection
// may sit between requests.
constexpr auto kHttpIdle = std::chrono::seconds(300);

// "/ws/{project}/{session}" with both segments present and decodable.
std::optional<std::pair<std::string, std::string>> SplitWsTarget(std::string_view target) {
  // Splitting comes before unescaping, so an escaped slash cannot pass for the separator.
  // "/ws/demo/s1" gives {"demo", "s1"}; "/ws/demo", "/ws/demo/s1/x" and "/ws/demo/s1?x" give
  // nullopt.
  if (!target.starts_with("/ws/")) return std::nullopt;
  target.remove_prefix(4);
  const std::size_t slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view session = target.substr(slash + 1);
  if (session.find('/') != std::string_view::npos || session.find('?') != std::string_view::npos) {
    return std::nullopt;
  }
  auto project = PathUnescape(target.substr(0, slash));
  auto sess = PathUnescape(session);
  if (!project || !sess || project->empty() || sess->empty()) return std::nullopt;
  return std::pair{*project, *sess};
}

// Errors are ignored because the peer may already have closed the connection.
void CloseSocket(PlainStream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.socket().close(ec);
}
// Closes the TCP socket underneath without a TLS shutdown exchange, so closing does not wait for
// the peer.
void CloseSocket(TlsStream& s) { CloseSocket(beast::get_lowest_layer(s)); }

}  // namespace

// A live WebSocket connection as the transport sees it; all methods are thread-safe.
class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual void Post(Outgoing msg) = 0;
  virtual void CloseAsync(CloseMode mode) = 0;
  virtual void StallAsync() = 0;
};

// Owns what the connections share and gives the Backend its way to reach them. The Transport
// methods return true when a session with that id was found; the work itself runs later on the
// session's strand, so true does not mean that a message was delivered. Members are destroyed in
// reverse order of declaration, which the sessions' references to this object depend on.
struct ServerCore final : Transport {
  // backend reads opts rather than o, which has been moved from by then. This relies on opts being
  // declared before backend.
  explicit ServerCore(ServerOptions o) : opts(std::move(o)), backend(opts.backend) {}

  bool Send(ConnId id, Outgoing msg) override {
    auto s = find(id);
    if (!s) return false;
    s->Post(std::move(msg));
    return true;
  }
  bool Close(ConnId id, CloseMode mode) override {
    auto s = find(id);
    if (!s) return false;
    s->CloseAsync(mode);
    return true;
  }
  bool Stall(ConnId id) override {
    auto s = find(id);
    if (!s) return false;
    s->StallAsync();
    return true;
  }

  // Returns an owning pointer, so the session outlives the caller's use of it although the lock is
  // released here. A session already being destroyed yields null, like an unknown id.
  std::shared_ptr<WsSessionBase> find(ConnId id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.lock();
  }
  ConnId registerSession(std::weak_ptr<WsSessionBase> s) {
    std::lock_guard lock(mu);
    // Ids count up from 1 and are not reused, so a late Send to an ended connection cannot reach a
    // newer one.
    const ConnId id = next_id++;
    sessions[id] = std::move(s);
    return id;
  }
  void unregisterSession(ConnId id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
  }
  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }

  void accept();
  template <typename Stream>
  void startHttp(Stream stream);

  // Constant after construction.
  const ServerOptions opts;
  std::string scheme_host;  // "127.0.0.1:PORT" or "[::1]:PORT"
  std::uint16_t port = 0;
  Backend backend;
  // Set only when a certificate is configured; its presence selects the stream type in accept()
  // and the URL schemes.
  std::optional<ssl::context> tls;

  // Below is protected by mu.
  std::mutex mu;
  std::map<ConnId, std::weak_ptr<WsSessionBase>> sessions;
  ConnId next_id = 1;

  // Declared last so it is destroyed first: the handlers it still holds (and the sessions they
  // keep alive) go away while the state above is intact.
  asio::io_context ioc;
  // Built from ioc, so it must stay declared after it.
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
};

namespace {

template <typename Stream>
class WsSession final : public WsSessionBase,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(ServerCore& impl, Stream&& stream) : impl_(impl), ws_(std::move(stream)) {}

  void Run(http::request<http::string_body> req, std::string project, std::string session) {
    // Registration happens here and not in the constructor, because weak_from_this works only once
    // a shared_ptr owns the object.
    id_ = impl_.registerSession(this->weak_from_this());
    info_.id = id_;
    info_.project = std::move(project);
    info_.session = std::move(session);
    info_.target = std::string(req.target());
    if (auto it = req.find(http::field::origin); it != req.end())
      info_.origin = std::string(it->value());

    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();  // runners under a fake clock may stay silent
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A message over this limit fails the read, which ends the session.
    ws_.read_message_max(impl_.opts.max_message);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "mirevo-devcloud"); }));
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->end("handshake: " + ec.message());
      self->impl_.log("devcloud: connection " + std::to_string(self->id_) + " open " +
                      self->info_.target);
      // The backend hears of the connection before the first read starts, so OnMessage cannot
      // precede OnOpen. Anything it sends from OnOpen is posted, and so runs after this handler
      // has set open_.
      self->impl_.backend.OnOpen(self->info_);
      self->open_ = true;
      self->read();
    });
  }

  void Post(Outgoing msg) override {
    // Posting moves the work to the strand, where the queue may be touched, and never runs it
    // inside the caller, which may be on another connection's thread.
    asio::post(
        ws_.get_executor(), [self = this->shared_from_this(), msg = std::move(msg)]() mutable {
          if (msg.delay.count() <= 0) return self->enqueue(std::move(msg));
          // A delayed message joins the queue only when its timer fires, so one posted later
          // without a delay overtakes it. The handler holds the timer, since destroying the timer
          // at the end of this scope would cancel the wait.
          auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor(), msg.delay);
          timer->async_wait([self, timer, msg = std::move(msg)](error_code) mutable {
            self->enqueue(std::move(msg));
          });
        });
  }

  void CloseAsync(CloseMode mode) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), mode] { self->close(mode); });
  }

  void StallAsync() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->stalled_ = true; });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->end(ec.message());
      std::string bytes = beast::buffers_to_string(self->buf_.data());
      // The buffer must be emptied, or the next message would be appended to this one.
      self->buf_.consume(self->buf_.size());
      self->impl_.backend.OnMessage(self->id_, std::move(bytes), self->ws_.got_binary());
      if (!self->stalled_) self->read();
    });
  }

  // Runs on the strand. Beast allows one write at a time, so writing_ tells whether a chain of
  // writes is already emptying the queue; if so, the message just waits its turn.
  void enqueue(Outgoing msg) {
    if (ended_) return;
    // A drop ends the connection at once, ahead of messages still queued.
    if (msg.drop) return close(CloseMode::abrupt);
    queue_.push_back(std::move(msg));
    if (!writing_) write();
  }

  void write() {
    writing_ = true;
    // Text or binary is a setting of the stream, so it is set again for each message.
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().bytes),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return self->end("write: " + ec.message());
                      // The message is popped only after its write, because asio::buffer merely
                      // points at its bytes. enqueue may push in the meantime: a deque's push_back
                      // leaves references to existing elements valid.
                      self->queue_.pop_front();
                      if (self->queue_.empty()) {
                        self->writing_ = false;
                      } else {
                        self->write();
                      }
                    });
  }

  void close(CloseMode mode) {
    if (ended_) return;
    // Before the handshake completes there is no WebSocket to close politely, so either mode just
    // ends the connection.
    if (mode == CloseMode::abrupt || !open_) {
      // No closing handshake: the peer sees the TCP connection end.
      end("dropped");
      return;
    }
    // Sends close code 1001 and waits for the peer's close frame. The pending read may fail first
    // and call end() itself.
    ws_.async_close(websocket::close_code::going_away,
                    [self = this->shared_from_this()](error_code) { self->end("closed"); });
  }

  // One lost connection can fail the read, the write and the close, each calling this; ended_ lets
  // only the first through. The id is unregistered before OnClose, so a Send made from there finds
  // no session. OnClose is skipped for a connection whose handshake failed, since OnOpen was not
  // called for it.
  void end(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    impl_.unregisterSession(id_);
    if (open_) {
      impl_.log("devcloud: connection " + std::to_string(id_) + " ended: " + why);
      impl_.backend.OnClose(id_);
    }
    CloseSocket(ws_.next_layer());
  }

  ServerCore& impl_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  ConnId id_ = 0;
  ConnInfo info_;
  // Below is touched only on the connection's strand.
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool ended_ = false;
  bool stalled_ = false;  // read no more once the current read ends
};

// One accepted TCP connection: a TLS handshake when configured, then HTTP requests until it
// upgrades to a WebSocket or ends.
template <typename Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(ServerCore& impl, Stream&& stream) : impl_(impl), stream_(std::move(stream)) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Bounds the handshake, so a peer that connects and stays silent is dropped after 30
      // seconds.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->impl_.log("devcloud: TLS handshake failed: " + ec.message());
            self->read();
          });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A parser handles a single message, so each request gets a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kControlBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kHttpIdle);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return CloseSocket(self->stream_);
                       self->onRequest(self->parser_->release());
                     });
  }

  void onRequest(http::request<http::string_body> req) {
    const std::string target(req.target());
    if (websocket::is_upgrade(req)) {
      auto route = SplitWsTarget(target);
      if (!route) return respond(req, 404, R"({"error":"no such WebSocket endpoint"})");
      // The deadline set in read() would otherwise carry over and cut the WebSocket off after 300
      // seconds.
      beast::get_lowest_layer(stream_).expires_never();
      // The stream moves out, so this session must not touch it again; it goes away once the
      // handler lets go of it.
      std::make_shared<WsSession<Stream>>(impl_, std::move(stream_))
          ->Run(std::move(req), std::move(route->first), std::move(route->second));
      return;
    }
    if (!target.starts_with("/control/")) return respond(req, 404, R"({"error":"not found"})");
    // Kept as a member because a long poll runs control() on the same request a second time.
    req_ = std::move(req);
    control(true);
  }

  // Answers req_ now, or arranges a wait when the handler asks for one. After the wait, endWait
  // calls this again with may_wait false, and the handler is run afresh against the state of that
  // moment.
  void control(bool may_wait) {
    ControlRequest creq{std::string(req_.method_string()), std::string(req_.target()), req_.body()};
    ControlResponse res = HandleControl(impl_.backend, creq, may_wait);
    if (!res.wait_after) {
      return respond(req_, res.status,
                     res.body.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // A long poll: answer once, on the first of a state change and the timeout. The backend
    // keeps only a weak reference, so a session that ends is not kept alive by it.
    const std::uint64_t gen = ++wait_gen_;
    waiting_ = true;
    wait_timer_.emplace(stream_.get_executor(), res.wait_timeout);
    wait_timer_->async_wait([self = this->shared_from_this(), gen](error_code ec) {
      // An aborted wait means that endWait cancelled the timer, so the request is already being
      // answered.
      if (ec != asio::error::operation_aborted) self->endWait(gen);
    });
    std::weak_ptr<HttpSession> weak = this->shared_from_this();
    // The callback may run on another connection's thread, so it only posts; waiting_ and
    // wait_timer_ belong to this strand.
    impl_.backend.NotifyAfter(*res.wait_after, [weak, gen] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self, gen] { self->endWait(gen); });
      }
    });
  }

  void endWait(std::uint64_t gen) {
    // The timer and the state change can both arrive, and only the first may answer. The
    // generation also stops leftovers: if poll 1 ended by timeout and its notification comes
    // during poll 2, gen 1 differs from wait_gen_ 2 and is ignored.
    if (!waiting_ || gen != wait_gen_) return;
    waiting_ = false;
    wait_timer_->cancel();
    control(false);
  }

  template <typename Req>
  void respond(const Req& req, int status, std::string body) {
    // Shared with the handler below, because async_write needs the response alive until it
    // finishes.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), req.version());
    res->set(http::field::server, "mirevo-devcloud");
    res->set(http::field::content_type, "application/json");
    res->keep_alive(req.keep_alive());
    res->body() = std::move(body);
    // Must follow the body, from whose size it sets Content-Length.
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return CloseSocket(self->stream_);
                        // The next request is read only after this answer is written, so pipelined
                        // requests are answered in order.
                        self->read();
                      });
  }

  ServerCore& impl_;
  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::optional<asio::steady_timer> wait_timer_;
  bool waiting_ = false;
  std::uint64_t wait_gen_ = 0;
};

}  // namespace

// Run needs shared_from_this, hence make_shared first. The temporary pointer may lapse at once, as
// the operation Run starts holds its own.
template <typename Stream>
void ServerCore::startHttp(Stream stream) {
  std::make_shared<HttpSession<Stream>>(*this, std::move(stream))->Run();
}

void ServerCore::accept() {
  // Each socket gets its own strand, so its handlers do not overlap even with several I/O threads.
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Replies go out as soon as they are written: with Nagle's algorithm a reply written
      // while the previous one is unacknowledged waits for that acknowledgement.
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        startHttp(TlsStream(beast::tcp_stream(std::move(sock)), *tls));
      } else {
        startHttp(PlainStream(std::move(sock)));
      }
    }
    // Other errors concern a single connection attempt, so accepting goes on after them.
    accept();
  });
}

std::expected<ListenAddress, std::string> ParseListen(std::string_view text) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets come off below because make_address takes the bare address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("listen address needs HOST:PORT");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits: "80x" stops early and empty text is an error. Port 0 passes and
  // asks for a free port.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected("bad port in listen address " + std::string(text));
  }
  error_code aec;
  const asio::ip::address addr = asio::ip::make_address(host, aec);
  if (aec) return std::unexpected("listen host must be an IP address: " + host);
  if (!addr.is_loopback())
    return std::unexpected("refusing to listen on " + host + ": not a loopback address");
  return ListenAddress{addr.to_string(), static_cast<std::uint16_t>(port)};
}

// Checks the options, loads the TLS files, binds, and only then starts threads, so a failure
// before that point just destroys impl with nothing running.
std::expected<std::unique_ptr<Server>, std::string> Server::Start(ServerOptions opts) {
  auto where = ParseListen(opts.listen);
  if (!where) return std::unexpected(where.error());
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    return std::unexpected("TLS needs both a certificate and a key");
  }
  // With no thread running the io_context, connections would never be served.
  if (opts.threads < 1) opts.threads = 1;
  auto impl = std::make_unique<ServerCore>(std::move(opts));
  // The raw pointer stays valid when impl moves into the Server, since only the unique_ptr moves.
  impl->backend.SetTransport(impl.get());

  error_code ec;
  if (!impl->opts.tls_cert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    // Leaves TLS 1.2 and newer.
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(impl->opts.tls_cert, ec);
    if (ec)
      return std::unexpected("loading certificate " + impl->opts.tls_cert + ": " + ec.message());
    impl->tls->use_private_key_file(impl->opts.tls_key, ssl::context::pem, ec);
    if (ec) return std::unexpected("loading key " + impl->opts.tls_key + ": " + ec.message());
  }

  const asio::ip::address addr = asio::ip::make_address(where->host, ec);
  if (ec) return std::unexpected("listen address " + where->host + ": " + ec.message());
  const tcp::endpoint ep(addr, where->port);
  impl->acceptor.open(ep.protocol(), ec);
  // Lets a fixed port be bound again while old connections linger in TIME_WAIT. Each step runs
  // only if the one before succeeded, so ec keeps the first error.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listening on " + impl->opts.listen + ": " + ec.message());

  // Read back from the socket because the requested port may have been 0.
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("listening on " + impl->opts.listen + ": " + ec.message());
  impl->port = local.port();
  const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                   : local.address().to_string();
  impl->scheme_host = host + ":" + std::to_string(local.port());

  // The first accept is queued before the threads start; run() returns at once when it finds no
  // work.
  impl->accept();
  for (int i = 0; i < impl->opts.threads; ++i) {
    impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<ServerCore> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // stop() makes each run() return without waiting for pending operations. The threads must be
  // joined before impl_ goes, both because they use it and because destroying a joinable
  // std::thread terminates the process. Handlers left in ioc are destroyed with it.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t Server::Port() const { return impl_->port; }

std::string Server::Url() const { return (impl_->tls ? "wss://" : "ws://") + impl_->scheme_host; }

std::string Server::HttpUrl() const {
  return (impl_->tls ? "https://" : "http://") + impl_->scheme_host;
}

Backend& Server::backend() { return impl_->backend; }

}  // namespace mirevo::devcloud
