// How much request/reply traffic the local stand-in backend carries, so that benchmarks of the
// runner's client that use it know it is not their bottleneck. 8 threads, each on its own
// connection, make blocking calls (write, then read the reply) with plain synchronous Beast:
// calls per second and the 50th and 99th percentile latency. Then the cost of a new connection
// (TCP connect, WebSocket handshake, first call).
//
//   devcloud_bench [calls=10000] [threads=8] [server-io-threads=1]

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

#include "devcloud/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Conn {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  Conn(const std::string& port, const std::string& session) {
    tcp::resolver r(ioc);
    asio::connect(ws.next_layer(), r.resolve("127.0.0.1", port));
    ws.handshake("127.0.0.1:" + port, "/ws/bench/" + session);
  }
  void Call(const std::string& frame, beast::flat_buffer& buf) {
    ws.write(asio::buffer(frame));
    buf.clear();
    ws.read(buf);
  }
};

std::string Frame(const std::string& session, int i) {
  return R"({"data":{"capacityBytes":1000,"freeBytes":500,"role":"both","runnerToken":"rt_bench","version":"0.2.0-r1"},"smh":">:)" +
         session + R"(:bench:runner:hello","uuid":")" + std::to_string(i) + "\"}";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  mirevo::devcloud::ServerOptions opts;
  opts.threads = argc > 3 ? std::atoi(argv[3]) : 1;
  auto server = mirevo::devcloud::Server::Start(opts);
  if (!server) {
    std::fprintf(stderr, "devcloud_bench: %s\n", server.error().c_str());
    return 1;
  }
  mirevo::devcloud::Runner runner;
  runner.token = "rt_bench";
  (*server)->backend().AddRunner(runner);
  const std::string port = std::to_string((*server)->Port());

  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string session = "ws-" + std::to_string(t);
      Conn c(port, session);
      beast::flat_buffer buf;
      const int mine = calls / threads + (t < calls % threads ? 1 : 0);
      for (int i = 0; i < mine; ++i) {
        const std::string frame = Frame(session, i);
        const auto t0 = Clock::now();
        c.Call(frame, buf);
        lat[static_cast<std::size_t>(t)].push_back(Ms(Clock::now() - t0));
      }
    });
  }
  for (auto& w : workers) w.join();
  const double wall = Ms(Clock::now() - start);

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))];
  };
  std::printf("calls: %zu from %d threads, server I/O threads %d\n", all.size(), threads,
              opts.threads);
  std::printf("wall: %.1f ms, %.0f calls/s, p50 %.3f ms, p99 %.3f ms\n", wall,
              static_cast<double>(all.size()) * 1000.0 / wall, pct(0.50), pct(0.99));

  constexpr int kReconnects = 200;
  beast::flat_buffer buf;
  const auto r0 = Clock::now();
  for (int i = 0; i < kReconnects; ++i) {
    Conn c(port, "ws-re");
    c.Call(Frame("ws-re", i), buf);
  }
  std::printf("new connection + first call: %.3f ms (mean of %d)\n",
              Ms(Clock::now() - r0) / kReconnects, kReconnects);
  return 0;
}
