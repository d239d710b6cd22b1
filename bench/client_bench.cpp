// The realtime client's cost over the wire it speaks: 8 threads make 10,000 dev:echo calls over
// one cloud::Client (uuid matching, JSON frames, reply decoding) against the stand-in backend
// on loopback; then the same number of request/reply exchanges by a minimal synchronous Beast
// client, one connection per thread (no matching, no JSON), in the same run. Then the same
// exchanges over one bare shared connection: the client's shape (one I/O thread writes every
// frame and hands every reply to its caller) with nothing else, the cost of that shape alone.
// Then the cost of a reconnect: Close(), and the next call dials.
//
//   client_bench [calls=10000] [threads=8] [reconnects=200] [stall-seconds=60] [rounds=1]
//
// With rounds > 1 the phases take turns: each round makes calls/rounds exchanges of each phase,
// one phase after the other (each round starting with the next phase), and each phase's figures are
// the totals over the rounds. So every phase meets the same moments of a machine whose speed drifts
// while the benchmark runs, and the ratio of one run no longer depends on which phase ran in a fast
// minute. Connections are opened before the timing starts.
//
// A phase that makes no progress for stall-seconds ends the run with its name, instead of
// leaving a blocked read to hang it. CLIENT_BENCH_PHASE=client or =raw runs that phase alone,
// or =shared runs that phase alone, for a profiler.

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/clock.h"
#include "cloud/client.h"
#include "devcloud/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process's CPU time and context switches so far: what a phase costs beyond its wall time.
struct Usage {
  double cpu_ms = 0;
  long switches = 0;
  static Usage Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
  }
};

struct Figures {
  double wall_ms = 0;
  Usage used;  // during the phase
  std::vector<double> lat;
  // Adds one round of the same phase.
  void Add(const Figures& round) {
    wall_ms += round.wall_ms;
    used.cpu_ms += round.used.cpu_ms;
    used.switches += round.used.switches;
    lat.insert(lat.end(), round.lat.begin(), round.lat.end());
  }
  void Print(const char* name) {
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
      return lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))];
    };
    std::printf("%-24s %6zu calls  wall %8.1f ms  %8.0f calls/s  p50 %.3f ms  p99 %.3f ms\n", name,
                lat.size(), wall_ms, static_cast<double>(lat.size()) * 1000.0 / wall_ms, pct(0.50),
                pct(0.99));
    std::printf("%-24s cpu %8.1f ms (%.1f us/call)  context switches %.2f/call\n", "", used.cpu_ms,
                used.cpu_ms * 1000.0 / static_cast<double>(lat.size()),
                static_cast<double>(used.switches) / static_cast<double>(lat.size()));
    std::fflush(stdout);
  }
};

// Ends the process when the current phase completes no exchange for `limit`: a synchronous
// read whose reply never comes would otherwise block the run for good, with nothing printed.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Phase(const char* name) {
    std::lock_guard lock(mu_);
    phase_ = name;
    ticks_++;
  }
  void Tick() { ticks_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    std::uint64_t seen = ticks_;
    auto since = Clock::now();
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; })) {
      if (std::uint64_t now = ticks_; now != seen) {
        seen = now;
        since = Clock::now();
      } else if (Clock::now() - since >= limit_) {
        std::fprintf(stderr, "client_bench: %s made no progress for %lld s\n", phase_,
                     static_cast<long long>(limit_.count()));
        std::_Exit(2);
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* phase_ = "start";  // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::atomic<std::uint64_t> ticks_{0};
  std::thread thread_;
};

// Runs `calls` exchanges spread over `threads`; `make(t)` gives thread t a callable doing one.
template <typename Make>
Figures Run(Watchdog& dog, int calls, int threads, Make make) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const Usage before = Usage::Now();
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto one = make(t);
      const int mine = calls / threads + (t < calls % threads ? 1 : 0);
      lat[static_cast<std::size_t>(t)].reserve(static_cast<std::size_t>(mine));
      for (int i = 0; i < mine; ++i) {
        const auto t0 = Clock::now();
        one(i);
        lat[static_cast<std::size_t>(t)].push_back(Ms(Clock::now() - t0));
        dog.Tick();
      }
    });
  }
  for (auto& w : workers) w.join();
  Figures f;
  f.wall_ms = Ms(Clock::now() - start);
  const Usage after = Usage::Now();
  f.used = {after.cpu_ms - before.cpu_ms, after.switches - before.switches};
  for (auto& v : lat) f.lat.insert(f.lat.end(), v.begin(), v.end());
  return f;
}

// One synchronous WebSocket connection with the frame it sends. The backend routes a frame by
// its "smh" header, which must name this connection's own session and project: one that does
// not is ignored without a reply. So the first exchange, outside the timing, checks that the
// reply is the echo of our uuid.
struct RawConn {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  std::string frame;

