// One blob fetch of a large file through the blob request server: the file is indexed under a
// temporary root, the fetch is queued, and the time from queueing to the "done" answer is
// printed with the bytes per second and the process's peak resident memory. The upload goes to
// the address given, such as the devcloud's upload endpoint (upload_compare.sh).
//
//   upload_bench FILE UPLOAD_URL

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/context.h"
#include "blobserve/server.h"
#include "index/db.h"

namespace {

using mirevo::base::Context;
using mirevo::base::Status;

// Remembers the one answer and wakes the waiting main thread.
class oneAnswer final : public mirevo::blobserve::Responder {
 public:
  Status Done(const Context&, std::string_view, std::int64_t size, std::string_view) override {
    return set("done " + std::to_string(size));
  }
  Status Failed(const Context&, std::string_view, std::string_view reason) override {
    return set("failed " + std::string(reason));
  }
  Status ThumbDone(const Context&, std::string_view, std::int64_t, std::string_view) override {
    return set("thumb");
  }
  Status ThumbFailed(const Context&, std::string_view, std::string_view) override {
    return set("thumb");
  }
  std::string Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !answer_.empty(); });
    return answer_;
  }

 private:
  Status set(std::string a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string answer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: upload_bench FILE UPLOAD_URL\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path file = fs::canonical(argv[1]);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 1;
  const fs::path data = fs::temp_directory_path() / ("upload-bench-" + std::to_string(::getpid()));
  const Context ctx = Context::Background();
  auto db = mirevo::index::Open(ctx, data);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().Text().c_str()), 1;
  auto root = (*db)->AddRoot(ctx, file.parent_path().string(), 1);
  mirevo::index::File row;
  row.RootID = root.value_or(0);
  row.RelPath = file.filename().string();
  row.Size = st.st_size;
  row.MtimeUnix = st.st_mtim.tv_sec;
  row.SHA256 = std::string(64, 'b');  // trusted as indexed; never re-hashed when serving
  row.Kind = "other";
  auto put = (*db)->tx(ctx, [&](mirevo::index::Tx& tx) { return tx.ApplySeenTx(ctx, row); });
  if (!root || !put) return std::fprintf(stderr, "cannot index the file\n"), 1;

  oneAnswer answer;
  auto server = mirevo::blobserve::Server::New(**db, answer, {});
  auto [run, stop] = mirevo::base::WithCancel(Context::Background());
  server->Start(run);
  const auto t0 = std::chrono::steady_clock::now();
  server->Enqueue({"bench", row.SHA256, "", 0, argv[2], "k", false});
  const std::string got = answer.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop();
  server->Wait();
  server.reset();
  (void)(*db)->Close();
  fs::remove_all(data);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%s in %.3f s: %.1f MiB/s, peak RSS %ld KiB\n", got.c_str(), secs,
              static_cast<double>(st.st_size) / secs / (1 << 20), ru.ru_maxrss);
  return got.starts_with("done") ? 0 : 1;
}
