// The realtime client against peers that behave unusually: a backend that holds the opening
// handshake, floods pushes, sends MessagePack numbers as floats or never answers while the
// client shuts down. Every wait here is bounded in real time, so a hang fails instead of
// blocking the run.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/waitgroup.h"
#include "cloud/client.h"
#include "cloud/operations.h"
#include "devcloud/backend.h"
#include "devcloud/control.h"
#include "devcloud/server.h"

namespace mirevo::cloud {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kProject = "proj";
constexpr const char* kSession = "ws-peer";
constexpr auto kLimit = 20s;  // real time a test waits for something that must happen

base::Context Bg() { return base::Context::Background(); }

// Counts pushes; a test waits for them without sleeping.
struct PushLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Push> got;  // guarded by mu

  void Add(const Push& p) {
    std::lock_guard lock(mu);
    got.push_back(p);
    cv.notify_all();
  }
  PushHandler Handler() {
    return [this](const Push& p) { Add(p); };
  }
  bool WaitFor(std::size_t n, std::chrono::nanoseconds limit = kLimit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devcloud::Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }

  devcloud::Backend& backend() { return server_->backend(); }

  std::unique_ptr<Client> NewClient(ClientOptions o = {}) {
    if (o.Server.empty()) o.Server = server_->Url();
    if (o.Project.empty()) o.Project = kProject;
    if (o.SessionID.empty()) o.SessionID = kSession;
    return std::make_unique<Client>(std::move(o), clock_);
  }

