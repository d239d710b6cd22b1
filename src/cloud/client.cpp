#include "cloud/client.h"

#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/chan.h"
#include "base/duration.h"
#include "base/random.h"
#include "base/task_group.h"
#include "base/waitgroup.h"
#include "cloud/protocol.h"

namespace mirevo::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Where a ws:// or wss:// endpoint URL leads.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for the Host header
  std::string path;       // request target
};

base::Result<Target> parseEndpoint(std::string_view url) {
  Target t;
  std::string_view rest;
  for (auto [scheme, tls] :
       {std::pair{"ws://", false}, {"wss://", true}, {"http://", false}, {"https://", true}}) {
    if (url.starts_with(scheme)) {
      t.tls = tls;
      rest = url.substr(std::string_view(scheme).size());
      break;
    }
  }
  if (rest.empty()) {
    return base::Fail(
        base::Errorf("esquema de URL não suportado: {}", url.substr(0, url.find("://"))));
  }
  auto slash = rest.find_first_of("/?#");
  t.authority = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.starts_with('?')) t.path.insert(0, "/");
  std::string_view hostport = t.authority;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  t.authority = std::string(hostport);
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos)
      return base::Fail(base::Errorf("endereço inválido: {}", hostport));
    t.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':')
      t.port = std::string(hostport.substr(close + 2));
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(hostport.substr(0, colon));
    t.port = std::string(hostport.substr(colon + 1));
  } else {
    t.host = std::string(hostport);
  }
  if (t.host.empty()) return base::Fail(base::Errorf("endereço sem host: {}", url));
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

base::Error netError(const error_code& ec) {
  return base::Error::Sentinel(ec.message(), base::Retry::may_help);
}

base::Error closedByRunner() {
  return base::Error::Sentinel(std::string(kClosedByRunner), base::Retry::may_help);
}

// A push on its way to the handler its connection captured.
struct QueuedPush {
  PushHandler handler;
  Push push;
};

// What a push weighs against the queue's byte bound.
std::size_t pushBytes(const Push& p) { return p.SMH.size() + p.Event.size() + p.Data.size(); }

// What ends a call's wait, delivered once into its slot: the reply, the error of its write,
// or the reply timeout.
struct TimedOut {};
using Outcome = std::variant<base::Json, base::Error, TimedOut>;

// A call waiting for its reply (an entry of the connection's `pending`).
struct PendingCall {
  base::Chan<Outcome> slot;
  base::ScheduledCall timer;  // the reply timeout, armed by the I/O thread when the write ends
};

// One frame write, queued on the I/O thread.
//
// A call's write does not wake its caller when it succeeds: the I/O thread arms the reply
// timer itself and the caller sleeps on to the reply, so an exchange costs the caller one
// wake-up. Only a failed write is put into the call's slot. Any other write reports on `done`.
struct WriteOp {
  explicit WriteOp(std::string b) : bytes(std::move(b)) {}

  const std::string bytes;
  // Call writes: the uuid whose reply timer to arm, the wait, and the slot of a failed write.
  std::string uuid{};
  std::chrono::nanoseconds reply_wait{};
  base::Chan<Outcome> slot{};
  // Other writes: the result arrives once here.
  base::Chan<std::optional<base::Error>> done{};

  // The I/O thread's alone once the op is posted.
  bool started = false;
  bool finished = false;
  bool heartbeat = false;  // a failed heartbeat write fails the connection with its error
  // Heartbeat writes: set before the op is posted. Abandoned call writes: set on the I/O
  // thread. Stopped when the write ends.
  base::ScheduledCall deadline;
};

}  // namespace