  RawConn(const std::string& port, const std::string& session) {
    tcp::resolver r(ioc);
    asio::connect(ws.next_layer(), r.resolve("127.0.0.1", port));
    ws.handshake("127.0.0.1:" + port, "/ws/bench/" + session);
    const std::string uuid = "u-" + session;
    frame = R"({"data":{"n":12345,"path":"2024/05/photo.jpg"},"smh":">:)" + session +
            R"(:bench:dev:echo","uuid":")" + uuid + "\"}";
    Exchange();
    const std::string reply = beast::buffers_to_string(buf.data());
    if (reply.find("\"" + uuid + "\"") == std::string::npos ||
        reply.find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "client_bench: unexpected reply on %s: %s\n", session.c_str(),
                   reply.c_str());
      std::exit(1);
    }
  }
  void Exchange() {
    ws.write(asio::buffer(frame));
    buf.clear();
    ws.read(buf);
  }
};

// One connection per thread, opened once for every round.
class RawConns {
 public:
  RawConns(const std::string& port, int threads) {
    for (int t = 0; t < threads; ++t)
      conns_.push_back(std::make_unique<RawConn>(port, "ws-raw" + std::to_string(t)));
  }
  Figures Exchanges(Watchdog& dog, int calls) {
    return Run(dog, calls, static_cast<int>(conns_.size()), [&](int t) {
      return [c = conns_[static_cast<std::size_t>(t)].get()](int) { c->Exchange(); };
    });
  }

 private:
  std::vector<std::unique_ptr<RawConn>> conns_;
};

// A thread's turn to sleep until its reply has come: a futex on one word, the cheapest
// hand-over there is.
class Parking {
 public:
  void Wait() {
    while (ready_.exchange(0, std::memory_order_acquire) == 0)
      syscall(SYS_futex, &ready_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void Wake() {
    ready_.store(1, std::memory_order_release);
    syscall(SYS_futex, &ready_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  alignas(64) std::atomic<int> ready_{0};
};

// One connection shared by every thread, the way cloud::Client shares its own, with nothing
// else: one I/O thread writes the frames callers hand it and reads every reply; the reply's
// uuid ("u-" and the caller's number) says which caller to wake. No JSON, no timers, no
// contexts, no error handling beyond stopping.
class SharedConn {
 public:
  SharedConn(const std::string& port, int threads) : parked_(static_cast<std::size_t>(threads)) {
    tcp::resolver r(ioc_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + port, "/ws/bench/ws-shared");
    for (int t = 0; t < threads; ++t) {
      frames_.push_back(
          R"({"data":{"n":12345,"path":"2024/05/photo.jpg"},"smh":">:ws-shared:bench:dev:echo","uuid":"u-)" +
          std::to_string(t) + "\"}");
    }
    readNext();
    io_ = std::thread([this] { ioc_.run(); });
  }
  ~SharedConn() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
    io_.join();
  }
  void Exchange(int t) {
    asio::post(ioc_, [this, t] {
      queue_.push_back(t);
      if (!writing_) writeNext();
    });
    parked_[static_cast<std::size_t>(t)].Wait();
  }

 private:
  void writeNext() {
    writing_ = !queue_.empty();
    if (!writing_) return;
    const int t = queue_.front();
    queue_.pop_front();
    ws_.async_write(asio::buffer(frames_[static_cast<std::size_t>(t)]),
                    [this](beast::error_code ec, std::size_t) {
                      if (!ec) writeNext();
                    });
  }
  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::string_view reply(static_cast<const char*>(buf_.data().data()), buf_.size());
      constexpr std::string_view kKey = R"("uuid":"u-)";
      if (auto at = reply.find(kKey); at != std::string_view::npos) {
        const auto t = static_cast<std::size_t>(std::atoi(reply.data() + at + kKey.size()));
        if (t < parked_.size()) parked_[t].Wake();
      }
      buf_.clear();
      readNext();
    });
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buf_;
  std::vector<std::string> frames_;
  std::vector<Parking> parked_;
  std::deque<int> queue_;  // the I/O thread's
  bool writing_ = false;   // the I/O thread's
  std::thread io_;
};

