// The realtime client against the stand-in backend on 127.0.0.1 and against peers that behave
// unusually (a held handshake, a push flood, MessagePack floats), its timers on a fake clock.

#include "cloud/client.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/waitgroup.h"
#include "cloud/operations.h"
#include "devcloud/backend.h"
#include "devcloud/control.h"
#include "devcloud/server.h"
#include "testing/temp_dir.h"

namespace mirevo::cloud {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kProject = "proj";
constexpr const char* kSession = "ws-test";
constexpr auto kLimit = 20s;  // real time a test waits for the backend before it fails

base::Context Bg() { return base::Context::Background(); }

// Collects pushes; a test waits for them without sleeping.
struct PushLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Push> got;  // guarded by mu

  PushHandler Handler() {
    return [this](const Push& p) {
      std::lock_guard lock(mu);
      got.push_back(p);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return got.size() >= n; });
  }
  std::vector<Push> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

class SilentBackend;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start(devcloud::ServerOptions opts = {}) {
    auto s = devcloud::Server::Start(std::move(opts));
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
  // A client subscribed on `silent`, its heartbeat armed; `fd` receives its socket. Null, the
  // failure reported, when a step fails.
  std::unique_ptr<Client> SubscribedOn(const SilentBackend& silent, int& fd);

  // The call frames received for `op` ("plugin:action").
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
  bool WaitFrames(std::size_t n) {
    return backend().WaitFor([&](const devcloud::Backend& b) { return b.Frames().size() >= n; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
  }

  // Fires the clock's timers that are due within the retry delay (the retry waits), and only
  // those, until `done` holds: reply timeouts and heartbeats lie much further ahead.
  bool DriveRetries(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      auto next = clock_.NextTimer();
      if (next && *next <= clock_.Now() + kRetryDelay) {
        clock_.Set(*next);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

  devcloud::Rule RuleFor(std::string plugin, std::string action) {
    devcloud::Rule r;
    r.plugin = std::move(plugin);
    r.action = std::move(action);
    return r;
  }

  base::FakeClock clock_;
  std::unique_ptr<devcloud::Server> server_;
};

Json Echo(Client& c, const Json& body, base::Status* st = nullptr) {
  Json out;
  auto r = c.Call(Bg(), "dev", "echo", body, &out);
  if (st) *st = r;
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return out;
}

// Calls from several threads that start their writes themselves while another thread keeps
// ending the connection and firing heartbeats and reply timeouts: every call returns (its own
// reply or an error) instead of hanging on the connection's stream lock, no call gets another
// call's reply, and the client still works afterwards. A hang fails through the test timeout.
void RaceCallsWithCloseAndTimers(Client& c, base::FakeClock& clock) {
  constexpr int kThreads = 6, kCalls = 30;
  std::atomic<int> returned{0}, foreign{0};
  {
    std::atomic<bool> stop{false};
    std::jthread closer([&] {
      for (int round = 0; !stop; ++round) {
        if (round % 2 == 0) c.Close();
        clock.Advance(kHeartbeatEvery + kHeartbeatWriteTimeout);
        std::this_thread::sleep_for(100us);
      }
    });
    {
      std::vector<std::jthread> callers;
      for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < kCalls; ++i) {
            const Json body = {{"i", i}, {"t", t}};
            Json out;
            if (c.Call(Bg(), "dev", "echo", body, &out) && out != body) foreign++;
            returned++;
          }
        });
      }
    }
    stop = true;
  }
  EXPECT_EQ(returned.load(), kThreads * kCalls);
  EXPECT_EQ(foreign.load(), 0);
  Json out;
  ASSERT_TRUE(c.Call(Bg(), "dev", "echo", Json{{"after", true}}, &out));
  EXPECT_EQ(out, Json({{"after", true}}));
}

