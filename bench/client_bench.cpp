// The realtime client's cost over the wire it speaks: 8 threads make 10,000 dev:echo calls over
// one cloud::Client (uuid matching, JSON frames, reply decoding) against the stand-in backend
// on loopback; then the same number of request/reply exchanges by a minimal synchronous Beast
// client, one connection per thread (no matching, no JSON), in the same run. Then the cost of a
// reconnect: Close(), and the next call dials.
//
//   client_bench [calls=10000] [threads=8] [reconnects=200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Figures {
  double wall_ms = 0;
  std::vector<double> lat;
  void Print(const char* name) {
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
      return lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))];
    };
    std::printf("%-22s %6zu calls  wall %8.1f ms  %8.0f calls/s  p50 %.3f ms  p99 %.3f ms\n", name,
                lat.size(), wall_ms, static_cast<double>(lat.size()) * 1000.0 / wall_ms, pct(0.50),
                pct(0.99));
  }
};

// Runs `calls` exchanges spread over `threads`; `make(t)` gives thread t a callable doing one.
template <typename Make>
Figures Run(int calls, int threads, Make make) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto one = make(t);
      const int mine = calls / threads + (t < calls % threads ? 1 : 0);
      for (int i = 0; i < mine; ++i) {
        const auto t0 = Clock::now();
        one(i);
        lat[static_cast<std::size_t>(t)].push_back(Ms(Clock::now() - t0));
      }
    });
  }
  for (auto& w : workers) w.join();
  Figures f;
  f.wall_ms = Ms(Clock::now() - start);
  for (auto& v : lat) f.lat.insert(f.lat.end(), v.begin(), v.end());
  return f;
}

struct RawConn {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  RawConn(const std::string& port, const std::string& session) {
    tcp::resolver r(ioc);
    asio::connect(ws.next_layer(), r.resolve("127.0.0.1", port));
    ws.handshake("127.0.0.1:" + port, "/ws/bench/" + session);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int reconnects = argc > 3 ? std::atoi(argv[3]) : 200;
  auto server = mirevo::devcloud::Server::Start({});
  if (!server) {
    std::fprintf(stderr, "client_bench: %s\n", server.error().c_str());
    return 1;
  }
  const std::string port = std::to_string((*server)->Port());
  const mirevo::base::RealClock clock;
  const auto bg = mirevo::base::Context::Background();
  const mirevo::base::Json body = {{"n", 12345}, {"path", "2024/05/photo.jpg"}};

  mirevo::cloud::Client client(
      {.Server = (*server)->Url(), .Project = "bench", .SessionID = "ws-bench"}, clock);
  if (auto st = client.Call(bg, "dev", "echo", body); !st) {  // the dial, outside the timing
    std::fprintf(stderr, "client_bench: %s\n", st.error().Text().c_str());
    return 1;
  }
  int failed = 0;
  Figures ours = Run(calls, threads, [&](int) {
    return [&](int) {
      if (!client.Call(bg, "dev", "echo", body)) failed++;
    };
  });

  Figures raw = Run(calls, threads, [&](int t) {
    auto c = std::make_shared<RawConn>(port, "ws-raw" + std::to_string(t));
    const std::string frame =
        R"({"data":{"n":12345,"path":"2024/05/photo.jpg"},"smh":">:ws-raw:bench:dev:echo","uuid":"u-)" +
        std::to_string(t) + "\"}";
    return [c, frame](int) {
      c->ws.write(asio::buffer(frame));
      c->buf.clear();
      c->ws.read(c->buf);
    };
  });

  ours.Print("cloud::Client (1 conn)");
  raw.Print("raw Beast (1 conn/thr)");
  std::printf("time ratio (ours / raw): %.2f\n", ours.wall_ms / raw.wall_ms);
  if (failed) std::printf("FAILED calls: %d\n", failed);

  const auto r0 = Clock::now();
  for (int i = 0; i < reconnects; ++i) {
    client.Close();
    if (!client.Call(bg, "dev", "echo", body)) failed++;
  }
  std::printf("reconnect (Close, then a call that dials): %.3f ms (mean of %d)\n",
              Ms(Clock::now() - r0) / reconnects, reconnects);
  return failed ? 1 : 0;
}
