#include "blobserve/server.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "base/hex.h"
#include "blobserve/platform.h"
#include "devcloud/blobs.h"
#include "images.h"
#include "index/db.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

namespace mirevo::blobserve {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

// Records every answer as one line ("done r1 5 text/plain", "thumbFailed <hash> unsupported")
// and lets a test inspect the context each answer came with.
class fakeResponder final : public Responder {
 public:
  std::function<void(const base::Context&)> on_call;

  base::Status Done(const base::Context& ctx, std::string_view id, std::int64_t size,
                    std::string_view type) override {
    return record(ctx, fmt::format("done {} {} {}", id, size, type));
  }
  base::Status Failed(const base::Context& ctx, std::string_view id,
                      std::string_view reason) override {
    return record(ctx, fmt::format("failed {} {}", id, reason));
  }
  base::Status ThumbDone(const base::Context& ctx, std::string_view sha, std::int64_t size,
                         std::string_view type) override {
    return record(ctx, fmt::format("thumbDone {} {} {}", sha, size, type));
  }
  base::Status ThumbFailed(const base::Context& ctx, std::string_view sha,
                           std::string_view reason) override {
    return record(ctx, fmt::format("thumbFailed {} {}", sha, reason));
  }

  // Waits (up to 90 s of real time, a deadlock guard) until `n` answers have come.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 90s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::Status record(const base::Context& ctx, std::string line) {
    if (on_call) on_call(ctx);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An uploader that holds every PUT until its context ends, telling the test when one started.
class stuckUploader final : public Uploader {
 public:
  base::Result<int> Put(const base::Context& ctx, const std::string& url, byteSource&, std::int64_t,
                        std::string_view) override {
    {
      std::lock_guard lock(mu_);
      ++started_;
      urls_.push_back(url);
      cv_.notify_all();
    }
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // The addresses of the uploads begun, in order.
  std::vector<std::string> URLs() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::vector<std::string> urls_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Sub("root"));
    root_ = std::filesystem::canonical(tmp_.Sub("root")).string();
    auto opened = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    auto id = db_->AddRoot(ctx_, root_, 1);
    ASSERT_TRUE(id) << id.error().Text();
    root_id_ = *id;
    std::string error;
    upload_base_ = blobs_.UploadBase(&error);
    ASSERT_FALSE(upload_base_.empty()) << error;
    opts_.ContentTypes = &mime_;
    opts_.Progress = &log_;
  }

  // Writes `content` at `rel` below the root and indexes it with its real size and time;
  // returns the hash the index holds for it.
  std::string AddFile(const std::string& rel, std::string_view content) {
    const std::string path = tmp_.Write("root/" + rel, content);
    return Index(rel, path, sha256Hex(content));
  }
  // Indexes what is at `path` now as the file `rel` with hash `sha`.
  std::string Index(const std::string& rel, const std::string& path, const std::string& sha) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    index::File f;
    f.RootID = root_id_;
    f.RelPath = rel;
    f.Size = st.st_size;
    f.MtimeUnix = st.st_mtim.tv_sec;
    f.SHA256 = sha;
    f.Kind = "other";
    f.FirstSeenNs = f.LastSeenNs = 1;
    auto st2 = db_->tx(ctx_, [&](index::Tx& tx) { return tx.ApplySeenTx(ctx_, f); });
    EXPECT_TRUE(st2) << st2.error().Text();
    return sha;
  }

  FetchRequest Blob(std::string id, std::string sha, std::string key = "k") {
    FetchRequest r;
    r.RequestID = std::move(id);
    r.SHA256 = std::move(sha);
    r.UploadURL = upload_base_ + key;
    return r;
  }
  FetchRequest Thumb(std::string sha, std::int64_t max_pixels = 0) {
    ThumbRequest t;
    t.SHA256 = std::move(sha);
    t.UploadURL = upload_base_ + "thumb";
    t.MaxPixels = max_pixels;
    return t.FetchRequest();
  }