TEST_F(ClientTest, FramesAreByteExactAtTheBackend) {
  auto c = NewClient({.Project = "a/b c"});
  ASSERT_TRUE(c->Subscribe(Bg(), {"runner:r1", "x"}));
  Json body = Json::object();
  body["big"] = std::int64_t{9007199254740993};
  body["s"] = "<&>";
  ASSERT_EQ(Echo(*c, body), Json::parse(R"({"big":9007199254740993,"s":"<&>"})"));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the heartbeat
  clock_.Advance(kHeartbeatEvery);
  ASSERT_TRUE(WaitFrames(3));
  // The backend can hold the beat before the client has seen its write end; jumping the clock
  // past the beat's write deadline then would fail a connection that is fine. A call written
  // after the beat returns only once that write has ended.
  ASSERT_EQ(Echo(*c, Json::object()), Json::object());
  clock_.Advance(kHeartbeatEvery);
  ASSERT_TRUE(WaitFrames(5));

  auto frames = backend().Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].bytes, R"({"data":{"channels":["runner:r1","x"]},"smh":"+:ws-test:a/b c"})");
  auto call = Json::parse(frames[1].bytes);
  std::string uuid = call["uuid"];
  EXPECT_TRUE(std::regex_match(
      uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_EQ(frames[1].bytes, R"({"data":{"big":9007199254740993,"s":"\u003c\u0026\u003e"},)"
                             R"("smh":"\u003e:ws-test:a/b c:dev:echo","uuid":")" +
                                 uuid + "\"}");
  EXPECT_EQ(frames[2].bytes, R"({"data":{},"smh":"\u003e:ws-test:a/b c:ping"})");
  EXPECT_EQ(Json::parse(frames[3].bytes)["smh"], ">:ws-test:a/b c:dev:echo");
  EXPECT_EQ(frames[4].bytes, frames[2].bytes);
  for (const auto& f : frames) EXPECT_FALSE(f.binary);

  auto conns = backend().Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/ws/a%2Fb%20c/ws-test");
  EXPECT_EQ(conns[0].project, "a/b c");
  EXPECT_EQ(conns[0].origin, "https://127.0.0.1:" + std::to_string(server_->Port()));
}

TEST_F(ClientTest, GivenOriginAndGeneratedSessionIdentity) {
  auto c = std::make_unique<Client>(
      ClientOptions{
          .Server = server_->Url() + "/", .Project = kProject, .Origin = "https://app.example"},
      clock_);
  auto id = c->SessionID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  Echo(*c, Json::object());
  auto conns = backend().Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].origin, "https://app.example");
  c->Close();
  Echo(*c, Json::object());  // a new connection, the same identity
  auto frames = backend().Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].conn, frames[1].conn);
  for (const auto& f : frames) EXPECT_EQ(f.session, *id);
  EXPECT_EQ(c->SessionID().value(), *id);
  // The server base lost its one trailing "/".
  EXPECT_EQ(c->Server(), server_->Url());
}

TEST_F(ClientTest, NoProjectFailsBeforeAnyDial) {
  auto c = std::make_unique<Client>(ClientOptions{.Server = server_->Url()}, clock_);
  auto call = c->Call(Bg(), "dev", "echo", Json::object());
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(ErrNoProject()));
  auto sub = c->Subscribe(Bg(), {"x"});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().Is(ErrNoProject()));
  auto unsub = c->Unsubscribe(Bg(), {"x"});
  ASSERT_FALSE(unsub);
  EXPECT_TRUE(unsub.error().Is(ErrNoProject()));
  EXPECT_TRUE(c->Wait(Bg()).Is(ErrNoProject()));
  // A dial would show here: the handshake completes before the client returns.
  EXPECT_TRUE(backend().Connections().empty());
  EXPECT_TRUE(backend().Frames().empty());
}

TEST_F(ClientTest, ConcurrentCallsFromManyThreadsEachGetTheirOwnReply) {
  auto c = NewClient();
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          Json body = {{"i", i}, {"t", t}};
          Json out;
          auto st = c->Call(Bg(), "dev", "echo", body, &out);
          if (st && out == body) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(backend().Connections().size(), 1u);  // one connection carried them all
}

TEST_F(ClientTest, CallsRacingCloseAndTimersAllReturn) {
  auto c = NewClient();
  RaceCallsWithCloseAndTimers(*c, clock_);
}