// One WebSocket connection. Socket work happens on the client's I/O thread only; callers talk
// to it through posted handlers, `pending` and the `dead` signal.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Client::Impl& c, asio::io_context& ioc, Target t)
      : client(c), target(std::move(t)), resolver(ioc) {}

  // Fails the connection: the first call wins; it records `e`, lets every waiting call go
  // (they see `dead`), and closes the socket at once, without a closing handshake.
  void fail(const base::Error& e);
  // The recorded error, else "conexão encerrada".
  base::Error reason() const {
    std::lock_guard lock(mu);
    return err ? *err : base::Error(std::string(kConnectionEnded));
  }
  // Queues `bytes` and waits for the write or the end of `ctx`. A write abandoned half-way
  // ends the connection, since the stream would be corrupt; one not yet started is withdrawn.
  base::Status write(const base::Context& ctx, std::string bytes);
  // Takes back `op` for a caller that stopped waiting: withdrawn when not started yet, the
  // connection dropped when it is half-way. Posts to the I/O thread.
  void abandon(const std::shared_ptr<WriteOp>& op);

  // Constant after construction.
  Client::Impl& client;
  const Target target;
  base::Signal dead;

  // State below is protected by mu.
  mutable std::mutex mu;
  std::map<std::string, PendingCall> pending;
  std::optional<base::Error> err;
  bool closed = false;
  base::ScheduledCall heartbeat;

  // State below belongs to the I/O thread (set up by the dialling caller before it posts).
  tcp::resolver resolver;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer rbuf;
  std::deque<std::shared_ptr<WriteOp>> wq;
  bool writing = false;
  bool socket_closed = false;
  // The handler current once the dial completed; set on the I/O thread before the first read.
  PushHandler push;

  void closeSocket();
  void enqueue(std::shared_ptr<WriteOp> op);
  void finish(WriteOp& op, std::optional<base::Error> err);
  void writeNext();
  // Captures `handler` and starts reading. Posts to the I/O thread.
  void startReading(PushHandler handler);
  void readNext();
  void onMessage(std::string_view bytes, bool binary);
  void armHeartbeat(std::string frame);
  void beat(const std::string& frame);

  template <typename F>
  void withWs(F&& f) {
    std::visit(
        [&](auto& p) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) f(*p);
        },
        ws);
  }
};

struct Client::Impl {
  Impl(ClientOptions o, const base::Clock& c)
      : clock(c),
        server(ServerBase(o.Server)),
        project(std::move(o.Project)),
        origin(DeriveOrigin(server, o.Origin)),
        work(asio::make_work_guard(ioc)),
        max_push_tasks(std::max<std::size_t>(o.MaxPushTasks, 1)),
        max_queued_pushes(o.MaxQueuedPushes),
        max_queued_push_bytes(o.MaxQueuedPushBytes),
        pushes(std::make_unique<base::TaskGroup>(base::Context::Background())),
        session_id(std::move(o.SessionID)),
        timeout(o.Timeout),
        dial_timeout(o.DialTimeout) {
    io_thread = std::jthread([this] { ioc.run(); });
  }

  ~Impl() {
    shutdown.Fire();
    close();
    std::unique_ptr<base::TaskGroup> handlers;
    {
      std::lock_guard lock(pushes_mu);
      handlers = std::move(pushes);
      queued_pushes.clear();  // the running tasks end after the push in hand
      queued_push_bytes = 0;
    }
    handlers.reset();  // joins the handlers, which may still use the connection
    close();
    work.reset();
    ioc.stop();
    io_thread.join();
  }

  base::Result<std::string> sessionID() {
    std::lock_guard lock(mu);
    if (session_id.empty()) {
      auto id = base::NewUUIDv4();
      if (!id) return base::Fail(id.error());
      session_id = "ws-" + *id;
    }
    return session_id;
  }

