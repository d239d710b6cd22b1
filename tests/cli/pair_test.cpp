// Pairing and endpoint resolution, run in-process against the local stand-in backend on
// 127.0.0.1, with the pauses and deadlines on a fake clock that the tests move.

#include "cli/pair.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "cloud/client.h"
#include "config/config.h"
#include "config/temp_home.h"
#include "config/token.h"
#include "devcloud/server.h"
#include "index/db.h"

namespace mirevo::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

// One GiB of capacity and 512 MiB free; these give the 1073741824 and 536870912 in the JSON result
// and the rounded sizes in the progress text.
constexpr std::int64_t kCapacity = std::int64_t{1} << 30;
constexpr std::int64_t kFree = std::int64_t{512} << 20;

// With approval given by the backend itself, the first claim succeeds, so runPair can run on the
// test's own thread without anyone moving the fake clock.
devcloud::Settings AutoApprove() {
  devcloud::Settings s;
  s.auto_approve = true;
  return s;
}

// Each source carries its own letter, with -s for the server and -p for the project, so a result
// shows which source it came from. In the second case the environment gives e-s and e-p, and these
// must beat c-s and d-s.
TEST(ResolveEndpoint, FlagThenEnvironmentThenConfigThenDefaultsThenBuiltIn) {
  struct Case {
    std::string name;
    std::string flag, env, cfg, defaults;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"flag wins", "f", "e", "c", "d", "f"},
      {"environment", "", "e", "c", "d", "e"},
      {"configuration", "", "", "c", "d", "c"},
      {"defaults file", "", "", "", "d", "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars = {{"MIREVO_SERVER", c.env + "-s"},
                                                            {"MIREVO_PROJECT", c.env + "-p"}};
    // An empty letter would otherwise leave the variables set to -s and -p, which count as values.
    // Clearing the map makes them truly unset.
    if (c.env.empty()) vars.clear();
    int reads = 0;
    const base::MapEnv host("linux", vars);
    cloudEnv env;
    env.env = &host;
    env.defaults = [&] {
      ++reads;
      return config::Defaults{c.defaults.empty() ? "" : c.defaults + "-s",
                              c.defaults.empty() ? "" : c.defaults + "-p", ""};
    };
    config::Config cfg;
    if (!c.cfg.empty()) {
      cfg.Server = c.cfg + "-s";
      cfg.Project = c.cfg + "-p";
    }
    const std::string flag_s = c.flag.empty() ? "" : c.flag + "-s";
    const std::string flag_p = c.flag.empty() ? "" : c.flag + "-p";
    endpoint ep = resolveEndpoint(env, &cfg, flag_s, flag_p);
    EXPECT_EQ(ep.server, c.want + "-s");
    EXPECT_EQ(ep.project, c.want + "-p");
    ep = resolveEndpoint(env, &cfg, flag_s, flag_p);
    // Two resolutions mean two reads even when the flag wins, so the defaults are neither cached
    // nor skipped.
    EXPECT_EQ(reads, 2);  // read again at every resolution
  }
  // Nothing anywhere: the built-in server, no project. No configuration counts as an empty one.
  const endpoint ep = resolveEndpoint(cloudEnv{}, nullptr, "", "");
  EXPECT_EQ(ep.server, cloud::DefaultServer());
  EXPECT_FALSE(ep.server.empty());
  EXPECT_EQ(ep.project, "");
}