TEST_F(ClientTest, MessagePackRepliesBehaveLikeJson) {
  auto c = NewClient();
  Json body = {{"n", std::uint64_t{18446744073709551615u}},
               {"neg", std::int64_t{-9007199254740993}},
               {"list", {1, "two", nullptr, true}},
               {"obj", {{"b", 1.5}, {"a", "<x>"}}}};
  Json as_json = Echo(*c, body);
  backend().UpdateSettings([](devcloud::Settings& s) { s.msgpack = true; });
  Json as_msgpack = Echo(*c, body);
  EXPECT_EQ(nlohmann::json(as_json), nlohmann::json(body));
  EXPECT_EQ(as_msgpack.dump(), as_json.dump());  // same members, same order
  // Errors too.
  auto rule = RuleFor("dev", "echo");
  rule.error = "boom";
  rule.details = "why";
  backend().AddRule(rule);
  auto st = c->Call(Bg(), "dev", "echo", body);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<APIError>(), nullptr);
  EXPECT_EQ(st.error().As<APIError>()->Message, "boom: why");
}

TEST_F(ClientTest, AnAPIErrorIsNeverRetriedButADecodingErrorIs) {
  auto c = NewClient();
  auto rule = RuleFor("dev", "echo");
  rule.error = "unknown runnerToken";
  backend().AddRule(rule);
  auto st = c->Call(Bg(), "dev", "echo", Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown runnerToken");
  EXPECT_EQ(CallFrames("dev:echo").size(), 1u);

  std::atomic<int> calls{0};
  auto decode_fails = [&](const Json&) -> base::Status {
    calls++;
    return base::Fail("cannot decode");
  };
  std::promise<base::Status> result;
  std::jthread t(
      [&] { result.set_value(c->Call(Bg(), "dev", "echo", Json::object(), decode_fails)); });
  auto fut = result.get_future();
  ASSERT_TRUE(DriveRetries([&] { return fut.wait_for(0s) == std::future_status::ready; }));
  auto second = fut.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "cannot decode");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(CallFrames("dev:echo").size(), 3u);
}

// One call times out: the connection is dropped, the other call waiting on it learns that the
// runner closed it, and both retry once on a new connection.
TEST_F(ClientTest, ATimedOutCallDropsTheConnectionAndTheOthersRetry) {
  auto c = NewClient();
  auto first = RuleFor("dev", "echo");
  first.withhold = true;  // once
  backend().AddRule(first);
  auto other = RuleFor("dev", "slow");
  other.withhold = true;
  other.times = 2;
  backend().AddRule(other);

  std::promise<base::Status> x_done, y_done;
  Json x_out;
  std::jthread x([&] { x_done.set_value(c->Call(Bg(), "dev", "echo", Json{{"x", 1}}, &x_out)); });
  ASSERT_TRUE(WaitCallFrames("dev:echo", 1));
  ASSERT_TRUE(clock_.WaitForTimers(2));  // heartbeat and x's reply timeout
  clock_.Advance(20s);
  std::jthread y([&] { y_done.set_value(c->Call(Bg(), "dev", "slow", Json::object())); });
  ASSERT_TRUE(WaitCallFrames("dev:slow", 1));
  ASSERT_TRUE(clock_.WaitForTimers(3));
  clock_.Advance(10s);  // x's timeout passes; y's is 20 s away

  auto xf = x_done.get_future();
  ASSERT_TRUE(DriveRetries([&] {
    return xf.wait_for(0s) == std::future_status::ready && CallFrames("dev:slow").size() >= 2;
  }));
  auto xs = xf.get();
  ASSERT_TRUE(xs) << xs.error().Text();
  EXPECT_EQ(x_out, Json({{"x", 1}}));

  auto echo = CallFrames("dev:echo");
  auto slow = CallFrames("dev:slow");
  ASSERT_EQ(echo.size(), 2u);
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_EQ(echo[0].conn, slow[0].conn);
  EXPECT_NE(echo[1].conn, echo[0].conn);
  EXPECT_EQ(slow[1].conn, echo[1].conn);
  EXPECT_NE(Json::parse(slow[0].bytes)["uuid"],
            Json::parse(slow[1].bytes)["uuid"]);  // a uuid per attempt

  // y's second attempt waits on the new connection; ending it shows the lost-connection message.
  c->Close();
  auto ys = y_done.get_future().get();
  ASSERT_FALSE(ys);
  EXPECT_EQ(
      ys.error().Text(),
      "conexão com o zentrel caiu antes da resposta de dev:slow: conexão fechada pelo runner");
}

