// Several processes using the stored state at once, as the tray, the watcher and commands do.
//
//   state_stress index N    two processes each open and close the index N times while a third
//                           keeps one connection open and writes in a loop
//   state_stress config N   two processes each change their own setting N times while a third
//                           loads the configuration in a loop
//
// Prints what happened and exits 0 only when no open, write, load or change failed and no
// change was lost. Runs in a private temporary directory, removed at the end.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "index/db.h"

namespace {

namespace fs = std::filesystem;
using mirevo::base::Context;

const Context ctx = Context::Background();

// What a child process reports back through its pipe.
struct Tally {
  long done = 0;
  long failed = 0;
  long lost = 0;  // a change of ours that someone else's change undid
};

struct Child {
  pid_t pid = -1;
  int report_fd = -1;  // read end of the child's tally pipe
};

// Error lines from children are capped so one systematic fault does not flood the output.
void noteError(long& printed, const std::string& what) {
  if (printed++ < 5) std::fprintf(stderr, "[%d] %s\n", static_cast<int>(::getpid()), what.c_str());
}

// Runs `body` in a child process; the tally it returns is sent back through a pipe.
Child spawn(const std::function<Tally()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(3);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(3);
  if (pid == 0) {
    ::close(fds[0]);
    const Tally t = body();
    const bool sent = ::write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    ::_exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

Tally collect(const Child& c) {
  Tally t;
  const bool got = ::read(c.report_fd, &t, sizeof t) == static_cast<ssize_t>(sizeof t);
  ::close(c.report_fd);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %d ended abnormally\n", static_cast<int>(c.pid));
    t.failed += 1;
  }
  return t;
}

// A pipe whose write end the parent closes to tell the looping child to stop.
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() {
    if (::pipe(fds) != 0) std::exit(3);
  }
  // In the child: true once the parent has closed its end.
  bool stopped() const {
    pollfd p{fds[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void childSide() { ::close(fds[1]); }
  void stop() { ::close(fds[1]); }
};

int stressIndex(const fs::path& dir, long n) {
  const fs::path data = dir / "data";
  {
    auto db = mirevo::index::Open(ctx, data);  // creates the schema once
    if (!db) {
      std::fprintf(stderr, "first open: %s\n", db.error().Text().c_str());
      return 1;
    }
  }
  StopPipe stop;
  const Child writer = spawn([&] {
    stop.childSide();
    Tally t;
    long printed = 0;
    auto db = mirevo::index::Open(ctx, data);
    if (!db) {
      noteError(printed, "writer open: " + db.error().Text());
      return Tally{0, 1, 0};
    }
    while (!stop.stopped()) {
      ++t.done;
      if (auto st = (*db)->SetStateInt(ctx, "stress_counter", t.done); !st) {
        ++t.failed;
        noteError(printed, "write: " + st.error().Text());
      }
    }
    return t;
  });
  std::vector<Child> openers;
  for (int p = 0; p < 2; ++p) {
    openers.push_back(spawn([&] {
      stop.childSide();
      Tally t;
      long printed = 0;
      for (long i = 0; i < n; ++i) {
        ++t.done;
        auto db = mirevo::index::Open(ctx, data);
        if (!db) {
          ++t.failed;
          noteError(printed, "open: " + db.error().Text());
        }
      }
      return t;
    }));
  }
  Tally opens;
  for (const Child& c : openers) {
    const Tally t = collect(c);
    opens.done += t.done;
    opens.failed += t.failed;
  }
  stop.stop();
  const Tally writes = collect(writer);
  std::printf("index: %ld opens by 2 processes, %ld failed; %ld writes by a third, %ld failed\n",
              opens.done, opens.failed, writes.done, writes.failed);
  return opens.failed == 0 && writes.failed == 0 ? 0 : 1;
}

// Each changer owns one setting and writes "<tag>-<i>" into it; finding anything but its own
// previous value there means another process's save undid one of its changes.
Tally changeSetting(const mirevo::base::Env& env, long n, const std::string& tag,
                    std::string mirevo::config::Config::*field) {
  const mirevo::base::RealClock clock;
  Tally t;
  long printed = 0;
  for (long i = 0; i < n; ++i) {
    ++t.done;
    const std::string expected = i == 0 ? std::string() : tag + "-" + std::to_string(i - 1);
    auto updated =
        mirevo::config::Update(env, clock, [&](mirevo::config::Config& c) -> mirevo::base::Status {
          if (c.*field != expected) {
            ++t.lost;
            noteError(printed,
                      "found " + tag + " setting \"" + c.*field + "\", wrote \"" + expected + "\"");
          }
          c.*field = tag + "-" + std::to_string(i);
          return {};
        });
    if (!updated) {
      ++t.failed;
      noteError(printed, "update: " + updated.error().Text());
    }
  }
  return t;
}

int stressConfig(const fs::path& dir, long n) {
  const mirevo::base::MapEnv env("linux", {{"HOME", (dir / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                                           {"XDG_DATA_HOME", (dir / "data").string()}});
  auto fresh = mirevo::config::New(env);
  if (!fresh) return 1;
  if (auto st = fresh->Save(env, mirevo::base::RealClock()); !st) {
    std::fprintf(stderr, "first save: %s\n", st.error().Text().c_str());
    return 1;
  }
  StopPipe stop;
  const Child loader = spawn([&] {
    stop.childSide();
    Tally t;
    long printed = 0;
    while (!stop.stopped()) {
      ++t.done;
      auto c = mirevo::config::Load(env);
      if (!c || !c->has_value()) {
        ++t.failed;
        noteError(printed, "load: " + (c ? std::string("no configuration") : c.error().Text()));
      }
    }
    return t;
  });
  const Child a = spawn([&] {
    stop.childSide();
    return changeSetting(env, n, "inbox", &mirevo::config::Config::Inbox);
  });
  const Child b = spawn([&] {
    stop.childSide();
    return changeSetting(env, n, "origin", &mirevo::config::Config::Origin);
  });
  const Tally ta = collect(a);
  const Tally tb = collect(b);
  stop.stop();
  const Tally loads = collect(loader);

  auto last = mirevo::config::Load(env);
  const std::string want_inbox = "inbox-" + std::to_string(n - 1);
  const std::string want_origin = "origin-" + std::to_string(n - 1);
  const bool both =
      last && last->has_value() && (*last)->Inbox == want_inbox && (*last)->Origin == want_origin;
  std::printf(
      "config: %ld changes by 2 processes, %ld failed, %ld lost; %ld loads by a third, %ld failed; "
      "both settings at the end: %s\n",
      ta.done + tb.done, ta.failed + tb.failed, ta.lost + tb.lost, loads.done, loads.failed,
      both ? "yes" : "no");
  return ta.failed + tb.failed + ta.lost + tb.lost + loads.failed == 0 && both ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  const long n = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if ((mode != "index" && mode != "config") || n <= 0) {
    std::fprintf(stderr, "usage: state_stress index|config COUNT\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "mirevo-stress.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 3;
  const fs::path dir = tmpl;
  const int rc = mode == "index" ? stressIndex(dir, n) : stressConfig(dir, n);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