  // The live connection, dialling one when there is none.
  base::Result<std::shared_ptr<Conn>> connect(const base::Context& ctx);
  base::Status dial(const base::Context& ctx, const std::shared_ptr<Conn>& c);
  void drop(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu);
      if (conn == c) conn.reset();
    }
    c->fail(closedByRunner());
  }
  void close() {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      c = std::move(conn);
      conn.reset();
      if (subscribed == c) subscribed.reset();
    }
    if (c) c->fail(closedByRunner());
  }
  // Never waits: a push runs on a task of its own while fewer than max_push_tasks run, else
  // waits in the queue for one of them, else is dropped.
  void startPush(const PushHandler& handler, Push p) {
    std::lock_guard lock(pushes_mu);
    if (!pushes) return;
    if (running_pushes >= max_push_tasks) {
      const std::size_t bytes = pushBytes(p);
      if (queued_pushes.size() < max_queued_pushes &&
          queued_push_bytes + bytes <= max_queued_push_bytes) {
        queued_push_bytes += bytes;
        queued_pushes.push_back({handler, std::move(p)});
      }
      return;
    }
    auto started = pushes->Go([this, first = QueuedPush{handler, std::move(p)}](
                                  const base::Context&) mutable -> base::Status {
      drainPushes(std::move(first));
      return {};
    });
    if (started) running_pushes++;
  }
  // Handles `next`, then every push queued meanwhile, on one push task.
  void drainPushes(QueuedPush next) {
    for (;;) {
      next.handler(next.push);
      std::lock_guard lock(pushes_mu);
      if (queued_pushes.empty()) {
        running_pushes--;
        return;
      }
      next = std::move(queued_pushes.front());
      queued_pushes.pop_front();
      queued_push_bytes -= pushBytes(next.push);
    }
  }
  base::Status attempt(const base::Context& ctx, std::string_view plugin, std::string_view action,
                       const base::Json& body, const ResultDecoder& into);
  base::Status subscription(const base::Context& ctx, std::string_view op,
                            const std::vector<std::string>& channels);

  // Constant after construction.
  const base::Clock& clock;
  const std::string server;
  const std::string project;
  const std::string origin;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::jthread io_thread;

  const std::size_t max_push_tasks;
  const std::size_t max_queued_pushes;
  const std::size_t max_queued_push_bytes;
  std::mutex pushes_mu;
  std::unique_ptr<base::TaskGroup> pushes;  // guarded by pushes_mu; taken only at destruction
  std::size_t running_pushes = 0;           // guarded by pushes_mu
  std::deque<QueuedPush> queued_pushes;     // guarded by pushes_mu
  std::size_t queued_push_bytes = 0;        // guarded by pushes_mu
  // Fired when destruction begins. No connection is opened after it and no call is retried,
  // so the push handlers the destructor waits for cannot dial again or wait out a reply
  // timeout there; a retry delay under way ends at once.
  base::Signal shutdown;

  std::mutex dial_mu;                 // taken before mu; one dial at a time
  std::unique_ptr<ssl::context> tls;  // guarded by dial_mu; made on the first wss:// dial

  // State below is protected by mu.
  std::mutex mu;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Conn> subscribed;
  PushHandler push_handler;
  std::string session_id;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds dial_timeout;
};

// ---- Conn

void Conn::fail(const base::Error& e) {
  std::map<std::string, PendingCall> waiting;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    err = e;
    waiting.swap(pending);
    heartbeat.Stop();
  }
  for (auto& [uuid, call] : waiting) call.timer.Stop();
  dead.Fire();
  asio::dispatch(client.ioc, [self = shared_from_this()] { self->closeSocket(); });
}

void Conn::closeSocket() {
  if (socket_closed) return;
  socket_closed = true;
  resolver.cancel();
  withWs([](auto& s) {
    error_code ec;
    beast::get_lowest_layer(s).socket().close(ec);
  });
  for (auto& op : wq) finish(*op, reason());
  wq.clear();
}

void Conn::finish(WriteOp& op, std::optional<base::Error> e) {
  if (op.finished) return;
  op.finished = true;
  op.deadline.Stop();
  if (!op.slot) {
    (void)op.done.TrySend(std::move(e));
    return;
  }
  if (e) {
    (void)op.slot.TrySend(Outcome(std::move(*e)));
    return;
  }
  // The reply timeout counts from the end of the write. A reply that came first, a caller
  // that gave up or a failed connection has taken the entry: nothing to arm then.
  // Armed outside `mu`: a clock may take its own lock to arm.
  auto timer =
      client.clock.AfterFunc(op.reply_wait, [slot = op.slot.MakeWeak()](base::Clock::TimePoint) {
        (void)slot.Lock().TrySend(Outcome(TimedOut{}));
      });
  {
    std::lock_guard lock(mu);
    if (auto it = pending.find(op.uuid); it != pending.end()) {
      it->second.timer = timer;
      return;
    }
  }
  timer.Stop();
}