TEST_F(ClientTest, AReplyTimeoutIsReportedAfterTheRetry) {
  auto c = NewClient();
  c->SetTimeout(5s);
  auto rule = RuleFor("dev", "echo");
  rule.withhold = true;
  rule.times = 0;
  backend().AddRule(rule);
  std::promise<base::Status> done;
  std::jthread t([&] { done.set_value(c->Call(Bg(), "dev", "echo", Json::object())); });
  auto f = done.get_future();
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(WaitCallFrames("dev:echo", attempt));
    ASSERT_TRUE(DriveRetries(
        [&] { return clock_.NextTimer() && *clock_.NextTimer() == clock_.Now() + 5s; }));
    clock_.Advance(5s);
    if (attempt == 1) {
      ASSERT_TRUE(DriveRetries([&] { return CallFrames("dev:echo").size() >= 2; }));
    }
  }
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sem resposta de dev:echo em 5s");
  // Each timeout dropped its connection.
  auto frames = CallFrames("dev:echo");
  EXPECT_NE(frames[0].conn, frames[1].conn);
}

// The caller's context ends: its uuid is forgotten (the late reply goes to the push handler)
// and the connection stays for the next call.
TEST_F(ClientTest, AnEndedCallerContextKeepsTheConnection) {
  PushLog log;  // outlives the client, which joins the push handlers that write to it
  auto c = NewClient();
  c->SetPushHandler(log.Handler());
  auto rule = RuleFor("dev", "echo");
  rule.withhold = true;  // the reply is sent below, once the caller has given up
  backend().AddRule(rule);
  auto [ctx, cancel] = base::WithCancel(Bg());
  std::promise<base::Status> done;
  std::jthread t([&, ctx = ctx] {
    done.set_value(c->Call(ctx, "dev", "echo", Json{{"late", true}}));
  });
  ASSERT_TRUE(WaitCallFrames("dev:echo", 1));
  cancel();
  auto st = done.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");

  devcloud::Outgoing reply;
  reply.bytes = Json({{"smh", "<:ws-test:proj:dev:echo"},
                      {"uuid", Json::parse(CallFrames("dev:echo")[0].bytes)["uuid"]},
                      {"data", {{"late", true}}}})
                    .dump();
  ASSERT_EQ(backend().PushToSession(kSession, reply), 1);
  ASSERT_TRUE(log.WaitFor(1));
  auto late = log.Got()[0];
  EXPECT_EQ(late.SMH, "<:ws-test:proj:dev:echo");
  EXPECT_EQ(Json::parse(late.Data), Json({{"late", true}}));
  Echo(*c, Json::object());
  auto frames = CallFrames("dev:echo");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].conn, frames[1].conn);
}

TEST_F(ClientTest, GarbageAndUnparsablePushesAreDroppedWithoutHarm) {
  PushLog log;  // outlives the client, which joins the push handlers that write to it
  auto c = NewClient();
  c->SetPushHandler(log.Handler());
  Echo(*c, Json::object());
  auto send = [&](std::string bytes, bool binary) {
    devcloud::Outgoing o;
    o.bytes = std::move(bytes);
    o.binary = binary;
    EXPECT_EQ(backend().PushToSession(kSession, o), 1);
  };
  send("garbage", false);
  send("\xc1\xc1\xc1", true);             // neither MessagePack nor JSON
  send(R"({"smh":5,"data":{}})", false);  // "smh" not a string
  send(R"(["not","an","object"])", false);
  send(R"({"uuid":"no-such-call","data":{"type":"e1"}})", false);  // no call: a push
  auto good = nlohmann::json::to_msgpack(nlohmann::json{{"smh", "<:c:e2"}, {"data", {{"id", 7}}}});
  send(std::string(good.begin(), good.end()), true);
  ASSERT_TRUE(log.WaitFor(2));
  Echo(*c, Json::object());
  std::set<std::string> events;
  for (const auto& p : log.Got()) events.insert(p.Event);
  EXPECT_EQ(events, (std::set<std::string>{"e1", "e2"}));
  EXPECT_EQ(log.Got().size(), 2u);
  auto frames = CallFrames("dev:echo");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].conn, frames[1].conn);
}