Figures sharedExchanges(Watchdog& dog, SharedConn& conn, int calls, int threads) {
  return Run(dog, calls, threads, [&](int t) { return [&conn, t](int) { conn.Exchange(t); }; });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int reconnects = argc > 3 ? std::atoi(argv[3]) : 200;
  const int stall_s = argc > 4 ? std::atoi(argv[4]) : 60;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 1;
  if (calls < 1 || threads < 1 || reconnects < 1 || stall_s < 1 || rounds < 1 ||
      calls / rounds < threads) {
    std::fprintf(stderr,
                 "usage: client_bench [calls] [threads] [reconnects] [stall-seconds] [rounds], "
                 "all >= 1, calls / rounds >= threads\n");
    return 2;
  }
  Watchdog dog{std::chrono::seconds(stall_s)};
  auto server = mirevo::devcloud::Server::Start({});
  if (!server) {
    std::fprintf(stderr, "client_bench: %s\n", server.error().c_str());
    return 1;
  }
  const std::string port = std::to_string((*server)->Port());
  const mirevo::base::RealClock clock;
  const auto bg = mirevo::base::Context::Background();
  const mirevo::base::Json body = {{"n", 12345}, {"path", "2024/05/photo.jpg"}};

  std::atomic<int> failed{0};
  std::mutex first_error_mu;
  std::string first_error;  // guarded by first_error_mu
  auto call = [&](mirevo::cloud::Client& client) {
    if (auto st = client.Call(bg, "dev", "echo", body); !st) {
      if (failed.fetch_add(1) == 0) {
        std::lock_guard lock(first_error_mu);
        first_error = st.error().Text();
      }
    }
  };

  mirevo::cloud::Client client(
      {.Server = (*server)->Url(), .Project = "bench", .SessionID = "ws-bench"}, clock);
  dog.Phase("the first call (dial)");
  if (auto st = client.Call(bg, "dev", "echo", body); !st) {  // the dial, outside the timing
    std::fprintf(stderr, "client_bench: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%d calls from %d threads; devcloud on %s\n", calls, threads,
              (*server)->Url().c_str());

  const char* phase_env = std::getenv("CLIENT_BENCH_PHASE");
  const std::string only = phase_env ? phase_env : "";
  const bool run_ours = only.empty() || only == "client";
  const bool run_raw = only.empty() || only == "raw";
  const bool run_shared = only.empty() || only == "shared";
  if (!run_ours && !run_raw && !run_shared) {
    std::fprintf(stderr, "client_bench: CLIENT_BENCH_PHASE is client, raw or shared\n");
    return 2;
  }
  std::optional<RawConns> raw_conns;
  if (run_raw) raw_conns.emplace(port, threads);
  std::optional<SharedConn> shared_conn;
  if (run_shared) shared_conn.emplace(port, threads);

  Figures ours, raw, shared;
  std::vector<double> round_ratios;  // ours / raw, per round
  for (int r = 0; r < rounds; ++r) {
    const int n = calls / rounds + (r < calls % rounds ? 1 : 0);
    Figures ours_round, raw_round;
    auto run_phase = [&](int phase) {
      if (phase == 0 && run_ours) {
        dog.Phase("cloud::Client calls");
        ours_round = Run(dog, n, threads, [&](int) { return [&](int) { call(client); }; });
        ours.Add(ours_round);
      } else if (phase == 1 && run_raw) {
        dog.Phase("raw Beast exchanges");
        raw_round = raw_conns->Exchanges(dog, n);
        raw.Add(raw_round);
      } else if (phase == 2 && run_shared) {
        dog.Phase("shared bare exchanges");
        shared.Add(sharedExchanges(dog, *shared_conn, n, threads));
      }
    };
    // Each round starts with the next phase, so no phase always follows the same one.
    for (int i = 0; i < 3; ++i) run_phase((r + i) % 3);
    if (run_ours && run_raw) round_ratios.push_back(ours_round.wall_ms / raw_round.wall_ms);
  }
  if (rounds > 1) std::printf("in %d rounds, the phases taking turns\n", rounds);
  if (run_ours) ours.Print("cloud::Client (1 conn)");
  if (run_raw) raw.Print("raw Beast (1 conn/thread)");
  if (run_ours && run_raw) {
    std::printf("time ratio (ours / raw): %.2f", ours.wall_ms / raw.wall_ms);
    if (rounds > 1) {
      std::printf("  rounds: min %.2f  median %.2f  max %.2f",
                  *std::min_element(round_ratios.begin(), round_ratios.end()), Median(round_ratios),
                  *std::max_element(round_ratios.begin(), round_ratios.end()));
    }
    std::printf("\n");
  }
  if (run_shared) shared.Print("bare shared (1 conn)");
  if (run_ours && run_raw && run_shared) {
    std::printf("time ratio (bare shared / raw): %.2f  (ours / bare shared): %.2f\n",
                shared.wall_ms / raw.wall_ms, ours.wall_ms / shared.wall_ms);
  }

  dog.Phase("reconnects");
  Figures re;
  const auto r0 = Clock::now();
  for (int i = 0; i < reconnects; ++i) {
    const auto t0 = Clock::now();
    client.Close();
    call(client);
    re.lat.push_back(Ms(Clock::now() - t0));
    dog.Tick();
  }
  re.wall_ms = Ms(Clock::now() - r0);
  std::sort(re.lat.begin(), re.lat.end());
  std::printf(
      "reconnect (Close, then a call that dials): mean %.3f ms  p50 %.3f ms  p99 %.3f ms  (%d)\n",
      re.wall_ms / reconnects, re.lat[re.lat.size() / 2],
      re.lat[static_cast<std::size_t>(0.99 * static_cast<double>(re.lat.size() - 1))], reconnects);
  if (failed) {
    std::lock_guard lock(first_error_mu);
    std::printf("FAILED calls: %d (first: %s)\n", failed.load(), first_error.c_str());
  }
  return failed ? 1 : 0;
}
