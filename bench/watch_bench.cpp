// Scenario benchmarks of the watcher (inotify backend, engine, loop, real index) on real files.
//
//   watch_bench burst   [--files N]   N files of 4 KiB copied into a watched root in one burst
//   watch_bench dirmove [--files N]   a directory of N files renamed inside a watched root
//   watch_bench idle    [--dirs N] [--seconds S]   CPU of an idle watcher over N directories
//
// Work happens under a fresh directory in $TMPDIR (default /tmp), removed at the end.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/waitgroup.h"
#include "index/db.h"
#include "watch/backend.h"
#include "watch/engine.h"
#include "watch/loop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirevo::base::Context;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(std::string_view msg) {
  fmt::print(stderr, "watch_bench: {}\n", msg);
  std::exit(1);
}

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) die("cannot write " + path);
}

// 4 KiB whose first bytes make every file distinct.
std::string content(int i) {
  std::string s = fmt::format("file {:08}\n", i);
  s.resize(4096, static_cast<char>('a' + i % 26));
  return s;
}

// A scratch directory with an index, one root and the watcher parts.
struct Rig {
  Rig() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/watch-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = fs::canonical(tmpl).string();
    root = dir + "/root";
    fs::create_directories(root);
    auto d = mirevo::index::Open(ctx, dir + "/data");
    if (!d) die(d.error().Text());
    db = std::move(*d);
    auto id = db->AddRoot(ctx, root, 0);
    if (!id) die(id.error().Text());
    root_rec = mirevo::index::Root{*id, root, 0};
    backend = mirevo::watch::NewBackend({});
  }
  ~Rig() {
    stopLoop();
    (void)backend->Close();
    engine.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void startEngine(mirevo::watch::Options o = {}) {
    if (auto st = backend->AddRoot(root); !st) die(st.error().Text());
    o.Hooks = backend.get();
    o.Clock = &clock;
    auto e = mirevo::watch::Engine::New(ctx, *db, {root_rec}, std::move(o));
    if (!e) die(e.error().Text());
    engine = std::move(*e);
  }

  // Runs the loop on its own task; `after` sees every step's delta there.
  void startLoop(std::function<void(const mirevo::watch::Delta&)> after) {
    loop.Engine = engine.get();
    loop.Source = backend.get();
    loop.Clock = &clock;
    loop.AfterStep = std::move(after);
    auto [c, cancel] = mirevo::base::WithCancel(ctx);
    cancel_loop = cancel;
    loop_task = std::jthread([this, c] { (void)loop.Run(c); });
  }
  void stopLoop() {
    if (!loop_task.joinable()) return;
    cancel_loop();
    loop_task.join();
  }

  mirevo::base::RealClock clock;
  Context ctx = Context::Background();
  std::string dir;
  std::string root;
  std::unique_ptr<mirevo::index::DB> db;
  mirevo::index::Root root_rec;
  std::unique_ptr<mirevo::watch::Backend> backend;
  std::unique_ptr<mirevo::watch::Engine> engine;
  mirevo::watch::Loop loop;
  mirevo::base::CancelFunc cancel_loop;
  std::jthread loop_task;
};

// Files copied into the root in one burst, default debounce: how long after the last write
// the last file is committed, and the watcher's CPU per 1,000 files.
void burst(int files) {
  Rig rig;
  rig.startEngine();  // default options: 3 s debounce, 30 s max wait
  std::mutex mu;
  std::int64_t entered = 0;
  int rescans = 0;
  Steady::time_point last_commit{};
  mirevo::base::Signal all_in;
  mirevo::base::Signal first_scan;
  rig.startLoop([&](const mirevo::watch::Delta& d) {
    std::lock_guard lock(mu);
    if (!first_scan.Fired()) {
      first_scan.Fire();
      return;
    }
    rescans += static_cast<int>(d.Scanned.size());
    if (!d.Entered.empty()) {
      entered += static_cast<std::int64_t>(d.Entered.size());
      last_commit = Steady::now();
    }
    if (entered >= files) all_in.Fire();
  });
  first_scan.Wait();

  const double cpu_before = cpuSeconds(RUSAGE_SELF);
  double writer_cpu = 0;
  Steady::time_point first_write, last_write;
  std::jthread writer([&] {
    const double start = cpuSeconds(RUSAGE_THREAD);
    const std::string dir = rig.root + "/import";
    fs::create_directories(dir);
    first_write = Steady::now();
    for (int i = 0; i < files; ++i) writeFile(fmt::format("{}/IMG_{:05}.jpg", dir, i), content(i));
    last_write = Steady::now();
    writer_cpu = cpuSeconds(RUSAGE_THREAD) - start;
  });
  writer.join();
  if (!all_in.WaitFor(rig.clock, 300s))
    die(fmt::format("only {} of {} files committed", entered, files));
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu_before - writer_cpu;
  rig.stopLoop();

  const double lag = seconds(last_commit - last_write);
  fmt::print("burst: {} files of 4 KiB written in {:.2f} s\n", files,
             seconds(last_write - first_write));
  fmt::print(
      "burst: last file committed {:.2f} s after the last write = {:.2f} x the 3 s debounce\n", lag,
      lag / 3.0);
  fmt::print("burst: committed {} files, rescans needed: {}, hashed: {}, steps: {}\n", entered,
             rescans, rig.engine->Hashes(), rig.engine->Steps());
  fmt::print("burst: watcher CPU {:.2f} s = {:.3f} s per 1,000 files\n", cpu, cpu * 1000 / files);
}