TEST_F(ClientTest, AMessageOver32MiBEndsTheConnectionAndWaitingCallsLearnIt) {
  auto c = NewClient();
  ASSERT_TRUE(c->Subscribe(Bg(), {"ch"}));
  auto rule = RuleFor("dev", "echo");
  rule.withhold = true;
  backend().AddRule(rule);
  std::promise<base::Status> done;
  std::jthread t([&] { done.set_value(c->Call(Bg(), "dev", "echo", Json{{"a", 1}})); });
  ASSERT_TRUE(WaitCallFrames("dev:echo", 1));

  std::string error;
  auto big = devcloud::BuildPush(Json{{"session", kSession},
                                      {"event", "big"},
                                      {"payload", Json::object()},
                                      {"padTo", kMaxMessageBytes + 1}},
                                 &error);
  ASSERT_TRUE(big) << error;
  ASSERT_EQ(big->bytes.size(), kMaxMessageBytes + 1);
  ASSERT_EQ(backend().PushToSession(kSession, *big), 1);
  base::Error why = c->Wait(Bg());  // the subscribed connection
  EXPECT_THAT(why.Text(), HasSubstr("exceeded"));

  auto f = done.get_future();
  ASSERT_TRUE(DriveRetries([&] { return f.wait_for(0s) == std::future_status::ready; }));
  auto st = f.get();
  ASSERT_TRUE(st) << st.error().Text();  // learned at once, and the retry went through
  auto frames = CallFrames("dev:echo");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].conn, frames[1].conn);
}

// The client's own socket to a backend on `port`: the process's one TCP socket whose peer is
// that port (the backend's side has it as its own address). -1 when there is not exactly one.
int ClientSocket(std::uint16_t port) {
  int found = -1, count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{}, self{};
    socklen_t plen = sizeof peer, slen = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0 ||
        peer.sin_family != AF_INET)
      continue;
    if (ntohs(peer.sin_port) == port && ntohs(self.sin_port) != port) {
      found = fd;
      ++count;
    }
  }
  return count == 1 ? found : -1;
}