  // Runs `requests` through a started server until `answers` answers have come, then shuts
  // it down; returns the answers. Under a deadlock guard: a worker that blocks fails the test.
  std::vector<std::string> Serve(std::vector<FetchRequest> requests, std::size_t answers) {
    std::vector<std::string> out;
    mirevo::testing::RunWithin(120s, "serving requests", [&] {
      auto s = Server::New(*db_, resp_, opts_);
      auto [run, stop] = base::WithCancel(base::Context::Background());
      s->Start(run);
      for (auto& r : requests) s->Enqueue(r);
      out = resp_.WaitFor(answers);
      stop();
      s->Wait();
    });
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  mirevo::testing::TempDir tmp_;
  std::string root_;
  std::int64_t root_id_ = 0;
  std::unique_ptr<index::DB> db_;
  devcloud::Blobs blobs_;
  std::string upload_base_;
  MimeTable mime_ = MimeTable::BuiltIn();
  base::CaptureSink log_;
  fakeResponder resp_;
  Options opts_;
};

TEST(RequestTest, ThumbnailConversionAndPushPayloads) {
  ThumbRequest t{"abc", "http://u", "key", 0};
  EXPECT_EQ(t.FetchRequest(),
            (FetchRequest{"thumb:abc", "abc", "thumb", 800, "http://u", "key", true}));
  t.MaxPixels = 320;
  EXPECT_EQ(t.FetchRequest().MaxPixels, 320);

  const std::string sha = "0123456789abcdef" + std::string(48, 'f');
  auto f = ParseFetchRequest(
      R"({"RequestID":"r1","sha256":")" + sha +
      R"(","variant":"view","maxPixels":1600,"uploadUrl":"u","key":"k","thumb":true,"x":1})");
  ASSERT_TRUE(f) << f.error().Text();
  // Keys match without regard to case; "thumb" is never read from a push.
  EXPECT_EQ(*f, (FetchRequest{"r1", sha, "view", 1600, "u", "k", false}));
  auto th = ParseThumbRequest(R"({"sha256":")" + sha + R"(","uploadUrl":"u","key":"k"})");
  ASSERT_TRUE(th) << th.error().Text();
  EXPECT_EQ(*th, (ThumbRequest{sha, "u", "k", 0}));
  EXPECT_TRUE(ParseThumbRequest("{}")) << "no hash is the caller's to ignore";
  // A hash is read as it comes: one the index does not hold resolves to not_found.
  for (const std::string& odd : {std::string("bb"), std::string(64, 'A'), sha + "0"}) {
    auto fo = ParseFetchRequest(R"({"requestId":"r","sha256":")" + odd + "\"}");
    ASSERT_TRUE(fo) << fo.error().Text();
    EXPECT_EQ(fo->SHA256, odd);
    auto to = ParseThumbRequest(R"({"sha256":")" + odd + "\"}");
    ASSERT_TRUE(to) << to.error().Text();
    EXPECT_EQ(to->SHA256, odd);
  }

  const std::string at_cap(kMaxFieldBytes, 'u');
  const std::string over_cap(kMaxFieldBytes + 1, 'u');
  EXPECT_TRUE(ParseFetchRequest(R"({"sha256":")" + sha + R"(","uploadUrl":")" + at_cap + "\"}"));
  const std::string with_sha = R"({"sha256":")" + sha + R"(",)";
  for (const std::string& bad :
       {std::string(R"({"requestId":5})"), with_sha + R"("maxPixels":"800"})", std::string("[1]"),
        std::string("{"), R"({"sha256":")" + over_cap + "\"}",
        with_sha + R"("requestId":")" + over_cap + "\"}",
        with_sha + R"("variant":")" + over_cap + "\"}",
        with_sha + R"("uploadUrl":")" + over_cap + "\"}",
        with_sha + R"("key":")" + over_cap + "\"}"}) {
    EXPECT_FALSE(ParseFetchRequest(bad)) << bad.substr(0, 100);
  }
  for (const std::string& bad :
       {std::string(R"({"maxPixels":1.5})"), R"({"sha256":")" + over_cap + "\"}",
        with_sha + R"("uploadUrl":")" + over_cap + "\"}",
        with_sha + R"("key":")" + over_cap + "\"}"}) {
    EXPECT_FALSE(ParseThumbRequest(bad)) << bad.substr(0, 100);
  }
}