// A directory of N files renamed within the root: the engine's two steps (observe, commit)
// timed on their own, and the number of files read.
void dirmove(int files) {
  Rig rig;
  for (int i = 0; i < files; ++i) {
    if (i % 500 == 0) fs::create_directories(fmt::format("{}/album/roll{:02}", rig.root, i / 500));
    writeFile(fmt::format("{}/album/roll{:02}/IMG_{:05}.jpg", rig.root, i / 500, i), content(i));
  }
  rig.startEngine();
  mirevo::watch::Delta d;
  if (auto st = rig.engine->Step(rig.ctx, d); !st) die(st.error().Text());  // first scan
  const auto hashes_before = rig.engine->Hashes();

  fs::rename(rig.root + "/album", rig.root + "/album 2024");
  // Feed the engine what the backend reports, until it has been quiet for a moment.
  auto events = rig.backend->Events();
  for (;;) {
    auto [c, cancel] = mirevo::base::WithTimeout(rig.ctx, 300ms, rig.clock);
    auto ev = events.Recv(c);
    if (!ev || !*ev) break;
    rig.engine->Notify(**ev);
  }
  auto timed = [&](const char* what) {
    const auto t0 = Steady::now();
    const double c0 = cpuSeconds(RUSAGE_SELF);
    mirevo::watch::Delta out;
    if (auto st = rig.engine->Step(rig.ctx, out); !st) die(st.error().Text());
    fmt::print("dirmove: {} step: {:.3f} s wall, {:.3f} s CPU\n", what, seconds(Steady::now() - t0),
               cpuSeconds(RUSAGE_SELF) - c0);
    return out;
  };
  timed("observing");
  mirevo::watch::Delta moved = timed("committing");
  fmt::print("dirmove: {} files, {} reported moved, {} entered, {} left, files read: {}\n", files,
             moved.Moved.size(), moved.Entered.size(), moved.Left.size(),
             rig.engine->Hashes() - hashes_before);
}

// An idle watcher over a tree of N directories: CPU used while nothing changes.
void idle(int dirs, int secs) {
  Rig rig;
  const int fan = 100;
  for (int i = 0; i < dirs; ++i) {
    fs::create_directories(fmt::format("{}/y{:03}/d{:03}", rig.root, i / fan, i % fan));
  }
  writeFile(rig.root + "/keep.txt", "x");
  rig.startEngine();
  mirevo::base::Signal first_scan;
  rig.startLoop([&](const mirevo::watch::Delta&) { first_scan.Fire(); });
  first_scan.Wait();
  const auto cov = rig.backend->Coverage();
  const double c0 = cpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double cpu = cpuSeconds(RUSAGE_SELF) - c0;
  fmt::print("idle: {} directories watched of {} ({}), {} s idle: {:.3f} s CPU\n", cov.WatchedDirs,
             cov.TotalDirs, cov.Mode, secs, cpu);
}

int intFlag(int argc, char** argv, std::string_view name, int def) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "burst") {
    burst(intFlag(argc, argv, "--files", 10000));
  } else if (cmd == "dirmove") {
    dirmove(intFlag(argc, argv, "--files", 5000));
  } else if (cmd == "idle") {
    idle(intFlag(argc, argv, "--dirs", 10000), intFlag(argc, argv, "--seconds", 60));
  } else {
    fmt::print(stderr,
               "usage: watch_bench burst|dirmove|idle [--files N] [--dirs N] [--seconds S]\n");
    return 2;
  }
  return 0;
}