void Conn::abandon(const std::shared_ptr<WriteOp>& op) {
  asio::post(client.ioc, [self = shared_from_this(), op] {
    if (!op->started) {
      // Nobody waits for it any more: withdrawn without a result.
      std::erase(self->wq, op);
      op->finished = true;
    } else if (!op->finished) {
      // Its frame may be out already, its completion still queued here: the connection,
      // which other callers share, is dropped only if the write has still not ended within
      // a heartbeat's write allowance, stuck and holding up every frame behind it.
      std::weak_ptr<Conn> weak = self;
      std::weak_ptr<WriteOp> weak_op = op;
      op->deadline = self->client.clock.AfterFunc(
          kHeartbeatWriteTimeout, [weak, weak_op](base::Clock::TimePoint) {
            auto c = weak.lock();
            if (!c) return;
            asio::post(c->client.ioc, [c, weak_op] {
              if (auto o = weak_op.lock(); o && !o->finished) c->client.drop(c);
            });
          });
    }
  });
}

base::Status Conn::write(const base::Context& ctx, std::string bytes) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto op = std::make_shared<WriteOp>(std::move(bytes));
  op->done = base::Chan<std::optional<base::Error>>(1);
  asio::post(client.ioc, [self = shared_from_this(), op] { self->enqueue(op); });
  std::optional<base::Error> result;
  auto r =
      base::Select(ctx, base::OnRecv(op->done, [&](std::optional<std::optional<base::Error>> v) {
                     if (v) result = std::move(*v);
                   }));
  if (!r) {
    abandon(op);
    return base::Fail(r.error());
  }
  if (result) return base::Fail(*result);
  return {};
}

void Conn::enqueue(std::shared_ptr<WriteOp> op) {
  if (socket_closed) {
    finish(*op, reason());
    return;
  }
  wq.push_back(std::move(op));
  if (!writing) writeNext();
}

void Conn::writeNext() {
  if (wq.empty() || socket_closed) {
    writing = false;
    return;
  }
  writing = true;
  auto op = std::move(wq.front());
  wq.pop_front();
  op->started = true;
  withWs([&](auto& s) {
    s.text(true);
    s.async_write(asio::buffer(op->bytes),
                  [self = shared_from_this(), op](error_code ec, std::size_t) {
                    if (ec) {
                      if (op->heartbeat) self->fail(netError(ec));
                      self->finish(*op, netError(ec));
                    } else {
                      self->finish(*op, std::nullopt);
                    }
                    self->writeNext();
                  });
  });
}

void Conn::startReading(PushHandler handler) {
  asio::post(client.ioc, [self = shared_from_this(), h = std::move(handler)]() mutable {
    self->push = std::move(h);
    if (!self->socket_closed) self->readNext();
  });
}

void Conn::readNext() {
  withWs([&](auto& s) {
    s.async_read(rbuf, [self = shared_from_this(), &s](error_code ec, std::size_t) {
      if (ec) {
        self->fail(netError(ec));
        return;
      }
      const auto data = self->rbuf.data();  // a flat_buffer is one contiguous block
      self->onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()),
                      s.got_binary());
      self->rbuf.clear();
      self->readNext();
    });
  });
}

void Conn::onMessage(std::string_view bytes, bool binary) {
  // Parsed here once; a reply goes to its caller as the parsed object.
  auto msg = ParseMessage(bytes, binary);
  if (!msg) return;
  if (std::string uuid = MessageUUID(*msg); !uuid.empty()) {
    PendingCall call;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(uuid); it != pending.end()) {
        call = std::move(it->second);
        pending.erase(it);
      }
    }
    if (call.slot) {
      call.timer.Stop();
      // The slot holds one outcome and only one reply is ever delivered per uuid; a failed
      // write cannot have filled it, since its reply could not come: never blocks.
      (void)call.slot.TrySend(Outcome(std::move(*msg)));
      return;
    }
  }
  if (!push) return;
  if (auto p = ParsePushObject(*msg, binary ? std::string_view{} : bytes))
    client.startPush(push, std::move(*p));
}