// The decision needs both the error type and its text. An APIError is matched by words inside the
// message, in any letter case, and wrapping does not hide it. The same word in a plain error does
// not count, so a local failure ends the wait and does not prolong it.
TEST(IsPairPending, OnlyBackendErrorsSayingNotApprovedYet) {
  auto api = [](const std::string& m) { return base::Error::Typed(m, cloud::APIError{m}); };
  struct Case {
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {api("pending: pair code not approved yet"), true},
      {api("PENDING"), true},
      {api("Not Approved"), true},
      {api("invalid pair code"), true},
      {base::Wrapf(api("pending"), "ctx"), true},
      {api("forbidden"), false},
      {api("runnerToken revoked"), false},
      {base::Error("pending"), false},  // transport and local errors are never "pending"
      {base::ErrCanceled(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPairPending(c.err), c.want) << c.err.Text();
}

// Runs pairing against an in-process backend that shares one fake clock with the client, so expiry
// times and pauses are measured on the same time line. Tests with automatic approval call runPair
// directly; the others start it with RunInBackground, step through the pauses with WaitPause and
// EndPauseAfterClaim, and collect the status with Join.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fresh = config::New(home_.env());
    ASSERT_TRUE(fresh.has_value());
    fresh->DataDir = home_.DataDir();
    fresh->DeviceName = "laptop";
    // Removed so that pairing has to create a session identity itself; a later test checks that it
    // did and that the client used it.
    fresh->SessionID.clear();
    auto stored = config::SaveIfAbsent(home_.env(), clock_, *fresh);
    ASSERT_TRUE(stored.has_value());
    cfg_ = stored->config;
    auto db = index::Open(ctx_, home_.DataDir());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }

  // The endpoint reaches runPair through the environment variables set here. A second call
  // replaces the server, and with it the recorded frames and pairings, so counts start again from
  // zero.
  void Start(devcloud::Settings settings = {}) {
    devcloud::ServerOptions opts;
    opts.backend.settings = settings;
    opts.backend.now = [this] { return clock_.Now(); };
    auto s = devcloud::Server::Start(std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    home_.Set("MIREVO_SERVER", server_->Url());
    home_.Set("MIREVO_PROJECT", "proj");
  }
  devcloud::Backend& backend() { return server_->backend(); }

  // Copies volume_ at the moment of the call, so a test that wants another disk answer must change
  // it before runPair starts. The empty defaults leave the environment and the configuration as
  // the sources of the endpoint.
  cloudEnv env() {
    cloudEnv e;
    e.clock = &clock_;
    e.env = &home_.env();
    e.defaults = [] { return config::Defaults{}; };
    e.volume = volume_;
    return e;
  }

  std::size_t Count(const std::string& op) {
    std::size_t n = 0;
    // The leading colon and the closing quote make the match end exactly at the operation name, so
    // a longer name that starts the same way is not counted.
    for (auto& f : backend().Frames()) n += f.bytes.find(":" + op + "\"") != std::string::npos;
    return n;
  }

  // Runs runPair on a task of its own, so that the test can move the clock meanwhile.
  void RunInBackground(pairOpts opts) {
    // Reset before the thread starts, since a true left by an earlier run would make WaitPause
    // report that pairing had ended.
    done_ = false;
    // The options are copied for the thread, but anything their callbacks or JSON pointer refer to
    // must live until Join. Until then cfg_ and progress_ belong to the thread as well.
    worker_ = std::jthread([this, opts] {
      result_ = runPair(run_ctx_, *db_, cfg_, opts, progress_, env());
      // Set after result_, so a reader that sees true may read the result without joining first.
      done_ = true;
    });
  }
  base::Status Join() {
    worker_.join();
    return result_;
  }

  // Waits for claim number `n` and for the 3 s pause after it.
  void WaitPause(std::size_t n) {
    ASSERT_TRUE(backend().WaitFor(
        [&](const devcloud::Backend&) { return Count("runner:pairClaim") >= n; }, 20s))
        << "claim " << n << " never came";
    // Measured on the real clock, because the fake one stands still while the test waits and could
    // never end the loop.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Seeing the claim is not enough: the client may not have started its pause yet. Advancing the
    // clock too early would make it begin the 3 s from the later time, and the test would then
    // wait for a claim that does not come.
    while (clock_.NextTimer() != clock_.Now() + 3s) {
      ASSERT_FALSE(done_.load()) << "pairing ended: " << (result_ ? "ok" : result_.error().Text());
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no 3 s pause after claim " << n;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Count("runner:pairClaim"), n);  // nothing is claimed during the pause
  }
  // Waits for the pause after claim `n`, then ends it.
  void EndPauseAfterClaim(std::size_t n) {
    WaitPause(n);
    clock_.Advance(3s);
  }

  std::string TokenPath() const { return home_.ConfigDir() + "/runner.token"; }
  // Reads the file afresh, so a test sees what was saved and not what cfg_ holds in memory. If
  // nothing can be loaded it records a failure and returns an empty configuration.
  config::Config Stored() {
    auto c = config::Load(home_.env());
    EXPECT_TRUE(c.has_value() && c->has_value());
    return c && *c ? **c : config::Config{};
  }

  TempHome home_;
  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  // Holds the context and the function that cancels it. It must be declared before run_ctx_, which
  // is initialised from it.
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(ctx_);
  base::Context run_ctx_ = run_.first;
  std::unique_ptr<devcloud::Server> server_;
  std::unique_ptr<index::DB> db_;
  config::Config cfg_;
  disk::VolumeQuery volume_ = [](const std::string&) -> base::Result<disk::Volume> {
    return disk::Volume{kCapacity, kFree};
  };
  std::ostringstream progress_;
  std::jthread worker_;
  std::atomic<bool> done_{false};
  base::Status result_;
};

TEST_F(PairTest, MeasuresTheFirstRootElseTheDataDirectory) {
  std::vector<std::string> asked;
  auto query = [&](const std::string& p) -> base::Result<disk::Volume> {
    asked.push_back(p);
    return disk::Volume{10, 4};
  };
  auto u = measureVolume(ctx_, *db_, cfg_, query);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Path, home_.DataDir());
  EXPECT_EQ(u->CapacityBytes, 10);
  EXPECT_EQ(u->FreeBytes, 4);

  fs::create_directories(home_.dir().Sub("b"));
  fs::create_directories(home_.dir().Sub("a"));
  // Added with b first although a sorts before it, so the result shows which order decides.
  ASSERT_TRUE(db_->AddRoot(ctx_, home_.dir().Sub("b"), 1).has_value());
  ASSERT_TRUE(db_->AddRoot(ctx_, home_.dir().Sub("a"), 2).has_value());
  u = measureVolume(ctx_, *db_, cfg_, query);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Path, home_.dir().Sub("b"));  // the first in the index's order, not by name
  // One query per measurement: the data directory while there were no roots, then only the first
  // root. The second root is not asked about, nor is the data directory again.
  EXPECT_EQ(asked, (std::vector<std::string>{home_.DataDir(), home_.dir().Sub("b")}));
}

