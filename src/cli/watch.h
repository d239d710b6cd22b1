#pragma once

// The `watch` command's pieces: the cloud pass that runs after every batch of changes, with
// its back-off, the watcher's stored status, and the texts of a batch. watch_cmd.cpp puts them
// together with the engine, the loop and the push server.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "cli/io.h"
#include "cli/serve.h"
#include "cloudsync/syncer.h"
#include "index/db.h"
#include "logfile/logfile.h"
#include "report/records.h"
#include "watch/delta.h"
#include "watch/event.h"

namespace mirevo::cli {

// The first delay after a failed cloud pass, and the cap of its doubling.
inline constexpr std::chrono::seconds kFirstCloudRetry{30};
inline constexpr std::chrono::seconds kMaxCloudRetry{15 * 60};

// The delay after a failed cloud pass when the previous one was `prev`: 30 s after a success
// (prev 0), else twice `prev`, at most 15 min.
std::chrono::nanoseconds nextCloudBackoff(std::chrono::nanoseconds prev);

// What a cloud pass asks of the backend: the Syncer's steps and the end of the connection.
// syncerOps gives the real ones; tests stand in for them. Called by the loop task only.
class cloudOps {
 public:
  virtual ~cloudOps() = default;
  virtual base::Status Hello(const base::Context& ctx) = 0;
  virtual base::Status Announce(const base::Context& ctx, cloudsync::AnnounceSummary& sum) = 0;
  virtual base::Status Pull(const base::Context& ctx, cloudsync::PullSummary& sum) = 0;
  virtual base::Status Diary(const base::Context& ctx, cloudsync::DiarySummary& sum) = 0;
  // Ends the connection the steps used; the next step dials again.
  virtual void CloseConn() = 0;
};

// The steps of `syncer` over `client`; both must outlive the result.
std::unique_ptr<cloudOps> syncerOps(const cloudsync::Syncer& syncer, cloud::Client& client);

// The state of the cloud pass between batches.
struct watchCloud {
  // Constant after construction.
  cloudOps* ops = nullptr;                // required (not owned)
  base::LogSink* out = nullptr;           // required: the "watch: ..." lines (not owned)
  report::WatchStatus* status = nullptr;  // required: CloudError and Paused (not owned)
  std::string inbox;                      // empty: no pulls
  std::chrono::nanoseconds pullEvery{std::chrono::minutes(15)};
  bool noPull = false;
  const base::Clock* clock = nullptr;  // required
  bool keepConn = false;               // the serve handler shares the connection: leave it open
  // Hides secrets in the error text kept in the status (shown by `status`); none: kept as is.
  std::function<std::string(std::string_view)> redact{};

  // State carried from pass to pass.
  // When the last pull completed, on the clock's monotonic reading, so that a wall clock set
  // back does not put the next pull off; none yet.
  std::optional<base::Clock::Duration> lastPull{};
  bool pullOffLogged = false;
  bool helloDone = false;
  std::chrono::nanoseconds backoff{0};

  // One pass: hello (once until a failure), announce, the pull when due, diary. Returns when
  // to run again (0: only after the next dirty batch). A failure is logged, recorded in the
  // status and answered with the back-off delay; only the end of `ctx` and a rejected
  // credential are returned as errors.
  base::Result<std::chrono::nanoseconds> pass(const base::Context& ctx);

 private:
  base::Result<std::chrono::nanoseconds> maybePull(const base::Context& ctx);
  base::Result<std::chrono::nanoseconds> fail(const base::Context& ctx, const base::Error& err);
  std::int64_t unixNow() const;
};

// The runner log's line sink: every line is redacted (the runner token, the query strings of
// signed addresses) before it is written through `w` in one write; a line `w` refuses goes to
// `fallback`, redacted too, since that is another log (the journal, say). Safe for concurrent
// use; `w` and `fallback` must outlive it.
class redactedLog final : public base::LogSink {
 public:
  redactedLog(logfile::Writer& w, base::LogSink& fallback, std::vector<std::string> secrets)
      : redactor_(w, std::move(secrets)), sink_(w, fallback) {}
  void Line(std::string_view text) override { sink_.Line(redactor_.Redact(text)); }
  // `text` as it would be logged.
  std::string Redact(std::string_view text) const { return redactor_.Redact(text); }

 private:
  const logfile::Redactor redactor_;  // only its rules are used; writes go through sink_
  logfile::WriterSink sink_;
};

// Copies the backend's coverage and the engine's root health into `status`.
void refreshWatchStatus(report::WatchStatus& status, const watch::Coverage& cov,
                        const std::vector<watch::RootError>& health);

// Stamps UpdatedAt with `clock` and stores `status` under the "watch_status" key. A failure is
// logged as "watch: saving status: ..." unless `ctx` has ended.
void saveWatchStatus(const base::Context& ctx, index::DB& db, report::WatchStatus& status,
                     const base::Clock& clock, base::LogSink& log);

// "watch: batch: N entered, N left, N changed, N moved", each rescanned root and the paths
// still changing, as one line.
void printDelta(base::LogSink& w, const watch::Delta& d);

// "off" for a negative interval, else its compact form ("168h0m0s").
std::string rescanLabel(std::chrono::nanoseconds d);

// Runs `server` until `ctx` ends or a credential is rejected, as the watch's serving task: an
// ending on any other error is logged and followed by a new run after the cloud back-off.
// Returns the credential error, else success.
base::Status serveUntilStopped(const base::Context& ctx, pushServer& server, base::LogSink& w,
                               const base::Clock& clock);

// True when standard error is a character device (an interactive console). Platform code.
bool stderrIsConsole();
// This process's ID. Platform code.
std::int64_t processID();

// The whole command under `ctx` (its end stops the watch): the exit code. Lines go to the
// runner log (and to io.err when that is a console, or when the log cannot be opened).
int runWatch(const base::Context& ctx, std::span<const std::string> args, Io& io);

}  // namespace mirevo::cli