void Conn::armHeartbeat(std::string frame) {
  std::weak_ptr<Conn> weak = weak_from_this();
  auto call =
      client.clock.AfterFunc(kHeartbeatEvery, [weak, frame](base::Clock::TimePoint) mutable {
        if (auto self = weak.lock()) self->beat(frame);
      });
  std::lock_guard lock(mu);
  if (closed) {
    call.Stop();
    return;
  }
  heartbeat = call;
}

// Runs on the clock's timer thread: only posts and arms timers.
void Conn::beat(const std::string& frame) {
  auto op = std::make_shared<WriteOp>(frame);
  op->done = base::Chan<std::optional<base::Error>>(1);
  op->heartbeat = true;
  std::weak_ptr<Conn> weak = weak_from_this();
  std::weak_ptr<WriteOp> weak_op = op;
  op->deadline =
      client.clock.AfterFunc(kHeartbeatWriteTimeout, [weak, weak_op](base::Clock::TimePoint) {
        auto self = weak.lock();
        auto o = weak_op.lock();
        if (self && o && o->done.Len() == 0)
          self->fail(base::Error::Wrap("heartbeat", base::ErrDeadlineExceeded()));
      });
  // The next beat is armed before this one is written: once its frame is out, the schedule
  // already stands.
  armHeartbeat(frame);
  asio::post(client.ioc, [self = shared_from_this(), op] { self->enqueue(op); });
}

// ---- Client::Impl

base::Result<std::shared_ptr<Conn>> Client::Impl::connect(const base::Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (shutdown.Fired()) return base::Fail(closedByRunner());
    if (conn && !conn->dead.Fired()) return conn;
    conn.reset();
  }
  std::lock_guard dial_lock(dial_mu);
  std::chrono::nanoseconds bound;
  {
    std::lock_guard lock(mu);
    if (shutdown.Fired()) return base::Fail(closedByRunner());
    if (conn && !conn->dead.Fired()) return conn;
    bound = dial_timeout > std::chrono::nanoseconds::zero() ? dial_timeout : kDefaultDialTimeout;
  }
  auto session = sessionID();
  if (!session) return base::Fail(session.error());
  auto endpoint = EndpointURL(server, project, *session);
  if (!endpoint) return base::Fail(endpoint.error());
  auto target = parseEndpoint(*endpoint);
  if (!target) return base::Fail(base::Wrapf(target.error(), "conectando em {}", *endpoint));

  auto c = std::make_shared<Conn>(*this, ioc, std::move(*target));
  auto [dctx, cancel] = base::WithTimeout(ctx, bound, clock);
  auto st = dial(dctx, c);
  cancel();
  if (!st) {
    c->fail(st.error());
    return base::Fail(base::Wrapf(st.error(), "conectando em {}", *endpoint));
  }
  c->armHeartbeat(HeartbeatFrame(*session, project));
  {
    std::lock_guard lock(mu);
    // Checked under mu, which close() takes once `shutdown` has fired: either this sees it,
    // or close() finds the connection stored and ends it.
    if (!shutdown.Fired()) {
      // The connection takes the handler current now that its dial is done.
      c->startReading(push_handler);
      conn = c;
      return c;
    }
  }
  c->fail(closedByRunner());
  return base::Fail(closedByRunner());
}