TEST_F(PairTest, PairsStoresTheTokenAndWritesEveryResultMember) {
  Start(AutoApprove());
  std::ostringstream json;
  std::vector<std::string> codes;
  pairOpts opts;
  opts.Role = "vault";
  opts.Timeout = 16min;
  opts.JSON = &json;
  opts.OnCode = [&](const std::string& code, const std::string& expires) {
    codes.push_back(code + " " + expires);
  };
  auto st = runPair(ctx_, *db_, cfg_, opts, progress_, env());
  ASSERT_TRUE(st.has_value()) << st.error().Text() << "\n" << progress_.str();

  auto pairings = backend().Pairings();
  ASSERT_EQ(pairings.size(), 1u);
  const devcloud::Pairing& p = pairings[0];
  // The code is handed over once, with the expiry text that is also shown to the user.
  EXPECT_EQ(codes, std::vector<std::string>{p.code + " 2024-01-02T03:10:00Z"});
  EXPECT_EQ(
      progress_.str(),
      "pairing code: " + p.code +
          "\napprove it in the Mirevo web app under Settings → Runners (Configurações → Runners); "
          "valid until 2024-01-02T03:10:00Z\n"
          "disk measured at " +
          home_.DataDir() +
          ": 512.0 MiB free of 1.0 GiB\n"
          "waiting for approval (Ctrl+C to stop)…\n"
          "paired; token stored at " +
          TokenPath() + "\n");

  // What the backend was told.
  const config::Config stored = Stored();
  EXPECT_EQ(p.device_id, stored.DeviceID);
  EXPECT_EQ(p.name, "laptop");
  EXPECT_EQ(p.role, "vault");
  EXPECT_EQ(p.version, "0.2.0-r1");
  // The system name follows the machine that runs the test, but the architecture is expected to be
  // amd64.
  EXPECT_EQ(p.platform, std::string(base::RunningOS()) + "/amd64");
  EXPECT_EQ(p.capacity_bytes, kCapacity);
  EXPECT_EQ(p.free_bytes, kFree);

  // What was stored: the endpoint, the role, the session identity the client used, the token.
  EXPECT_EQ(stored.Server, server_->Url());
  EXPECT_EQ(stored.Project, "proj");
  EXPECT_EQ(stored.Role, "vault");
  // The caller's configuration is brought up to date along with the file, so later steps can use
  // it without loading it again.
  EXPECT_EQ(stored, cfg_);
  // One frame starts the pairing and one claims it; automatic approval leaves nothing to poll for.
  ASSERT_EQ(backend().Frames().size(), 2u);
  EXPECT_EQ(backend().Frames()[0].session, stored.SessionID);
  EXPECT_TRUE(stored.SessionID.starts_with("ws-"));
  auto token = config::LoadToken(home_.env());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, backend().Runners().at(0).token);
  // The file ends with a newline that LoadToken removes, as the comparison before this one shows.
  EXPECT_EQ(testing::ReadFile(TokenPath()), *token + "\n");
  // Only the owner may read or write the token file.
  EXPECT_EQ(testing::PermBits(TokenPath()), 0600u);
  EXPECT_FALSE(fs::exists(TokenPath() + ".tmp"));

  // The outer members come in alphabetical order, while disk keeps path, capacity and free space
  // in that order. The text is indented by two spaces and ends with a newline.
  EXPECT_EQ(json.str(),
            "{\n"
            "  \"device_id\": \"" +
                stored.DeviceID +
                "\",\n"
                "  \"disk\": {\n"
                "    \"path\": \"" +
                home_.DataDir() +
                "\",\n"
                "    \"capacity_bytes\": 1073741824,\n"
                "    \"free_bytes\": 536870912\n"
                "  },\n"
                "  \"paired\": true,\n"
                "  \"project\": \"proj\",\n"
                "  \"role\": \"vault\",\n"
                "  \"runner_id\": \"" +
                p.runner_id +
                "\",\n"
                "  \"server\": \"" +
                server_->Url() +
                "\"\n"
                "}\n");
}