// A socket listening on 127.0.0.1 at a port of the system's choosing, with a fixed receive
// buffer of `rcvbuf` bytes when not 0 (a fixed size also stops the kernel growing it); -1,
// the failure reported, when that fails.
int ListenOnLoopback(std::uint16_t& port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A backend that completes one opening handshake and then never reads or writes again. Its
// receive buffer is small and fixed, so a client write much bigger than the client's own send
// buffer can never end.
class SilentBackend {
 public:
  SilentBackend() {
    listen_fd_ = ListenOnLoopback(port_, /*rcvbuf=*/4096);
    if (listen_fd_ < 0) return;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~SilentBackend() {
    thread_.request_stop();
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a pending accept
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    thread_.join();
    ::close(listen_fd_);
  }

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(std::stop_token stop) {
    namespace asio = boost::asio;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    asio::io_context ioc;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().assign(asio::ip::tcp::v4(), fd);
    boost::system::error_code ec;
    ws.accept(ec);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop.stop_requested(); });
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::jthread thread_;
};

// Wait() bounded in real time, so a connection that never ends fails the test instead of
// hanging it.
base::Error WaitAtMost(Client& c, std::chrono::nanoseconds limit) {
  static const base::RealClock real;
  auto [ctx, cancel] = base::WithTimeout(Bg(), limit, real);
  base::Error e = c.Wait(ctx);
  cancel();
  return e;
}

TEST_F(ClientTest, AFailedHeartbeatWriteEndsTheConnectionWithItsError) {
  SilentBackend silent;
  int fd = -1;
  auto c = SubscribedOn(silent, fd);
  ASSERT_TRUE(c);
  // The network refuses to send; the backend, reading nothing, never ends the stream itself.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  clock_.Advance(kHeartbeatEvery);
  EXPECT_EQ(WaitAtMost(*c, kLimit).Text(), "Broken pipe");
}

// A call far bigger than the socket buffers, made on a thread of its own to a backend that
// reads nothing: its write starts and never ends. The call is cancelled at destruction, so a
// failed assertion never leaves it blocked.
class StuckCall {
 public:
  StuckCall(Client& c, int fd) : fd_(fd) {
    thread_ = std::jthread([this, &c, ctx = scope_.first] {
      done_.set_value(c.Call(ctx, "dev", "echo", Json{{"pad", std::string(16u << 20, 'x')}}));
    });
  }
  ~StuckCall() { scope_.second(); }

  // Waits until the kernel holds part of the frame: the write is under way.
  bool Started() const {
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    for (int queued = 0; queued < (64 << 10); std::this_thread::sleep_for(1ms)) {
      if (std::chrono::steady_clock::now() >= limit || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
        ADD_FAILURE() << "the big write never started";
        return false;
      }
    }
    return true;
  }

  // Cancels the call and returns the error it ended with.
  std::string End() {
    scope_.second();
    if (result_.wait_for(kLimit) != std::future_status::ready) return "the call never ended";
    const base::Status st = result_.get();
    return st ? "succeeded" : st.error().Text();
  }

 private:
  const int fd_;
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  std::promise<base::Status> done_;
  std::future<base::Status> result_ = done_.get_future();
  std::jthread thread_;  // last: joined first, after the destructor has cancelled the call
};

std::unique_ptr<Client> ClientTest::SubscribedOn(const SilentBackend& silent, int& fd) {
  auto c = NewClient({.Server = silent.Url()});
  if (auto st = c->Subscribe(Bg(), {"ch"}); !st) {
    ADD_FAILURE() << "subscribe: " << st.error().Text();
    return nullptr;
  }
  if (!clock_.WaitForTimers(1)) {  // the heartbeat
    ADD_FAILURE() << "no heartbeat armed";
    return nullptr;
  }
  fd = ClientSocket(silent.Port());
  if (fd < 0) {
    ADD_FAILURE() << "the client's socket was not found";
    return nullptr;
  }
  return c;
}

TEST_F(ClientTest, AHeartbeatThatCannotBeWrittenWithinItsDeadlineEndsTheConnection) {
  SilentBackend silent;
  int fd = -1;
  auto c = SubscribedOn(silent, fd);
  ASSERT_TRUE(c);

  // The beat queues behind a write that never ends.
  StuckCall big(*c, fd);
  ASSERT_TRUE(big.Started());
  clock_.Advance(kHeartbeatEvery);
  clock_.Advance(kHeartbeatWriteTimeout);
  ASSERT_EQ(WaitAtMost(*c, kLimit).Text(), "heartbeat: context deadline exceeded");

  // The stuck call learned it too: the only timer left is its retry delay.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(clock_.NextTimer(), clock_.Now() + kRetryDelay);
  EXPECT_EQ(big.End(), "context canceled");
}

// A caller that gives up while its write is under way leaves the connection to the others;
// only a write still not ended a heartbeat's write allowance later, stuck, ends it.
TEST_F(ClientTest, AnAbandonedWriteEndsTheConnectionOnlyWhenItStaysStuck) {
  SilentBackend silent;
  int fd = -1;
  auto c = SubscribedOn(silent, fd);
  ASSERT_TRUE(c);
  StuckCall big(*c, fd);
  ASSERT_TRUE(big.Started());
  EXPECT_EQ(big.End(), "context canceled");

  ASSERT_TRUE(clock_.WaitForTimers(2));  // the heartbeat and the stuck write's allowance
  EXPECT_EQ(WaitAtMost(*c, 100ms).Text(), "context deadline exceeded") << "still open";
  clock_.Advance(kHeartbeatWriteTimeout);
  EXPECT_EQ(WaitAtMost(*c, kLimit).Text(), kClosedByRunner);
}

TEST_F(ClientTest, APushHandlerIsCapturedWhenTheConnectionIsDialled) {
  PushLog log;  // outlives the client, which joins the push handlers that write to it
  auto c = NewClient();
  Echo(*c, Json::object());
  c->SetPushHandler(log.Handler());
  devcloud::Outgoing push;
  push.bytes = R"({"smh":"<:c:first","data":{}})";
  ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  Echo(*c, Json::object());  // the push was read before this reply
  c->Close();
  Echo(*c, Json::object());
  push.bytes = R"({"smh":"<:c:second","data":{}})";
  ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  ASSERT_TRUE(log.WaitFor(1));
  Echo(*c, Json::object());
  auto got = log.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event, "second");
}