base::Status Client::Impl::dial(const base::Context& ctx, const std::shared_ptr<Conn>& c) {
  const Target& t = c->target;
  if (t.tls) {
    if (!tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      // OpenSSL's default locations, so SSL_CERT_FILE and SSL_CERT_DIR apply.
      tls->set_default_verify_paths(ec);
      if (ec) return base::Fail(netError(ec));
      tls->set_verify_mode(ssl::verify_peer);
    }
    auto s = std::make_unique<TlsWs>(ioc, *tls);
    SSL* native = s->next_layer().native_handle();
    error_code ec;
    (void)asio::ip::make_address(t.host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
      SSL_set_tlsext_host_name(native, t.host.c_str());
    }
    c->ws = std::move(s);
  } else {
    c->ws = std::make_unique<PlainWs>(ioc);
  }
  c->withWs([&](auto& s) {
    s.read_message_max(kMaxMessageBytes);
    s.auto_fragment(false);
    if (!origin.empty()) {
      s.set_option(websocket::stream_base::decorator(
          [o = origin](websocket::request_type& req) { req.set(http::field::origin, o); }));
    }
  });

  base::Chan<std::optional<base::Error>> dialed(1);
  asio::post(ioc, [c, dialed] {
    auto finish = [c, dialed](std::optional<base::Error> e) { (void)dialed.TrySend(std::move(e)); };
    c->resolver.async_resolve(
        c->target.host, c->target.port, [c, finish](error_code ec, tcp::resolver::results_type rs) {
          if (ec) return finish(netError(ec));
          if (c->socket_closed) return finish(c->reason());
          c->withWs([&](auto& s) {
            beast::get_lowest_layer(s).async_connect(rs, [c, finish, &s](error_code ec,
                                                                         const tcp::endpoint&) {
              if (ec) return finish(netError(ec));
              // Calls from several threads share the connection: a frame written while an
              // earlier one is unacknowledged must not wait for that acknowledgement.
              error_code ignored;
              beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true), ignored);
              auto upgrade = [c, finish, &s] {
                s.async_handshake(c->target.authority, c->target.path, [c, finish](error_code ec) {
                  if (ec) return finish(netError(ec));
                  finish(std::nullopt);
                });
              };
              if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsWs>) {
                s.next_layer().async_handshake(ssl::stream_base::client,
                                               [finish, upgrade](error_code ec) {
                                                 if (ec) return finish(netError(ec));
                                                 upgrade();
                                               });
              } else {
                upgrade();
              }
            });
          });
        });
  });
  std::optional<base::Error> result;
  auto r = base::Select(ctx, base::OnRecv(dialed, [&](std::optional<std::optional<base::Error>> v) {
                          if (v) result = std::move(*v);
                        }));
  if (!r) return base::Fail(r.error());
  if (result) return base::Fail(*result);
  return {};
}

base::Status Client::Impl::attempt(const base::Context& ctx, std::string_view plugin,
                                   std::string_view action, const base::Json& body,
                                   const ResultDecoder& into) {
  auto c = connect(ctx);
  if (!c) return base::Fail(c.error());
  auto uuid = base::NewUUIDv4();
  if (!uuid) return base::Fail(uuid.error());
  auto session = sessionID();
  if (!session) return base::Fail(session.error());
  std::chrono::nanoseconds wait;
  {
    std::lock_guard lock(mu);
    wait = timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultTimeout;
  }
  auto op = std::make_shared<WriteOp>(CallFrame(*session, project, plugin, action, body, *uuid));
  op->uuid = *uuid;
  op->reply_wait = wait;
  op->slot = base::Chan<Outcome>(1);
  {
    std::lock_guard lock((*c)->mu);
    (*c)->pending.emplace(*uuid, PendingCall{op->slot, {}});
  }
  auto forget = [&] {
    base::ScheduledCall timer;
    {
      std::lock_guard lock((*c)->mu);
      auto it = (*c)->pending.find(*uuid);
      if (it == (*c)->pending.end()) return;
      timer = it->second.timer;
      (*c)->pending.erase(it);
    }
    timer.Stop();
  };
  if (auto e = ctx.Err()) {
    forget();
    return base::Fail(*e);
  }
  asio::post(ioc, [c = *c, op] { c->enqueue(op); });

  std::optional<Outcome> outcome;
  auto r = base::Select(
      ctx, base::OnRecv(op->slot, [&](std::optional<Outcome> v) { outcome = std::move(v); }),
      base::OnRecv((*c)->dead.Done(), [](auto) {}));
  forget();
  if (!r) {
    (*c)->abandon(op);
    return base::Fail(r.error());
  }
  if (outcome) {
    if (auto* reply = std::get_if<base::Json>(&*outcome)) return DecodeReplyObject(*reply, into);
    if (std::holds_alternative<TimedOut>(*outcome)) {
      drop(*c);
      return base::Fail(base::Error::Sentinel(
          fmt::format("sem resposta de {}:{} em {}", plugin, action, base::FormatDuration(wait)),
          base::Retry::may_help));
    }
    // A write that failed because the connection was failing for another reason reports
    // that reason, like every call waiting on the connection.
    if (!(*c)->dead.Fired()) {
      drop(*c);
      return base::Fail(std::get<base::Error>(std::move(*outcome)));
    }
  }
  drop(*c);
  auto why = (*c)->reason();
  return base::Fail(
      base::Error::Typed(fmt::format("conexão com o zentrel caiu antes da resposta de {}:{}: {}",
                                     plugin, action, why.Text()),
                         base::Retry::may_help, &why));
}