// The clock moves only in steps of 3 s, so claims go out at 0, 3, 6, 9 and 12 s. That gives the
// five claims and the 12 s checked at the end.
TEST_F(PairTest, PendingRepliesAndEmptyTokensKeepPollingEveryThreeSeconds) {
  Start();
  // The second claim succeeds but without a token: still waiting. So does the third, whose
  // token is only white space: stored, it would read back as "not paired".
  devcloud::Rule empty;
  empty.action = "pairClaim";
  empty.raw = R"({"uuid":"{uuid}","data":{"runnerToken":""}})";
  devcloud::Rule blank = empty;
  blank.raw = R"({"uuid":"{uuid}","data":{"runnerToken":" \r\n"}})";
  pairOpts opts;
  opts.Timeout = 16min;  // no JSON writer: the result is discarded
  int calls = 0;
  opts.OnCode = [&](const std::string&, const std::string&) { ++calls; };
  const auto start = clock_.Now();
  RunInBackground(opts);
  EndPauseAfterClaim(1);
  backend().AddRule(empty);
  EndPauseAfterClaim(2);
  backend().AddRule(blank);
  EndPauseAfterClaim(3);
  WaitPause(4);
  std::string error;
  // Approved while the client is in its fourth pause, so the next claim is the first that can
  // return a real token.
  ASSERT_TRUE(backend().Approve(backend().Pairings().at(0).code, &error).has_value()) << error;
  clock_.Advance(3s);
  auto st = Join();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Count("runner:pairClaim"), 5u);
  EXPECT_EQ(clock_.Now() - start, 12s);
  // Polling repeats the claim only; the code is announced a single time.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*config::LoadToken(home_.env()), backend().Runners().at(0).token);
  EXPECT_TRUE(progress_.str().ends_with("paired; token stored at " + TokenPath() + "\n"));
}