TEST(MimeTest, ExtensionsAndSystemOverrides) {
  MimeTable t = MimeTable::BuiltIn();
  t.AddMimeTypes(
      "# comment line\n"
      "image/x-test\t\tjpg  jpe # trailing comment\n"
      "text/x-notes notes\n"
      "text/x-declared;charset=latin1 decl\n"
      "application/x-lonely\n");
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPEG", "image/jpeg"},
      {"a/b.JPG", "image/x-test"},  // the system's registration wins
      {"x.notes", "text/x-notes; charset=utf-8"},
      {"x.decl", "text/x-declared;charset=latin1"},
      {"page.html", "text/html; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"dir.d\\noext", "application/octet-stream"},
      {"archive.tar.gz", "application/gzip"},
      {"trailing.", "application/octet-stream"},
      {"movie.mp4", "video/mp4"},
      {"doc.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(t.ForName(name), want) << name;
}

// What is opened must lie in the root however the tree changed after the path was resolved:
// each case resolves `rel` below the root first, then changes the tree, then opens.
TEST(OpenInsideTest, OpensOnlyARegularFileStillInsideTheRoot) {
  mirevo::testing::TempDir tmp;
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  const std::string root = base + "/p/root";
  tmp.Write("outside/d/x.txt", "outside!");
  tmp.Write("outside/y.txt", "outside!");
  tmp.Write("lookalike/root/d/x.txt", "inside");  // same size as the file in the root
  struct row {
    std::string name;
    std::string rel;
    std::function<void()> change;  // after the check, before the open
    enum { opened, skipped, failed } want;
  };
  const std::vector<row> rows = {
      {"a regular file", "d/x.txt", [] {}, row::opened},
      {"a parent folder swapped for a link", "d/x.txt",
       [&] {
         std::filesystem::rename(root + "/d", base + "/moved");
         std::filesystem::create_directory_symlink(base + "/outside/d", root + "/d");
       },
       row::failed},
      {"the file swapped for a link", "d/x.txt",
       [&] {
         std::filesystem::remove(root + "/d/x.txt");
         std::filesystem::create_symlink(base + "/outside/y.txt", root + "/d/x.txt");
       },
       row::skipped},
      {"the file swapped for a pipe", "d/x.txt",
       [&] {
         std::filesystem::remove(root + "/d/x.txt");
         ASSERT_EQ(::mkfifo((root + "/d/x.txt").c_str(), 0600), 0);
       },
       row::skipped},
      {"the root itself", ".", [] {}, row::skipped},
      {"a folder above the root swapped for a link to a look-alike tree", "d/x.txt",
       [&] {
         std::filesystem::rename(base + "/p", base + "/moved");
         std::filesystem::create_directory_symlink(base + "/lookalike", base + "/p");
       },
       row::failed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (std::filesystem::is_symlink(base + "/p")) std::filesystem::remove(base + "/p");
    std::filesystem::remove_all(base + "/p");
    std::filesystem::remove_all(base + "/moved");
    tmp.Write("p/root/d/x.txt", "inside");
    auto path = resolveLinks(root + "/" + r.rel);
    ASSERT_TRUE(path) << path.error().Text();
    r.change();
    // Only a file that is served is opened at all: opening a pipe releases a writer waiting
    // on it, and one behind a link is outside.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const base::UniqueFd watch_fd(watch);
    ASSERT_GE(::inotify_add_watch(watch, path->c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);

    auto f = openInside(root, *path);
    char events[4096];
    if (r.rel != ".") {
      EXPECT_EQ(::read(watch, events, sizeof events) > 0, r.want == row::opened);
    }
    switch (r.want) {
      case row::opened:
        ASSERT_TRUE(f) << f.error().Text();
        EXPECT_TRUE(f->regular);
        EXPECT_EQ(f->size, 6);
        break;
      case row::skipped:
        ASSERT_TRUE(f) << f.error().Text();
        EXPECT_FALSE(f->regular);
        EXPECT_FALSE(f->fd.Valid());
        break;
      case row::failed:
        EXPECT_FALSE(f) << "opened through the link";
        break;
    }
  }
}

// A pipe put in the file's place once its kind is known is still never opened: a writer
// waiting on it stays blocked, and only the file that was checked is read. Without the
// descriptor entries of /proc the file is refused rather than looked up by name again.
TEST(OpenInsideTest, APipeSwappedInAfterTheKindCheckIsNeverOpened) {
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "through /proc" : "without /proc");
    mirevo::testing::TempDir tmp;
    const std::string root = std::filesystem::canonical(tmp.path()).string();
    const std::string file = tmp.Write("x.txt", "inside");
    base::UniqueFd watch_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch_fd.Valid());
    const std::string fd_dir = proc ? "/proc/self/fd" : root + "/no-proc";
    auto f = openInside(
        root, file,
        [&] {
          std::filesystem::rename(file, root + "/old.txt");
          ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
          ASSERT_GE(::inotify_add_watch(watch_fd.Get(), file.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);
        },
        fd_dir);
    char events[4096];
    EXPECT_LT(::read(watch_fd.Get(), events, sizeof events), 0) << "the pipe was opened";
    if (!proc) {
      ASSERT_FALSE(f) << "opened by name";
      EXPECT_TRUE(f.error().Is(ErrNoSafeReopen())) << f.error().Text();
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->regular);
    char buf[16] = {};
    EXPECT_EQ(::pread(f->fd.Get(), buf, sizeof buf, 0), 6);
    EXPECT_STREQ(buf, "inside");
  }
}

// Each case: what is on disk and in the index, the request, and the one answer it gets.
TEST_F(ServerTest, AnswersByWhatResolvesAndWhatTheUploadSays) {
  const std::string text = AddFile("notes/a.txt", "hello world");
  const std::string photo = AddFile("PHOTO.JPG", "not really a jpeg");
  const std::string bare = AddFile("README", "plain");
  const std::string video = AddFile("clip.mp4", "a video, not an image");

  // A link to a file outside every root.
  const std::string outside = tmp_.Write("outside/secret.jpg", "secret");
  std::filesystem::create_symlink(outside, root_ + "/escape.jpg");
  const std::string escaping = Index("escape.jpg", outside, sha256Hex("secret"));

  // Two copies; the first changed after indexing (same hash claimed, other content now).
  const std::string dup = AddFile("a/first.bin", "duplicate!");
  AddFile("b/second.bin", "duplicate!");
  tmp_.Write("root/a/first.bin", "changed since indexing");
  // The same, but the change kept the size: only the modification time tells.
  const std::string same_size = AddFile("c/first.bin", "same size!");
  AddFile("d/second.bin", "same size!");
  const std::string rewritten = tmp_.Write("root/c/first.bin", "SAME SIZE!");
  const timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = time(nullptr) + 10, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rewritten.c_str(), later, 0), 0);

  // A regular file at indexing time, a FIFO now: opening it must not wait for a writer.
  const std::string fifo = AddFile("pipe.bin", "was a file");
  std::filesystem::remove(root_ + "/pipe.bin");
  ASSERT_EQ(::mkfifo((root_ + "/pipe.bin").c_str(), 0600), 0);

  FetchRequest view = Blob("view-video", video);
  view.Variant = "view";
  view.MaxPixels = 1600;

  const std::vector<std::string> answers =
      Serve({Blob("txt", text, "txt"), Blob("photo", photo, "photo"), Blob("bare", bare, "bare"),
             Blob("gone", std::string(64, 'f')), Blob("escape", escaping), Blob("dup", dup, "dup"),
             Blob("fifo", fifo), Thumb(video), view, Blob("same-size", same_size, "same-size"),
             Blob("short-hash", "bb"), Thumb(std::string(64, 'A'))},
            12);
  EXPECT_THAT(
      answers,
      UnorderedElementsAre(
          "done txt 11 text/plain; charset=utf-8", "done photo 17 image/jpeg",
          "done bare 5 application/octet-stream", "failed gone not_found",
          "failed escape not_found", "done dup 10 application/octet-stream",
          "failed fifo not_found", "thumbFailed " + video + " unsupported",
          "done view-video 21 video/mp4", "done same-size 10 application/octet-stream",
          "failed short-hash not_found", "thumbFailed " + std::string(64, 'A') + " not_found"));
  EXPECT_EQ(log_.Count("escapa das raízes"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("blobserve: gone sem candidato legível: hash " + std::string(64, 'f') +
                       " sem caminho vivo"),
            1u)
      << log_.Text();

  // The bytes arrive exactly, with the one header the request may carry besides the protocol's.
  std::map<std::string, devcloud::Upload> by_path;
  for (auto& u : blobs_.Uploads()) by_path[u.path] = u;
  ASSERT_TRUE(by_path.contains("/uploads/txt"));
  const devcloud::Upload& txt = by_path["/uploads/txt"];
  EXPECT_EQ(txt.body, "hello world");
  EXPECT_EQ(txt.content_type, "text/plain; charset=utf-8");
  std::vector<std::string> names;
  for (const auto& [name, value] : txt.headers) names.push_back(name);
  EXPECT_THAT(names, UnorderedElementsAre("Host", "Content-Type", "Content-Length"));
  // The changed copies were passed over for the intact ones.
  EXPECT_EQ(by_path["/uploads/dup"].body, "duplicate!");
  EXPECT_EQ(by_path["/uploads/same-size"].body, "same size!");
}

TEST_F(ServerTest, ARequestIdCannotForgeLogLines) {
  const std::string id = "r1\nserve: connection lost (forged); reconnecting in 1s";
  EXPECT_THAT(Serve({Blob(id, std::string(64, 'f'))}, 1),
              UnorderedElementsAre("failed " + id + " not_found"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(
      log_.Count(R"(blobserve: "r1\nserve: connection lost (forged); reconnecting in 1s" sem)"), 1u)
      << log_.Text();
}

TEST_F(ServerTest, UploadStatusDecidesTheAnswerAndSizeCapComesFirst) {
  const std::string small = AddFile("small.bin", "12345");
  const std::string big = AddFile("big.bin", "0123456789");
  opts_.MaxUploadBytes = 8;

  blobs_.SetStatus(403, 1);
  EXPECT_THAT(Serve({Blob("refused", small)}, 1), ElementsAre("failed refused read_error"));
  EXPECT_EQ(log_.Count("blobserve: PUT de refused respondeu 403"), 1u) << log_.Text();

  blobs_.SetStatus(201, 1);
  EXPECT_THAT(Serve({Blob("created", small)}, 2),
              ElementsAre("failed refused read_error", "done created 5 application/octet-stream"));

  // Too large for blobs and thumbnails alike, without any upload.
  const std::size_t uploads = blobs_.Uploads().size();
  const std::vector<std::string> want = {"failed big too_large",
                                         "thumbFailed " + big + " too_large"};
  EXPECT_THAT(Serve({Blob("big", big), Thumb(big)}, 4), ::testing::IsSupersetOf(want));
  EXPECT_EQ(blobs_.Uploads().size(), uploads);
}

TEST_F(ServerTest, ThumbnailOfAnOrientedJpegIsUploadedUpright) {
  // 400x300 quadrants stored sideways (orientation 6: turn 90 degrees clockwise to view).
  const std::string jpeg =
      testing::writeJpeg(testing::quadrants(400, 300), testing::jpegExtra{.orientation = 6});
  const std::string sha = AddFile("side.jpg", jpeg);

  const auto answers = Serve({Thumb(sha, 100)}, 1);
  const auto uploads = blobs_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads[0].body);
  EXPECT_THAT(answers,
              ElementsAre(fmt::format("thumbDone {} {} image/jpeg", sha, uploads[0].size)));
  EXPECT_EQ(uploads[0].content_type, "image/jpeg");

  const pixelImage img = testing::readJpeg(*uploads[0].body);
  ASSERT_EQ(img.width, 75);
  ASSERT_EQ(img.height, 100);
  // Turned clockwise: blue (was bottom-left) is now top-left, red top-right, white
  // bottom-left, green bottom-right.
  auto at = [&](int x, int y) {
    const std::uint8_t* p = &img.pix[static_cast<std::size_t>((y * img.width + x) * img.channels)];
    return std::vector<int>{p[0] > 128, p[1] > 128, p[2] > 128};
  };
  EXPECT_EQ(at(10, 10), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(at(64, 10), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(at(10, 90), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(at(64, 90), (std::vector<int>{0, 1, 0}));
}

// Which bytes go up: a rendition, or the file unchanged with its own content type.
TEST_F(ServerTest, PayloadIsARenditionOnlyWhenOneIsNeeded) {
  const std::string big = testing::writeJpeg(testing::quadrants(4000, 3000));
  const std::string png = testing::writePng(testing::quadrants(1200, 900));
  const std::string small = testing::writeJpeg(testing::quadrants(300, 200));
  const std::string big_sha = AddFile("big.jpg", big);
  const std::string png_sha = AddFile("fits.png", png);
  const std::string small_sha = AddFile("small.jpg", small);

  struct row {
    FetchRequest req;
    std::string path;          // where the upload lands
    std::string content_type;  // of the upload and the answer
    std::string body;          // the file's own bytes; empty: a rendition of `width` x `height`
    int width = 0, height = 0;
  };
  auto view = [&](std::string id, const std::string& sha, std::int64_t max_pixels) {
    FetchRequest r = Blob(id, sha, id);
    r.Variant = "view";
    r.MaxPixels = max_pixels;
    return r;
  };
  FetchRequest thumb = Thumb(small_sha);
  const std::vector<row> rows = {
      {view("view-big", big_sha, 1600), "/uploads/view-big", "image/jpeg", "", 1600, 1200},
      {view("view-unbounded", big_sha, 0), "/uploads/view-unbounded", "image/jpeg", big},
      {view("view-png", png_sha, 1600), "/uploads/view-png", "image/png", png},
      {thumb, "/uploads/thumb", "image/jpeg", small},
  };
  std::vector<FetchRequest> requests;
  for (const row& r : rows) requests.push_back(r.req);
  const auto answers = Serve(requests, rows.size());

  std::map<std::string, devcloud::Upload> by_path;
  for (auto& u : blobs_.Uploads()) by_path[u.path] = u;
  for (const row& r : rows) {
    SCOPED_TRACE(r.req.RequestID);
    ASSERT_TRUE(by_path.contains(r.path));
    const devcloud::Upload& u = by_path[r.path];
    ASSERT_TRUE(u.body);
    EXPECT_EQ(u.content_type, r.content_type);
    const std::string who = r.req.Thumb ? "thumbDone " + r.req.SHA256 : "done " + r.req.RequestID;
    EXPECT_THAT(answers, ::testing::Contains(fmt::format("{} {} {}", who, u.size, r.content_type)));
    if (!r.body.empty()) {
      EXPECT_TRUE(*u.body == r.body) << "the file is sent unchanged";
      continue;
    }
    const pixelImage img = testing::readJpeg(*u.body);
    EXPECT_EQ(img.width, r.width);
    EXPECT_EQ(img.height, r.height);
  }
}

TEST_F(ServerTest, FullQueueRefusesAtOnceAndDuplicatesAreDropped) {
  const std::string sha = AddFile("a.txt", "abc");
  mirevo::testing::RunWithin(120s, "queue", [&] {
    auto s = Server::New(*db_, resp_, opts_);
    // Not started: everything queued stays queued.
    s->Enqueue(Blob("", sha));  // no id: ignored
    s->Enqueue(Thumb(sha));
    s->Enqueue(Thumb(sha));  // same id "thumb:<hash>" while queued: dropped
    for (int i = 0; i < 127; ++i) s->Enqueue(Blob(fmt::format("r{}", i), sha));
    s->Enqueue(Blob("r5", sha));    // duplicate of a queued request: dropped, not refused
    s->Enqueue(Blob("late", sha));  // the 129th: refused at once, without any worker
    s->Enqueue(Thumb(std::string(64, 'a')));
    EXPECT_THAT(resp_.WaitFor(2),
                UnorderedElementsAre("failed late read_error",
                                     "thumbFailed " + std::string(64, 'a') + " read_error"));
    EXPECT_EQ(log_.Count("blobserve: fila cheia, recusando late"), 1u) << log_.Text();

    auto [run, stop] = base::WithCancel(base::Context::Background());
    s->Start(run);
    resp_.WaitFor(2 + 128);
    stop();
    s->Wait();
  });
  const auto lines = resp_.Lines();
  EXPECT_EQ(lines.size(), 2u + 128u);
  // Text is no image: the one thumbnail request is answered as such.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "thumbFailed " + sha + " unsupported"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "done r5 3 text/plain; charset=utf-8"), 1);
}

TEST_F(ServerTest, TimeoutIsAnsweredWithAFreshContextShutdownWithNothing) {
  const std::string sha = AddFile("a.txt", "abc");
  base::FakeClock clock;
  stuckUploader stuck;
  opts_.Clock = &clock;
  opts_.HTTPClient = &stuck;
  opts_.RequestTimeout = 10s;
  opts_.MaxConcurrent = 1;
  // What the answer's context was when the answer was sent.
  bool answered_live = false;
  std::optional<base::Context::TimePoint> answer_deadline;
  resp_.on_call = [&](const base::Context& c) {
    answered_live = !c.Done();
    answer_deadline = c.Deadline();
  };

  mirevo::testing::RunWithin(120s, "timeout and shutdown", [&] {
    auto s = Server::New(*db_, resp_, opts_);
    auto [run, stop] = base::WithCancel(base::Context::Background());
    s->Start(run);
    s->Enqueue(Blob("slow", sha));
    ASSERT_TRUE(stuck.WaitStarted(1));
    clock.Advance(10s);  // the request's deadline passes during the upload
    EXPECT_THAT(resp_.WaitFor(1), ElementsAre("failed slow read_error"));
    EXPECT_TRUE(answered_live);
    EXPECT_EQ(answer_deadline, clock.Now() + 5s);
    EXPECT_EQ(log_.Count("blobserve: PUT de slow falhou: context deadline exceeded"), 1u)
        << log_.Text();

    // One in hand and one queued when the run ends: neither is answered.
    s->Enqueue(Blob("held", sha));
    ASSERT_TRUE(stuck.WaitStarted(2));
    s->Enqueue(Blob("queued", sha));
    stop();
    s->Wait();
    s.reset();  // also waits for any answer still being sent
  });
  EXPECT_THAT(resp_.Lines(), ElementsAre("failed slow read_error"));
  EXPECT_EQ(log_.Count("blobserve: queued cancelado: context canceled"), 1u) << log_.Text();
}

TEST_F(ServerTest, ADuplicateOfARunningRequestIsDropped) {
  const std::string sha = AddFile("a.txt", "abc");
  base::FakeClock clock;
  stuckUploader stuck;
  opts_.Clock = &clock;
  opts_.HTTPClient = &stuck;
  opts_.RequestTimeout = 10s;
  opts_.MaxConcurrent = 1;
  mirevo::testing::RunWithin(120s, "duplicate while running", [&] {
    auto s = Server::New(*db_, resp_, opts_);
    auto [run, stop] = base::WithCancel(base::Context::Background());
    s->Start(run);
    s->Enqueue(Blob("r1", sha, "first"));
    ASSERT_TRUE(stuck.WaitStarted(1));
    s->Enqueue(Blob("r1", sha, "again"));  // no longer queued, but still in hand
    s->Enqueue(Blob("r2", sha, "second"));
    clock.Advance(10s);
    // The one worker goes on to the next request queued: r2, had the duplicate been dropped.
    ASSERT_TRUE(stuck.WaitStarted(2));
    clock.Advance(10s);
    EXPECT_THAT(resp_.WaitFor(2), ElementsAre("failed r1 read_error", "failed r2 read_error"));
    stop();
    s->Wait();
  });
  EXPECT_THAT(stuck.URLs(), ElementsAre(upload_base_ + "first", upload_base_ + "second"));
  EXPECT_THAT(resp_.Lines(), ElementsAre("failed r1 read_error", "failed r2 read_error"));
}

// An uploader that reads the body in two halves and runs `between` after the first, standing in
// for another program that works on the file while it is being sent.
class twoHalvesUploader final : public Uploader {
 public:
  std::function<void()> between;
  std::vector<std::string> bodies;

  base::Result<int> Put(const base::Context&, const std::string&, byteSource& body,
                        std::int64_t length, std::string_view) override {
    std::string got(static_cast<std::size_t>(length), '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(got.data());
    const std::size_t half = got.size() / 2;
    auto first = ReadFull(body, 0, std::span(p, half));
    if (!first || *first != half) return base::Fail("short read");
    if (between) between();
    auto rest =
        ReadFull(body, static_cast<std::int64_t>(half), std::span(p + half, got.size() - half));
    if (!rest || *rest != got.size() - half) return base::Fail("short read");
    bodies.push_back(std::move(got));
    return 200;
  }
};

// The index vouches for the bytes only while the file stays as it was opened: a copy rewritten
// while it is being sent went up as a mix of old and new content, which is no upload of that hash.
TEST_F(ServerTest, AFileRewrittenWhileBeingSentIsNotAnsweredDone) {
  const std::string sha = AddFile("a.bin", "0123456789abcdef");
  const std::string path = root_ + "/a.bin";
  twoHalvesUploader up;
  opts_.HTTPClient = &up;
  opts_.MaxConcurrent = 1;

  // Rewritten in place, same size; its time moves on (set here, so that a coarse file-system
  // clock cannot hide the write).
  up.between = [&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XXXXXXXXXXXXXXXX", 16, 0), 16);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const timespec times[2] = {
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = st.st_mtim.tv_sec, .tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  };
  EXPECT_THAT(Serve({Blob("rewritten", sha)}, 1), ElementsAre("failed rewritten read_error"));
  ASSERT_EQ(up.bodies.size(), 1u);
  EXPECT_EQ(up.bodies[0], "01234567XXXXXXXX");
  EXPECT_EQ(log_.Count("blobserve: rewritten: " + path + " mudou durante o envio"), 1u)
      << log_.Text();

  // Removed while being sent: what is open is still the content indexed.
  const std::string kept = AddFile("b.bin", "the content kept");
  up.between = [&] { std::filesystem::remove(root_ + "/b.bin"); };
  EXPECT_THAT(
      Serve({Blob("removed", kept)}, 2),
      ElementsAre("failed rewritten read_error", "done removed 16 application/octet-stream"));
  EXPECT_EQ(up.bodies.back(), "the content kept");
}

// The longest timeout the command line takes (2562047h) leaves a request all the time there is.
TEST_F(ServerTest, TheLongestTimeoutIsNoDeadlineInThePast) {
  const std::string sha = AddFile("a.txt", "abc");
  opts_.RequestTimeout = std::chrono::hours(2562047);
  EXPECT_THAT(Serve({Blob("r1", sha)}, 1), ElementsAre("done r1 3 text/plain; charset=utf-8"));
}

// The threads of this process.
std::size_t threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A backend that does not answer must not make each refusal hold a thread of its own.
TEST_F(ServerTest, AFloodOfFailuresWaitsForAFewAnswerTasks) {
  base::FakeClock clock;
  opts_.Clock = &clock;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool all_bounded = true;  // every answer came with the 5-second limit of a fresh context
  resp_.on_call = [&](const base::Context& c) {
    std::unique_lock lock(mu);
    all_bounded = all_bounded && c.Deadline() == clock.Now() + 5s;
    cv.wait(lock, [&] { return released; });
  };
  constexpr int kFlood = 1000;
  mirevo::testing::RunWithin(120s, "flood of failures", [&] {
    const std::size_t before = threadCount();
    auto s = Server::New(*db_, resp_, opts_);
    for (int i = 0; i < kFlood; ++i) s->Fail(fmt::format("f{}", i), kReadError);
    // Every call has returned while the answers hang: only a few threads were added.
    EXPECT_LE(threadCount(), before + 8);
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    s.reset();  // sends what is still queued
  });
  const std::size_t answered = resp_.Lines().size();
  EXPECT_GE(answered, 1u);
  // What did not fit is dropped with a line of its own.
  EXPECT_EQ(answered + log_.Count("blobserve: respondendo: fila de respostas cheia, "), kFlood);
  EXPECT_EQ(log_.Count("blobserve: respondendo: fila de respostas cheia, f999 fica sem resposta"),
            1u);
  EXPECT_TRUE(all_bounded);
}

// A push can be tens of megabytes: what the server keeps of one, and logs, stays small.
TEST_F(ServerTest, OversizedFieldsAreRefusedAtTheDoor) {
  const std::string sha = AddFile("a.txt", "abc");
  const std::string huge(1 << 20, 'x');
  mirevo::testing::RunWithin(120s, "oversized fields", [&] {
    auto s = Server::New(*db_, resp_, opts_);  // not started: nothing is uploaded
    FetchRequest long_url = Blob("r-url", sha);
    long_url.UploadURL = huge;
    s->Enqueue(long_url);  // answered by its id at once
    FetchRequest long_key = Thumb(sha);
    long_key.Key = huge;
    s->Enqueue(long_key);
    s->Enqueue(Blob(huge, sha));  // no id to answer by: dropped
    s->Fail(huge, kReadError);
    s->FailThumb(huge, kReadError);
    EXPECT_THAT(resp_.WaitFor(2), UnorderedElementsAre("failed r-url read_error",
                                                       "thumbFailed " + sha + " read_error"));
  });
  EXPECT_THAT(resp_.Lines(), ::testing::SizeIs(2));
  // Every push dropped for its size leaves a line.
  EXPECT_EQ(log_.Count("blobserve: pedido com identificador de 1048576 bytes ignorado: xxxx"), 3u)
      << log_.Text().substr(0, 2000);
  std::istringstream lines(log_.Text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
}

// A thumbnail's own id is made from its hash, so a hash at the field cap is still looked up and
// answered as unknown, not refused for the id made from it.
TEST_F(ServerTest, AThumbnailHashAtTheFieldCapIsLookedUp) {
  const std::string hash(kMaxFieldBytes, 'a');
  EXPECT_THAT(Serve({Thumb(hash)}, 1), ElementsAre("thumbFailed " + hash + " not_found"));
}

// The backend chooses request ids: a refusal logs only the beginning of a long one, so a flood
// of them cannot multiply into the log.
TEST_F(ServerTest, RefusalLinesCutLongIds) {
  const std::string sha = AddFile("a.txt", "abc");
  const std::string id(kMaxFieldBytes, '\x01');
  opts_.QueueSize = 1;
  mirevo::testing::RunWithin(120s, "long ids", [&] {
    auto s = Server::New(*db_, resp_, opts_);  // not started: the one place stays taken
    s->Enqueue(Blob("first", sha));
    s->Enqueue(Blob(id, sha));
    EXPECT_THAT(resp_.WaitFor(1), UnorderedElementsAre("failed " + id + " read_error"));
  });
  EXPECT_EQ(log_.Count(R"(blobserve: fila cheia, recusando "\x01\x01)"), 1u);
  for (const auto& line : log_.Lines()) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    if (line.find("recusando") != std::string::npos) {
      EXPECT_TRUE(line.ends_with("…")) << line;
    }
  }
}

TEST_F(ServerTest, FailAnswersWithoutWork) {
  mirevo::testing::RunWithin(120s, "fail", [&] {
    auto s = Server::New(*db_, resp_, opts_);
    s->Fail("r1", "read_error");
    s->FailThumb("abc", "read_error");
    EXPECT_THAT(resp_.WaitFor(2),
                UnorderedElementsAre("failed r1 read_error", "thumbFailed abc read_error"));
  });
}

}  // namespace
}  // namespace mirevo::blobserve