// Pushes run on a bounded set of tasks; the reader drops what finds them all busy and goes on
// delivering replies.
TEST_F(ClientTest, BusyPushHandlersNeverStallTheReader) {
  // These outlive the client, which joins the push handlers that use them.
  base::Signal release;
  PushLog log;
  auto record = log.Handler();
  // Room for two small pushes ("<:c:queued", "queued", "{}": 18 bytes each).
  auto c = NewClient({.MaxPushTasks = 1, .MaxQueuedPushes = 2, .MaxQueuedPushBytes = 40});
  c->SetPushHandler([&](const Push& p) {
    record(p);
    if (p.Event == "hold") release.Wait();
  });
  Echo(*c, Json::object());
  devcloud::Outgoing push;
  push.bytes = R"({"smh":"<:c:hold","data":{}})";
  ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  ASSERT_TRUE(log.WaitFor(1));
  // The only slot is held: a push too big for the queue's bytes is dropped, two small ones
  // wait in the queue, and the ones after them are dropped.
  push.bytes = R"({"smh":"<:c:dropped","data":{"pad":"0123456789012345678901234567890123456789"}})";
  ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  push.bytes = R"({"smh":"<:c:queued","data":{}})";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  push.bytes = R"({"smh":"<:c:dropped","data":{}})";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  Echo(*c, Json::object());  // replies still flow while the only push slot is held
  EXPECT_EQ(log.Got().size(), 1u);
  release.Fire();
  ASSERT_TRUE(log.WaitFor(3));
  push.bytes = R"({"smh":"<:c:later","data":{}})";
  ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  ASSERT_TRUE(log.WaitFor(4));
  std::vector<std::string> events;
  for (const auto& p : log.Got()) events.push_back(p.Event);
  EXPECT_EQ(events, (std::vector<std::string>{"hold", "queued", "queued", "later"}));
}