// The deadline is looked at after a claim, so one claim is still made once it has passed. With a
// limit of 10 s, the claim at 9 s is followed by another pause and a last claim at 12 s, five in
// all.
TEST_F(PairTest, TheExpiryWhenReadableElseTheTimeoutBoundsTheWait) {
  struct Case {
    std::string name;
    std::optional<std::string> expires;  // replaces the backend's expiry text when set
    std::chrono::seconds ttl;
    std::chrono::nanoseconds timeout;
    std::size_t claims;  // claims made before giving up
  };
  const std::vector<Case> cases = {
      {"unreadable expiry: --timeout", "in ten minutes", 600s, 10s, 5},  // 0 3 6 9 12
      {"expiry earlier than --timeout", std::nullopt, 4s, 16min, 3},     // 0 3 6
      {"expiry later than --timeout", std::nullopt, 7s, 1s, 4},          // 0 3 6 9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devcloud::Settings settings;
    settings.pair_ttl = c.ttl;
    Start(settings);
    if (c.expires) {
      devcloud::Rule r;
      r.action = "pairStart";
      r.merge = {{"expiresAt", *c.expires}};
      backend().AddRule(r);
    }
    pairOpts opts;
    opts.Timeout = c.timeout;
    RunInBackground(opts);
    // The last claim has no pause after it, so the loop stops one short and Join waits for the
    // end.
    for (std::size_t i = 1; i < c.claims; ++i) EndPauseAfterClaim(i);
    auto st = Join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "pairing code expired before approval; run `pair` again");
    EXPECT_EQ(Count("runner:pairClaim"), c.claims);
    EXPECT_FALSE(fs::exists(TokenPath()));
    progress_.str("");
  }
}

TEST_F(PairTest, InterruptingTheWaitChangesNothingOnTheServerAndKeepsTheStoredEndpoint) {
  Start();
  pairOpts opts;
  opts.Timeout = 16min;
  RunInBackground(opts);
  EndPauseAfterClaim(1);
  WaitPause(2);
  // Cancelled in the middle of a pause with the clock left alone, so the wait itself must wake up
  // on cancellation.
  run_.second();
  auto st = Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "pairing interrupted; nothing was changed on the server");
  EXPECT_FALSE(fs::exists(TokenPath()));
  EXPECT_FALSE(backend().Pairings().at(0).claimed);

  // Saved before the first exchange, kept after the failure.
  const config::Config stored = Stored();
  EXPECT_EQ(stored.Server, server_->Url());
  EXPECT_EQ(stored.Project, "proj");
  EXPECT_EQ(stored.DeviceID, cfg_.DeviceID);
  EXPECT_FALSE(stored.SessionID.empty());

  // A context that ends during a claim reads the same.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  auto client = newClient(env(), stored, server_->Url(), "proj");
  // The deadline is an hour away and the context has already ended, so only the cancellation can
  // explain the failure.
  auto token =
      pollPairClaim(ended, *client, stored, disk::Usage{}, "CODE", clock_.Now() + 1h, clock_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Text(), "pairing interrupted; nothing was changed on the server");
}

