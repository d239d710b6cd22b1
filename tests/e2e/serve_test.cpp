// `serve` run as a user runs it, against the local stand-in backend on 127.0.0.1: the gallery's
// pushes reach the blob server and its answers reach the backend; Ctrl+C stops it cleanly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "blobserve/images.h"
#include "devcloud/blobs.h"
#include "devcloud/pushes.h"
#include "devcloud/server.h"
#include "e2e/paired_runner.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A loopback port that takes connections but never reads or answers them: an upload to it
// hangs until the uploader gives up or the port is closed.
class hangingPort {
 public:
  hangingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
    }
    port_ = ntohs(a.sin_port);
  }
  ~hangingPort() { Close(); }
  // Waits (60 s at most) for a connection and holds it: an upload is then in progress.
  bool AwaitConnection() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 60'000) != 1) return false;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, path);
  }
  // Closes the port: the connections waiting on it are reset.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    for (int c : held_) close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::vector<int> held_;
  int port_ = 0;
};

// A loopback address where nothing listens: uploads to it fail at once.
std::string refusedUrl(std::string_view path) {
  hangingPort p;  // a free port, closed again before anyone connects
  std::string url = p.Url(path);
  return url;
}

class Serve : public PairedRunnerTest {
 protected:
  void SetUp() override {
    PairedRunnerTest::SetUp();
    fs::create_directories(r_.Home() + "/photos/sub");
  }
  void TearDown() override {
    if (serving_.joinable()) {
      Interrupt();
      serving_.join();
    }
  }

  std::string Channel() const { return devcloud::PushChannel(paired_.runner_id); }

  void Put(const std::string& rel, const std::string& bytes) {
    r_.dir().Write("home/" + rel, bytes);
  }
  void Scan() {
    auto res = r_.Run({"scan"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }
  // The hash the index holds for photos/<rel>, after a scan.
  std::string HashOf(const std::string& rel) {
    const auto ctx = base::Context::Background();
    auto db = index::Open(ctx, r_.DataDir());
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return {};
    }
    auto roots = (*db)->ListRoots(ctx);
    if (!roots || roots->empty()) {
      ADD_FAILURE() << "no root";
      return {};
    }
    auto f = (*db)->GetFile(ctx, roots->front().ID, rel);
    if (!f || !*f) {
      ADD_FAILURE() << rel << " is not indexed";
      return {};
    }
    return (**f).SHA256;
  }

  // Starts `serve` with `args` and waits until it is subscribed to its channel.
  void StartServing(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "serve");
    serving_ =
        std::jthread([this, args] { result_ = r_.Run(args, "", [this](pid_t p) { pid_ = p; }); });
    ASSERT_TRUE(backend().WaitFor(
        [&](const devcloud::Backend& b) {
          for (const auto& c : b.Connections())
            if (c.channels.contains(Channel())) return true;
          return false;
        },
        60s))
        << "serve never subscribed";
  }
  // Ctrl+C, as a user stops it.
  void Interrupt() {
    while (pid_ == 0) std::this_thread::yield();
    kill(pid_, SIGINT);
  }
  RunResult StopServing() {
    Interrupt();
    serving_.join();
    return result_;
  }

  // Every answer the backend received so far, in order.
  std::vector<devcloud::BlobAnswer> Answers() { return backend().blobs().Answers(); }
  // Waits until the backend has received `n` answers and returns them.
  std::vector<devcloud::BlobAnswer> AwaitAnswers(std::size_t n) {
    EXPECT_TRUE(
        backend().WaitFor([&](const devcloud::Backend&) { return Answers().size() >= n; }, 60s))
        << "only " << Answers().size() << " answers came";
    return Answers();
  }
  // "op id-or-hash reason" of each answer.
  std::vector<std::string> AnswerLines() {
    std::vector<std::string> out;
    for (const devcloud::BlobAnswer& a : Answers()) {
      out.push_back(a.op + " " + (a.request_id.empty() ? a.sha256 : a.request_id) + " " + a.reason);
    }
    return out;
  }
  // The unsubscribe frames the runner sent, as their "channels" arrays.
  std::vector<Json> Unsubscribes() const {
    std::vector<Json> out;
    for (const devcloud::Frame& f : server_->backend().Frames()) {
      auto j = devcloud::DecodeMessage(f.bytes, f.binary);
      if (!j || !j->is_object() || !(*j)["smh"].is_string()) continue;
      const std::string smh = (*j)["smh"];
      if (smh.starts_with("-:")) out.push_back((*j)["data"]["channels"]);
    }
    return out;
  }