TEST_F(ClientTest, WaitReturnsTheReasonTheConnectionEnded) {
  auto c = NewClient();
  ASSERT_TRUE(c->Subscribe(Bg(), {"ch"}));
  ASSERT_TRUE(backend().WaitFor(
      [](const devcloud::Backend& b) {
        auto conns = b.Connections();
        return conns.size() == 1 && conns[0].channels == std::set<std::string>{"ch"};
      },
      10000ms));
  ASSERT_EQ(backend().Drop(kSession, devcloud::CloseMode::handshake), 1);
  base::Error closed = c->Wait(Bg());
  EXPECT_FALSE(closed.Text().empty());
  EXPECT_NE(closed.Text(), "context canceled");

  ASSERT_TRUE(c->Subscribe(Bg(), {"ch"}));
  std::promise<base::Error> waited;
  std::jthread t([&] { waited.set_value(c->Wait(Bg())); });
  // Closing before Wait has taken the subscription makes it watch a new connection: close
  // until it returns.
  auto w = waited.get_future();
  for (int i = 0; i < 2000 && w.wait_for(10ms) != std::future_status::ready; ++i) c->Close();
  ASSERT_EQ(w.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(w.get().Text(), "conexão fechada pelo runner");

  // Unsubscribing clears the subscription: Wait watches the current connection instead.
  ASSERT_TRUE(c->Subscribe(Bg(), {"ch"}));
  ASSERT_TRUE(c->Unsubscribe(Bg(), {"ch"}));
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  EXPECT_EQ(c->Wait(ctx).Text(), "context canceled");
  EXPECT_TRUE(backend().WaitFor(
      [](const devcloud::Backend& b) {
        auto f = b.Frames();
        return !f.empty() &&
               f.back().bytes == R"({"data":{"channels":["ch"]},"smh":"-:ws-test:proj"})";
      },
      10000ms));
}

// A server that accepts the connection and never answers the handshake.
TEST_F(ClientTest, DialTimeoutBoundsTheOpeningHandshake) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto c = NewClient({.Server = url});
  c->SetDialTimeout(5s);
  std::promise<base::Error> done;
  std::jthread t([&] { done.set_value(c->Wait(Bg())); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(clock_.NextTimer(), clock_.Now() + 5s);
  clock_.Advance(5s);
  EXPECT_EQ(done.get_future().get().Text(),
            "conectando em " + url + "/ws/proj/ws-test: context deadline exceeded");
  ::close(fd);
}

TEST_F(ClientTest, AnUnreachableServerFailsWithTheEndpoint) {
  auto c = NewClient({.Server = "ftp://127.0.0.1:1"});
  EXPECT_THAT(c->Wait(Bg()).Text(),
              StartsWith("conectando em ftp://127.0.0.1:1/ws/proj/ws-test: "));
}

class ClientTlsTest : public ClientTest {
 protected:
  void SetUp() override {
    const std::string cmd = std::string(MIREVO_MAKE_TEST_CERT) + " " + dir_.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    devcloud::ServerOptions opts;
    opts.tls_cert = dir_.Sub("server.pem");
    opts.tls_key = dir_.Sub("server.key");
    Start(opts);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  mirevo::testing::TempDir dir_;
};

TEST_F(ClientTlsTest, TrustedThroughSslCertFile) {
  ASSERT_THAT(server_->Url(), StartsWith("wss://127.0.0.1:"));
  ::setenv("SSL_CERT_FILE", dir_.Sub("ca.pem").c_str(), 1);
  auto c = NewClient();
  EXPECT_EQ(Echo(*c, Json{{"tls", true}}), Json({{"tls", true}}));
}

// The TLS stream carries the most state between a read and a write in flight.
TEST_F(ClientTlsTest, CallsRacingCloseAndTimersAllReturn) {
  ::setenv("SSL_CERT_FILE", dir_.Sub("ca.pem").c_str(), 1);
  auto c = NewClient();
  RaceCallsWithCloseAndTimers(*c, clock_);
}

TEST_F(ClientTlsTest, AnUntrustedCertificateFailsTheDial) {
  // A store that holds no authority at all: the server's chain cannot be verified.
  ::setenv("SSL_CERT_FILE", dir_.Write("empty.pem", "").c_str(), 1);
  auto c = NewClient();
  std::string text = c->Wait(Bg()).Text();
  EXPECT_THAT(text, StartsWith("conectando em " + server_->Url() + "/ws/proj/ws-test: "));
  EXPECT_THAT(text, HasSubstr("certificate verify failed"));
  EXPECT_TRUE(backend().Frames().empty());
}

// A backend that accepts the TCP connection at once but completes the WebSocket upgrade only
// when the test releases it; then it sends one push and goes quiet.
class HeldHandshakeBackend {
 public:
  explicit HeldHandshakeBackend(std::string push) : push_(std::move(push)) {
    listen_fd_ = ListenOnLoopback(port_);
    if (listen_fd_ < 0) return;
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
TEST_F(ClientTest, APushHandlerSetWhileTheDialIsUnderWayIsCaptured) {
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
  EXPECT_TRUE(log.WaitFor(1)) << "the push of the new connection never reached the handler";
}

// Every parsed push goes to the handler on a task of its own; a handler that takes its time
// (an upload answering a blob request) must not make the reader throw later pushes away.
TEST_F(ClientTest, PushesArrivingWhileManyHandlersAreBusyAreNotLost) {
  // These outlive the client, which joins the push handlers that use them.
  base::Signal release;
  PushLog log;
  auto record = log.Handler();
  constexpr std::size_t kPushes = 70;  // more than the default bound on running handlers
  auto c = NewClient();
  c->SetPushHandler([&](const Push& p) {
    release.Wait();
    record(p);
  });
  Json out;
  ASSERT_TRUE(c->Call(Bg(), "dev", "echo", Json::object(), &out));
  devcloud::Outgoing push;
  push.bytes = R"({"smh":"<:c:blob.fetch","data":{}})";
  for (std::size_t i = 0; i < kPushes; ++i) ASSERT_EQ(backend().PushToSession(kSession, push), 1);
  // The reply comes after every push on the same stream: all of them have been read.
  ASSERT_TRUE(c->Call(Bg(), "dev", "echo", Json::object(), &out));
  release.Fire();
  EXPECT_TRUE(log.WaitFor(kPushes));
  EXPECT_EQ(log.Got().size(), kPushes);
}

// A MessagePack reply is turned into JSON before it is read, and whole numbers are written as
// plain decimal digits: an integer field that a backend's encoder sent as a float64 (as
// JavaScript encoders do past 32 bits) reads as that integer.
TEST_F(ClientTest, AMessagePackFloatHoldingAWholeNumberFillsAnIntegerField) {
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
TEST_F(ClientTest, DestroyingTheClientDoesNotDialAgainForABusyPushHandler) {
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
TEST_F(ClientTest, AReplyOfExactly32MiBIsAccepted) {
  constexpr auto kBigLimit = std::chrono::minutes(5);  // reading it is slow under sanitizers
  auto c = NewClient();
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