// The cases follow the order of the work: check the role, resolve the endpoint, save it, measure
// the disk, start, claim, store the token. The two flags show how far each failure got; the disk
// case, for example, has saved the endpoint but sent nothing.
TEST_F(PairTest, EachStepFailsWithItsOwnText) {
  Start();
  struct Case {
    std::string name;
    std::function<void(pairOpts&)> setup;
    std::string want;  // the whole error text; empty: checked by the case itself
    std::string want_prefix;
    bool network;  // whether anything reached the backend
    bool endpoint_saved;
  };
  const std::string data_dir = home_.DataDir();
  const std::vector<Case> cases = {
      {"unknown role", [](pairOpts& o) { o.Role = "admin"; },
       R"(invalid role "admin" (accepted: vault, processor, both))", "", false, false},
      {"no project", [this](pairOpts&) { home_.Set("MIREVO_PROJECT", std::nullopt); }, "",
       "nenhum projeto configurado", false, false},
      {"disk",
       [this](pairOpts&) {
         volume_ = [](const std::string&) -> base::Result<disk::Volume> {
           return base::Fail("no statvfs");
         };
       },
       "measuring disk at " + data_dir + ": medindo " + data_dir + ": no statvfs", "", false, true},
      {"pairStart",
       [this](pairOpts&) {
         devcloud::Rule r;
         r.action = "pairStart";
         r.error = "project closed";
         backend().AddRule(r);
       },
       "pairStart: project closed", "", true, true},
      {"pairClaim",
       [this](pairOpts&) {
         devcloud::Rule r;
         r.action = "pairClaim";
         r.error = "forbidden";
         // The details are added to the backend's error text after a colon, as the expected
         // message shows.
         r.details = "device blocked";
         backend().AddRule(r);
       },
       "pairClaim: forbidden: device blocked", "", true, true},
      {"token",
       [this](pairOpts&) {
         // This setting stays on for the rest of the test, since the loop clears rules and frames
         // but not settings. A case added after this one would start with automatic approval.
         backend().UpdateSettings([](devcloud::Settings& s) { s.auto_approve = true; });
         // The directory is not empty, so a file cannot be put in its place and storing the token
         // fails after the backend has already handed it out.
         fs::create_directories(TokenPath() + "/occupied");  // a directory where the file goes
       },
       "", "saving runner token: ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the stored endpoint before each case, as one saved by an earlier case would make
    // endpoint_saved look true.
    ASSERT_TRUE(config::Update(home_.env(), clock_, [&](config::Config& s) -> base::Status {
                  s.Server.clear();
                  s.Project.clear();
                  return {};
                }).has_value());
    auto before = Stored();
    backend().ClearFrames();
    backend().ClearRules();
    home_.Set("MIREVO_PROJECT", "proj");
    pairOpts opts;
    opts.Timeout = 16min;
    // Runs after the usual values are in place, so a case can override them, such as by removing
    // the project again.
    c.setup(opts);
    std::ostringstream json;
    opts.JSON = &json;
    auto st = runPair(ctx_, *db_, cfg_, opts, progress_, env());
    ASSERT_FALSE(st.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().Text(), c.want);
    } else {
      EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << st.error().Text();
    }
    EXPECT_EQ(!backend().Frames().empty(), c.network);
    // The JSON writer stays untouched on failure, so a caller does not receive half a result.
    EXPECT_EQ(json.str(), "");
    // Asks for a regular file because the token case has a directory at this path.
    EXPECT_FALSE(fs::is_regular_file(TokenPath()));
    auto after = Stored();
    if (c.endpoint_saved) {
      EXPECT_EQ(after.Server, server_->Url());
      EXPECT_EQ(after.Project, "proj");
    } else {
      EXPECT_EQ(after, before);
    }
    // Puts back the working disk query and then removes the blocking directory, so one case does
    // not decide the outcome of the next.
    volume_ = [](const std::string&) -> base::Result<disk::Volume> {
      return disk::Volume{kCapacity, kFree};
    };
    fs::remove_all(TokenPath());
  }
}

TEST_F(PairTest, PairCommandTurnsAnErrorIntoALineAndExitCodeOne) {
  pairOpts opts;
  // No server has been started yet; the role is refused before one is needed.
  opts.Role = "root";
  std::ostringstream err;
  EXPECT_EQ(pairCommand(ctx_, *db_, cfg_, opts, err, env()), 1);
  EXPECT_EQ(err.str(), "error: invalid role \"root\" (accepted: vault, processor, both)\n");

  Start(AutoApprove());
  // An empty role is accepted as an option here, although ValidRole refuses the empty word.
  opts.Role.clear();
  std::ostringstream out;
  opts.JSON = &out;
  // Clears the first error line, so a failure message below shows only this run's output.
  err.str("");
  EXPECT_EQ(pairCommand(ctx_, *db_, cfg_, opts, err, env()), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("{\n  \"device_id\": ")) << out.str();
}

}  // namespace
}  // namespace mirevo::cli
