// mirevo-devcloud: a local stand-in for the realtime backend, for tests, benchmarks and the
// demo. It prints its base URL on the first line of standard output, serves until SIGINT or
// SIGTERM, and never listens beyond the loopback interface.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: mirevo-devcloud [flags]\n"
    "  --listen HOST:PORT   loopback address to serve on (default 127.0.0.1:0, a free port)\n"
    "  --auto-approve       approve every pairing code as soon as it is issued\n"
    "  --msgpack            send replies as MessagePack binary messages\n"
    "  --pair-ttl D         how long a pairing code stays valid, e.g. 90s, 10m (default 10m)\n"
    "  --tls-cert FILE      PEM certificate chain: serve wss:// and https:// only\n"
    "  --tls-key FILE       PEM private key of that certificate\n"
    "  --max-message N      largest incoming message in bytes (default 33554432)\n"
    "  --threads N          I/O threads (default 1)\n"
    "  --verbose            log connections to standard error\n"
    "The first line of standard output is the base URL; the control API is under /control/\n"
    "of the same address (see tools/devcloud/control.h).\n";

// The cap of 18 digits keeps v below 10^18, which fits a long long, so the loop needs no overflow
// check. Signs, spaces and empty text are refused.
std::optional<long long> ParseNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "90s", "10m", "2h" or a bare number of seconds.
std::optional<std::chrono::seconds> ParseSeconds(std::string_view s) {
  long long unit = 1;
  // "10m" sets unit to 60 and leaves "10", giving 600 seconds. A lone "m" leaves an empty string,
  // which ParseNumber refuses.
  if (!s.empty() && (s.back() == 's' || s.back() == 'm' || s.back() == 'h')) {
    unit = s.back() == 's' ? 1 : s.back() == 'm' ? 60 : 3600;
    s.remove_suffix(1);
  }
  auto n = ParseNumber(s);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n * unit);
}

// Writes to standard error because standard output is reserved for the base URL, and returns the
// exit status so that main can write "return Usage(...)". An empty reason prints the flags alone.
int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "mirevo-devcloud: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using mirevo::devcloud::Server;
  mirevo::devcloud::ServerOptions opts;
  bool verbose = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Gets the flag's value from the "=" form if there was one, even when it is empty, and
    // otherwise from the next argument. Advancing i keeps the main loop from reading that argument
    // as a flag; false means the command line ended first.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--auto-approve") {
      opts.backend.settings.auto_approve = true;
    } else if (arg == "--msgpack") {
      opts.backend.settings.msgpack = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--listen" || arg == "--tls-cert" || arg == "--tls-key" ||
               arg == "--pair-ttl" || arg == "--max-message" || arg == "--threads") {
      if (!take()) return Usage(std::string(arg) + " needs a value");
      if (arg == "--listen") {
        opts.listen = value;
      } else if (arg == "--tls-cert") {
        opts.tls_cert = value;
      } else if (arg == "--tls-key") {
        opts.tls_key = value;
      } else if (arg == "--pair-ttl") {
        auto d = ParseSeconds(value);
        if (!d) return Usage("bad --pair-ttl " + value);
        opts.backend.settings.pair_ttl = *d;
      } else if (arg == "--max-message") {
        auto n = ParseNumber(value);
        // Zero is refused because Beast takes a message limit of 0 to mean practically no limit.
        if (!n || *n == 0) return Usage("bad --max-message " + value);
        opts.max_message = static_cast<std::size_t>(*n);
      } else {
        auto n = ParseNumber(value);
        if (!n || *n < 1 || *n > 64) return Usage("bad --threads " + value);
        opts.threads = static_cast<int>(*n);
      }
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }

  // Sessions may log from several I/O threads at once, so the lock keeps each line whole. Being
  // static, the mutex needs no capture in the lambda.
  static std::mutex log_mu;
  if (verbose) {
    opts.log = [](std::string_view line) {
      std::lock_guard lock(log_mu);
      std::cerr << line << "\n";
    };
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A write to a connection the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // A startup failure exits with 1, while a bad command line exits with 2.
  auto server = Server::Start(std::move(opts));
  if (!server) {
    std::cerr << "mirevo-devcloud: " << server.error() << "\n";
    return 1;
  }
  // The URL can be printed only after Start, which learns the real port when 0 was asked for.
  // std::endl flushes, so a parent reading through a pipe gets the line while this process keeps
  // running.
  std::cout << (*server)->Url() << std::endl;
  std::cerr << "mirevo-devcloud: serving " << (*server)->Url() << ", control API at "
            << (*server)->HttpUrl() << "/control/\n";

  int sig = 0;
  // The main thread sleeps here while the I/O threads serve. Returning destroys the server, whose
  // destructor stops and joins those threads.
  sigwait(&stop, &sig);
  return 0;
}