  std::string Fetch(Json payload) {
    int delivered = 0;
    std::string id =
        devcloud::PushBlobFetch(backend(), paired_.runner_id, std::move(payload), &delivered);
    EXPECT_EQ(delivered, 1);
    return id;
  }
  void Thumb(const Json& payload) {
    EXPECT_EQ(devcloud::PushThumbMake(backend(), paired_.runner_id, payload), 1);
  }

  std::jthread serving_;
  std::atomic<pid_t> pid_{0};
  RunResult result_;
};

constexpr const char* kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

TEST_F(Serve, CommandLineAndSetupErrors) {
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"--max-concurrent", "0"}, "error: --max-concurrent must be >= 1\n"},
      {{"--max-concurrent", "100000"}, "error: --max-concurrent must be <= 64\n"},
      {{"--timeout", "0s"}, "error: --timeout must be > 0\n"},
      {{"--timeout", "-5s"}, "error: --timeout must be > 0\n"},
  };
  for (const auto& [flags, message] : refused) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto res = r_.Run(args);
    EXPECT_EQ(res.exit_code, 1) << flags[1];
    EXPECT_EQ(res.err, message);
  }

  auto res = r_.Run({"serve", "--bogus"});
  EXPECT_EQ(res.exit_code, 2);

  // No channel in the hello reply and none ever stored.
  devcloud::Rule no_channel;
  no_channel.plugin = "runner";
  no_channel.action = "hello";
  no_channel.times = 0;
  no_channel.merge = Json::parse(R"({"pushChannel":null,"channel":null})");
  backend().AddRule(no_channel);
  res = r_.Run({"serve"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err,
            "error: the server did not assign a realtime channel; cannot listen for pushes\n");
  backend().ClearRules();

  ASSERT_TRUE(backend().Revoke(paired_.runner_id));
  res = r_.Run({"serve"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.err, HasSubstr("error: this machine is no longer linked to the account ("));
  EXPECT_THAT(res.err, HasSubstr("run `mirevo-runner pair` to link it again; the local index and "
                                 "your files were left untouched\n"));

  fs::remove(r_.ConfigDir() + "/runner.token");
  res = r_.Run({"serve"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "error: not paired: run `mirevo-runner pair --project proj` first\n");
}

TEST_F(Serve, HashesWithoutALiveFileInsideTheRootsAreNotFound) {
  Put("photos/gone.txt", "deleted after the scan");
  Put("photos/sub/away.txt", "reached only through a link after the scan");
  Scan();
  const std::string gone = HashOf("gone.txt");
  const std::string away = HashOf("sub/away.txt");
  fs::remove(r_.Home() + "/photos/gone.txt");
  // The folder becomes a link to a place outside every root, holding the same file.
  fs::create_directories(r_.Home() + "/outside");
  fs::rename(r_.Home() + "/photos/sub", r_.Home() + "/outside/sub");
  fs::create_directory_symlink(r_.Home() + "/outside/sub", r_.Home() + "/photos/sub");

  StartServing();
  const std::string upload = refusedUrl("never");
  for (const std::string& hash : {std::string(kZeroHash), gone, away}) {
    // Distinct ids: the first eight digits tell the three apart.
    Fetch({{"requestId", "req-" + hash.substr(0, 8)}, {"sha256", hash}, {"uploadUrl", upload}});
  }
  AwaitAnswers(3);
  EXPECT_THAT(AnswerLines(), ::testing::UnorderedElementsAre(
                                 "fetchFailed req-00000000 not_found",
                                 "fetchFailed req-" + gone.substr(0, 8) + " not_found",
                                 "fetchFailed req-" + away.substr(0, 8) + " not_found"));
  const RunResult res = StopServing();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.err, HasSubstr("serve: listening on " + Channel() +
                                 " (concurrency 2, request timeout 2m0s)\n"));
  EXPECT_THAT(res.err, HasSubstr("escapa das raízes"));
}

TEST_F(Serve, ASecondThumbnailForAQueuedHashGetsNoAnswer) {
  Put("photos/a.jpg", blobserve::testing::writeJpeg(blobserve::testing::quadrants(64, 48)));
  Put("photos/b.txt", "no image");
  Scan();
  const std::string a = HashOf("a.jpg"), b = HashOf("b.txt");
  hangingPort hold1, hold2, thumbs;

  StartServing({"--max-concurrent", "2"});
  // Both workers are held by uploads that hang; the thumbnails of `a` queue behind them.
  Fetch({{"requestId", "blocker1"}, {"sha256", b}, {"uploadUrl", hold1.Url("1")}});
  ASSERT_TRUE(hold1.AwaitConnection());
  Fetch({{"requestId", "blocker2"}, {"sha256", b}, {"uploadUrl", hold2.Url("2")}});
  ASSERT_TRUE(hold2.AwaitConnection());
  Thumb({{"sha256", a}, {"uploadUrl", thumbs.Url("first")}});
  Thumb({{"sha256", a}, {"uploadUrl", thumbs.Url("second")}});

  // One worker takes the thumbnail of `a`, whose upload then hangs until the end, so however
  // late the second push is handled, the first is still queued or running: never answered.
  hold1.Close();
  ASSERT_TRUE(thumbs.AwaitConnection());
  AwaitAnswers(1);
  // The other worker takes what was queued after it: a duplicate of `a` would come first
  // and hang too, and the thumbnail of `b` would never be answered.
  hold2.Close();
  Thumb({{"sha256", b}, {"uploadUrl", refusedUrl("b")}});
  AwaitAnswers(3);
  // Text makes no thumbnail: the thumbnail of `b` is answered "unsupported".
  EXPECT_THAT(AnswerLines(),
              ElementsAre("fetchFailed blocker1 read_error", "fetchFailed blocker2 read_error",
                          "thumbFailed " + b + " unsupported"));
  const RunResult res = StopServing();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(Answers().size(), 3u) << "the thumbnail in hand is dropped at the stop";
}

TEST_F(Serve, InterruptUnsubscribesTheStoredChannelAndWaitsForTheWorkers) {
  Put("photos/a.txt", "content");
  Scan();
  hangingPort hang;
  StartServing({"--max-concurrent", "1"});
  Fetch({{"requestId", "in-hand"}, {"sha256", HashOf("a.txt")}, {"uploadUrl", hang.Url("x")}});
  ASSERT_TRUE(hang.AwaitConnection());  // the worker holds the request, in its upload
  const RunResult res = StopServing();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(Unsubscribes(), ElementsAre(Json::array({Channel()})));
  EXPECT_THAT(Answers(), ::testing::IsEmpty()) << "nothing is answered after the stop";
  // The worker's own last line: the process waited for it to give the request up.
  EXPECT_THAT(res.err, HasSubstr("blobserve: PUT de in-hand falhou: context canceled\n"));
}

// The colour of the pixel at (x, y), each channel rounded to black (0) or full (1).
std::string colourAt(const blobserve::pixelImage& img, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * img.width + x) * img.channels;
  std::string out;
  for (int c = 0; c < 3; ++c) out += img.pix[at + c] > 127 ? '1' : '0';
  return out;
}