base::Status Client::Impl::subscription(const base::Context& ctx, std::string_view op,
                                        const std::vector<std::string>& channels) {
  if (project.empty()) return base::Fail(ErrNoProject());
  auto c = connect(ctx);
  if (!c) return base::Fail(c.error());
  auto session = sessionID();
  if (!session) return base::Fail(session.error());
  if (auto st = (*c)->write(ctx, SubscriptionFrame(op, *session, project, channels)); !st) {
    if (!ctx.Done()) drop(*c);
    return st;
  }
  std::lock_guard lock(mu);
  if (op == "+") {
    subscribed = *c;
  } else if (subscribed == *c) {
    subscribed.reset();
  }
  return {};
}

// ---- Client

std::unique_ptr<Client> Client::New(std::string server, std::string project,
                                    const base::Clock& clock) {
  ClientOptions o;
  o.Server = std::move(server);
  o.Project = std::move(project);
  return std::make_unique<Client>(std::move(o), clock);
}

Client::Client(ClientOptions opts, const base::Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(opts), clock)) {}

Client::~Client() = default;

std::string Client::Server() const { return impl_->server; }

std::string Client::Project() const { return impl_->project; }

base::Result<std::string> Client::SessionID() { return impl_->sessionID(); }

void Client::SetTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(impl_->mu);
  impl_->timeout = timeout;
}

void Client::SetDialTimeout(std::chrono::nanoseconds dial_timeout) {
  std::lock_guard lock(impl_->mu);
  impl_->dial_timeout = dial_timeout;
}

base::Status Client::Call(const base::Context& ctx, std::string_view plugin,
                          std::string_view action, const base::Json& body,
                          const ResultDecoder& into) {
  if (impl_->project.empty()) return base::Fail(ErrNoProject());
  auto st = impl_->attempt(ctx, plugin, action, body, into);
  if (st || st.error().As<APIError>() || ctx.Done() || impl_->shutdown.Fired()) return st;
  auto delay = impl_->clock.After(kRetryDelay);
  if (auto r = base::Select(ctx, base::OnRecv(delay, [](auto) {}),
                            base::OnRecv(impl_->shutdown.Done(), [](auto) {}));
      !r)
    return base::Fail(r.error());
  if (impl_->shutdown.Fired()) return st;
  return impl_->attempt(ctx, plugin, action, body, into);
}

base::Status Client::Call(const base::Context& ctx, std::string_view plugin,
                          std::string_view action, const base::Json& body, base::Json* out) {
  return Call(ctx, plugin, action, body, [out](const base::Json& payload) -> base::Status {
    if (out) *out = payload;
    return {};
  });
}

base::Status Client::Subscribe(const base::Context& ctx, const std::vector<std::string>& channels) {
  return impl_->subscription(ctx, "+", channels);
}

base::Status Client::Unsubscribe(const base::Context& ctx,
                                 const std::vector<std::string>& channels) {
  return impl_->subscription(ctx, "-", channels);
}

void Client::SetPushHandler(PushHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->push_handler = std::move(handler);
}

base::Error Client::Wait(const base::Context& ctx) {
  if (impl_->project.empty()) return ErrNoProject();
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->subscribed;
  }
  if (!c) {
    auto opened = impl_->connect(ctx);
    if (!opened) return opened.error();
    c = *opened;
  }
  if (auto st = c->dead.Wait(ctx); !st) return st.error();
  return c->reason();
}

void Client::Close() { impl_->close(); }

}  // namespace mirevo::cloud
