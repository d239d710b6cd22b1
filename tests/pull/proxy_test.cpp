// Downloads through an HTTP proxy: an https:// URL goes through a CONNECT tunnel, whose answer
// from the proxy must never be taken for the server's response.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "devcloud/server.h"
#include "http/curl.h"
#include "pull/download.h"
#include "testing/temp_dir.h"

namespace mirevo::pull {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A proxy on 127.0.0.1 that answers CONNECT with "200 Connection established" and then
// relays bytes both ways, one tunnel at a time.
class ConnectProxy {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back into
  // `a` for Url(). The thread starts last because serve() uses listen_ and stop_ from its first
  // moment. If a step fails, no thread is started and port_ stays 0.
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The byte written to stop_ is never read, so the pipe stays readable and each later poll sees
  // it, whether the thread is in wait() or relay(). The descriptors are closed only after the
  // join: closed earlier, their numbers could be reused while the thread still polls them.
  ~ConnectProxy() {
    (void)::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received so far.
  std::vector<std::string> Requests() {
    // The proxy thread appends while the test reads, so the list is copied out under the lock.
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable; false when the proxy is stopping.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A stop wins even when `fd` is ready too. A hang-up or error on `fd` also returns true; the
    // accept or read that follows then reports it.
    return ::poll(p, 2, -1) > 0 && p[1].revents == 0;
  }

  void serve() {
    while (wait(listen_)) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The tunnel runs on the accepting thread, so a second client waits in the listen backlog
      // until this one is finished.
      tunnel(client);
      ::close(client);
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[16384];
    // The request head may arrive in several reads, so bytes are gathered until the blank line
    // that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait(client)) return;
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the target is checked or connected, so a request that gets no tunnel still
      // shows up in Requests().
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(line);
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1": only loopback targets are relayed.
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (!line.starts_with(prefix)) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size())));
    // The server is connected before the 200 is sent. When that fails, the client sees its
    // connection close without an answer.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) {
      relay(client, server);
    }
    ::close(server);
  }

  void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      // Slot 0 is the client and slot 1 the server, so `1 - i` below is the opposite side of
      // whichever one had data.
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // End of input on either side ends the whole tunnel; the callers then close both sockets.
        if (n <= 0) return;
        if (::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int listen_ = -1;
  // The read end is polled beside each socket; the destructor writes to the other end.
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// The body at `url`, fetched directly with the test authority trusted.
std::string Get(const std::string& url, const std::string& ca) {
  http::CurlEasy easy;
  std::string body;
  curl_easy_setopt(easy.p, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.p, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy.p, CURLOPT_PROXY, "");
  curl_easy_setopt(easy.p, CURLOPT_WRITEDATA, &body);
  // The `+` turns the lambda into a plain function pointer, which a variadic call needs. Returning
  // fewer bytes than were handed over would make curl abort the transfer.
  curl_easy_setopt(
      easy.p, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. The
  // caller checks that the body is not empty.
  EXPECT_EQ(curl_easy_perform(easy.p), CURLE_OK) << url;
  return body;
}

std::string Sha256(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets `len` to the bytes really written, 32 for SHA-256, so the hex text has 64
  // characters.
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

TEST(DownloadThroughProxy, HttpsTunnelReachesTheServersResponse) {
  testing::TempDir dir;
  const std::string cmd = std::string(MIREVO_MAKE_TEST_CERT) + " " + dir.Sub("cert");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  devcloud::ServerOptions opts;
  opts.tls_cert = dir.Sub("cert/server.pem");
  opts.tls_key = dir.Sub("cert/server.key");
  auto server = devcloud::Server::Start(opts);
  ASSERT_TRUE(server) << server.error();
  const std::string url = (*server)->HttpUrl() + "/control/frames";
  ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));
  // This answer supplies the size and digest for both downloads below, so the endpoint has to
  // return the same bytes again through the tunnel.
  const std::string body = Get(url, dir.Sub("cert/ca.pem"));
  ASSERT_FALSE(body.empty());

  ConnectProxy proxy;
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string((*server)->Port());
  const std::string final_path = dir.Sub("in/f.json");
  HTTPClient client;
  client.Proxy = proxy.Url();
  client.CAFile = dir.Sub("cert/ca.pem");
  const base::Status st =
      Download(base::Context::Background(), &client, url, final_path + ".part", final_path,
               Sha256(body), static_cast<std::int64_t>(body.size()));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(final_path), body);
  ASSERT_FALSE(proxy.Requests().empty());
  // Only the start is compared, as the recorded line goes on with the HTTP version after the port.
  EXPECT_THAT(proxy.Requests()[0], StartsWith(target));

  // An authority that does not vouch for the server fails the handshake inside the tunnel: a
  // transport error, never a status.
  client.CAFile = dir.Write("empty.pem", "");
  // A new path is needed: the first download now occupies final_path, and Download refuses an
  // occupied final path.
  const std::string other = dir.Sub("in/g.json");
  const base::Status bad = Download(base::Context::Background(), &client, url, other + ".part",
                                    other, Sha256(body), static_cast<std::int64_t>(body.size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<HTTPError>(), nullptr) << bad.error().Text();
  EXPECT_THAT(bad.error().Text(), StartsWith("curl: "));
  // One CONNECT per download. The second shows that the failing attempt did reach the proxy, and
  // that it was not repeated.
  EXPECT_EQ(proxy.Requests().size(), 2u);
  EXPECT_FALSE(fs::exists(other + ".part"));
}

}  // namespace
}  // namespace mirevo::pull