  std::vector<devcloud::Frame> CallFrames(const std::string& op) {
    std::vector<devcloud::Frame> out;
    for (auto& f : backend().Frames()) {
      if (f.bytes.find(":" + op + "\"") != std::string::npos) out.push_back(f);
    }
    return out;
  }
  bool WaitCallFrames(const std::string& op, std::size_t n) {
    return backend().WaitFor([&](const devcloud::Backend&) { return CallFrames(op).size() >= n; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
  }

  // Real time: these tests are about what the peer sends, not about timers.
  base::RealClock clock_;
  std::unique_ptr<devcloud::Server> server_;
};

// A backend that accepts the TCP connection at once but completes the WebSocket upgrade only
// when the test releases it; then it sends one push and goes quiet.
class HeldHandshakeBackend {
 public:
  explicit HeldHandshakeBackend(std::string push) : push_(std::move(push)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~HeldHandshakeBackend() {
    thread_.request_stop();
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    thread_.join();
    ::close(listen_fd_);
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // True once the client's TCP connection was accepted: its dial is under way.
  bool WaitAccepted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return accepted_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve(std::stop_token stop) {
    namespace asio = boost::asio;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::unique_lock lock(mu_);
      accepted_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    asio::io_context ioc;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().assign(asio::ip::tcp::v4(), fd);
    boost::system::error_code ec;
    ws.accept(ec);
    if (!ec) {
      ws.text(true);
      ws.write(asio::buffer(push_), ec);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop.stop_requested(); });
  }

  const std::string push_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepted_ = false;  // guarded by mu_
  bool released_ = false;  // guarded by mu_
  std::jthread thread_;
};

// The handler a connection captures is the one current once its dial has completed: one set
// while the opening handshake is still under way belongs to that connection.
TEST_F(PeerTest, APushHandlerSetWhileTheDialIsUnderWayIsCaptured) {
  PushLog log;  // outlives the client, which joins the handlers
  HeldHandshakeBackend held(R"({"smh":"<:c:first","data":{}})");
  auto c = NewClient({.Server = held.Url()});
  std::promise<base::Status> subscribed;
  std::jthread t([&] { subscribed.set_value(c->Subscribe(Bg(), {"ch"})); });
  ASSERT_TRUE(held.WaitAccepted());
  c->SetPushHandler(log.Handler());
  held.Release();
  auto st = subscribed.get_future().get();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(log.WaitFor(1, 5s)) << "the push of the new connection never reached the handler";
}

// Every parsed push goes to the handler on a task of its own; a handler that takes its time
// (an upload answering a blob request) must not make the reader throw later pushes away.
TEST_F(PeerTest, PushesArrivingWhileManyHandlersAreBusyAreNotLost) {
  // These outlive the client, which joins the push handlers that use them.
  base::Signal release;
  PushLog log;
  constexpr std::size_t kPushes = 70;  // more than the default bound on running handlers
  auto c = NewClient();
  c->SetPushHandler([&](const Push& p) {
    release.Wait();
    log.Add(p);
  });
  Json out;
  ASSERT_TRUE(c->Call(Bg(), "dev", "echo", Json::object(), &out));
  devcloud::Outgoing push;
  push.bytes = R"({"smh":"<:c:blob.fetch","data":{}})";
  for (std::size_t i = 0; i < kPushes; ++i) ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  // The reply comes after every push on the same stream: all of them have been read.
  ASSERT_TRUE(c->Call(Bg(), "dev", "echo", Json::object(), &out));
  release.Fire();
  log.WaitFor(kPushes, 5s);
  EXPECT_EQ(log.Size(), kPushes);
}

// A MessagePack reply is turned into JSON before it is read, and whole numbers are written as
// plain decimal digits: an integer field that a backend's encoder sent as a float64 (as
// JavaScript encoders do past 32 bits) reads as that integer.
TEST_F(PeerTest, AMessagePackFloatHoldingAWholeNumberFillsAnIntegerField) {
  auto c = NewClient();
  devcloud::Runner r;
  r.name = "laptop";
  Session s = Authenticated(*c, backend().AddRunner(r).token);
  devcloud::Rule rule;
  rule.plugin = "diary";
  rule.action = "ack";
  rule.msgpack = true;
  rule.merge = devcloud::Json{{"diarySeq", 5000000000.0}};
  rule.times = 0;
  backend().AddRule(rule);
  auto ack = s.DiaryAck(Bg(), 7);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->DiarySeq, 5000000000);
}

// A push handler that answers through the client (as the blob server does) while the client is
// destroyed: the destructor ends the connection, and must not let that answer dial the backend
// again, nor wait for it to time out there.
TEST_F(PeerTest, DestroyingTheClientDoesNotDialAgainForABusyPushHandler) {
  std::promise<base::Status> answered;  // outlives the client, which joins the handler
  std::unique_ptr<Client> c = NewClient();
  c->SetTimeout(2s);
  Client* raw = c.get();
  c->SetPushHandler([&answered, raw](const Push&) {
    answered.set_value(raw->Call(Bg(), "dev", "answer", Json::object()));
  });
  devcloud::Rule rule;
  rule.plugin = "dev";
  rule.action = "answer";
  rule.withhold = true;  // the backend never confirms: the handler waits for its reply
  rule.times = 0;
  backend().AddRule(rule);
  Json out;
  ASSERT_TRUE(c->Call(Bg(), "dev", "echo", Json::object(), &out));
  devcloud::Outgoing push;
  push.bytes = R"({"smh":"<:c:blob.fetch","data":{}})";
  ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  ASSERT_TRUE(WaitCallFrames("dev:answer", 1));
  c.reset();
  auto frames = CallFrames("dev:answer");
  std::set<devcloud::ConnId> conns;
  for (const auto& f : frames) conns.insert(f.conn);
  EXPECT_EQ(frames.size(), 1u) << "the handler's call was sent again during destruction";
  EXPECT_EQ(conns.size(), 1u) << "the destructor let a new connection be dialled";
}

// A message of exactly 32 MiB is within the limit: the reply it carries answers its call and
// the connection stays.
TEST_F(PeerTest, AReplyOfExactly32MiBIsAccepted) {
  // Reading 32 MiB takes tens of seconds under ThreadSanitizer: longer than the default reply
  // timeout, which would drop the connection and retry.
  constexpr auto kBigLimit = std::chrono::minutes(5);
  auto c = NewClient({.Timeout = kBigLimit});
  devcloud::Rule rule;
  rule.plugin = "dev";
  rule.action = "echo";
  rule.withhold = true;
  backend().AddRule(rule);
  auto [ctx, cancel] = base::WithCancel(Bg());
  std::promise<base::Status> done;
  Json out;
  std::jthread t([&, ctx = ctx] {
    done.set_value(c->Call(ctx, "dev", "echo", Json{{"x", 1}}, &out));
  });
  ASSERT_TRUE(WaitCallFrames("dev:echo", 1));
  const std::string uuid = Json::parse(CallFrames("dev:echo")[0].bytes)["uuid"];
  std::string error;
  auto big =
      devcloud::BuildPush(devcloud::Json{{"session", kSession},
                                         {"frame", {{"uuid", uuid}, {"data", {{"ok", true}}}}},
                                         {"padTo", kMaxMessageBytes}},
                          &error);
  ASSERT_TRUE(big) << error;
  ASSERT_EQ(big->bytes.size(), kMaxMessageBytes);
  ASSERT_EQ(backend().PushToSession(kSession, *big), 1);
  auto f = done.get_future();
  const bool answered = f.wait_for(kBigLimit) == std::future_status::ready;
  cancel();
  auto st = f.get();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out, Json({{"ok", true}}));
  ASSERT_TRUE(c->Call(Bg(), "dev", "echo", Json::object(), &out));
  auto frames = CallFrames("dev:echo");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].conn, frames[1].conn);
}

}  // namespace
}  // namespace mirevo::cloud