TEST_F(Serve, UploadsAnUprightThumbnailAndTheOriginalBytesAndReportsRefusedUploads) {
  // Stored 4000x3000 with orientation 6: it is shown turned a quarter clockwise, 3000x4000.
  blobserve::testing::jpegExtra turned;
  turned.orientation = 6;
  const std::string photo =
      blobserve::testing::writeJpeg(blobserve::testing::quadrants(4000, 3000), turned);
  const std::string doc = "%PDF-1.4\n% a document of the gallery\n%%EOF\n";
  Put("photos/turned.jpg", photo);
  Put("photos/Report.PDF", doc);
  Scan();
  const std::string photo_hash = HashOf("turned.jpg"), doc_hash = HashOf("Report.PDF");
  std::string error;
  const std::string base = backend().blobs().UploadBase(&error);
  ASSERT_FALSE(base.empty()) << error;

  StartServing();
  Thumb(
      {{"sha256", photo_hash}, {"uploadUrl", base + "thumbs/1"}, {"key", "t1"}, {"maxPixels", 0}});
  Fetch({{"requestId", "doc-1"}, {"sha256", doc_hash}, {"uploadUrl", base + "blobs/1"}});
  AwaitAnswers(2);
  backend().blobs().SetStatus(403, 1);
  Fetch({{"requestId", "doc-2"}, {"sha256", doc_hash}, {"uploadUrl", base + "blobs/2"}});
  AwaitAnswers(3);
  const RunResult res = StopServing();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.err, HasSubstr("blobserve: PUT de doc-2 respondeu 403\n"));

  std::map<std::string, devcloud::BlobAnswer> by_op;
  for (const auto& a : Answers()) by_op[a.op + " " + a.request_id] = a;
  ASSERT_EQ(by_op.size(), 3u) << ::testing::PrintToString(AnswerLines());
  const devcloud::BlobAnswer& thumb = by_op["thumbDone "];
  const devcloud::BlobAnswer& fetched = by_op["fetchDone doc-1"];
  EXPECT_EQ(thumb.sha256, photo_hash);
  EXPECT_EQ(thumb.content_type, "image/jpeg");
  EXPECT_EQ(fetched.size, static_cast<std::int64_t>(doc.size()));
  EXPECT_EQ(fetched.content_type, "application/pdf");
  EXPECT_EQ(by_op["fetchFailed doc-2"].reason, "read_error");

  std::map<std::string, devcloud::Upload> uploads;
  for (const auto& u : backend().blobs().Uploads()) uploads[u.path] = u;
  const devcloud::Upload& t = uploads["/uploads/thumbs/1"];
  ASSERT_TRUE(t.body.has_value());
  EXPECT_EQ(t.content_type, "image/jpeg");
  EXPECT_EQ(t.size, thumb.size);
  EXPECT_EQ(t.body->find("Exif"), std::string::npos) << "the thumbnail carries no EXIF";
  const blobserve::pixelImage img = blobserve::testing::readJpeg(*t.body);
  EXPECT_EQ(img.width, 600);
  EXPECT_EQ(img.height, 800);
  // Turned upright: the stored bottom-left (blue) is now top-left, red top-right, white
  // bottom-left and green bottom-right.
  EXPECT_EQ(colourAt(img, 10, 10), "001");
  EXPECT_EQ(colourAt(img, 589, 10), "100");
  EXPECT_EQ(colourAt(img, 10, 789), "111");
  EXPECT_EQ(colourAt(img, 589, 789), "010");

  const devcloud::Upload& b = uploads["/uploads/blobs/1"];
  EXPECT_EQ(b.body, doc);
  EXPECT_EQ(b.content_type, "application/pdf");
  EXPECT_EQ(uploads["/uploads/blobs/2"].status, 403);
}

}  // namespace
}  // namespace mirevo::e2e
