// The cloud section of `status`: what the index remembers of the link, and a live hello.

#include <chrono>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/sync.h"
#include "cloud/operations.h"
#include "index/state_keys.h"
#include "logfile/logfile.h"

namespace mirevo::cli {
namespace {

using namespace std::chrono_literals;

// Bounds the dial, the client's own timeout and the whole hello, so an unreachable server cannot
// hold up `status` for long.
constexpr auto kLiveCheckTimeout = 5s;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The value, or 0 when the index could not be read.
std::int64_t orZero(const base::Result<std::int64_t>& v) { return v.value_or(0); }

}  // namespace

// Flattens the text to one line before measuring it, so the limit applies to what is printed. The
// note about the cut is added on top, so a shortened result can be longer than
// kMaxShownErrorBytes.
std::string shownError(std::string_view redacted) {
  std::string line = base::OneLine(redacted);
  if (line.size() <= kMaxShownErrorBytes) return line;
  // line[keep] is the first byte dropped. If the limit falls inside "é" (C3 A9), line[keep] is A9,
  // a continuation byte, so keep moves back to C3 and the whole letter goes.
  std::size_t keep = kMaxShownErrorBytes;
  // Back to the start of a UTF-8 sequence, so no half character is shown.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  // Taken before the resize, while line.size() is still the full length.
  const std::size_t cut = line.size() - keep;
  line.resize(keep);
  return line + fmt::format(" … ({} bytes cut)", cut);
}

// Works from the index, the configuration and the volume alone, without contacting the server. A
// value that cannot be read becomes 0 or empty instead of an error, so the section can still be
// shown; refreshCloudStatus then works on this result.
report::CloudStatus buildCloudStatus(const base::Context& ctx, index::DB& db,
                                     const config::Config& cfg, std::string_view server,
                                     std::string_view project, bool paired, const cloudEnv& env) {
  report::CloudStatus s;
  s.Paired = paired;
  s.Server = std::string(server);
  s.Project = std::string(project);
  s.Role = cfg.Role;
  s.DeviceID = cfg.DeviceID;
  s.RunnerID = db.State(ctx, index::kStateRunnerID).value_or("");
  // The index keeps nanoseconds and the report takes seconds: 1'700'000'000'500'000'000 becomes
  // 1'700'000'000. Zero, which also stands for an unreadable value, leaves LastHelloAt unset.
  if (const std::int64_t ns = orZero(db.StateInt(ctx, index::kStateLastHelloNs)); ns > 0)
    s.LastHelloAt = ns / kNanosPerSecond;
  s.LocalDiarySeq = orZero(db.StateInt(ctx, index::kStateDiaryCursor));
  s.ServerDiarySeq = orZero(db.StateInt(ctx, index::kStateServerSeq));
  s.PendingAdded = orZero(db.PendingAddedCount(ctx));
  s.PendingLost = orZero(db.PendingLostCount(ctx));
  s.Announced = orZero(db.AnnouncedCount(ctx));

  report::PullStatus p;
  p.Inbox = cfg.Inbox;
  if (const std::int64_t ns = orZero(db.StateInt(ctx, index::kStatePullLastNs)); ns > 0)
    p.LastAt = ns / kNanosPerSecond;
  p.Downloaded = orZero(db.StateInt(ctx, index::kStatePullLastDownloaded));
  p.HashMismatch = orZero(db.StateInt(ctx, index::kStatePullLastHashMismatch));
  p.SizeMismatch = orZero(db.StateInt(ctx, index::kStatePullLastSizeMismatch));
  p.Failed = orZero(db.StateInt(ctx, index::kStatePullLastFailed));
  p.Remaining = orZero(db.StateInt(ctx, index::kStatePullRemaining));
  // Flags are stored as integers and only exactly 1 counts as true, so an unreadable one reads as
  // false.
  p.Complete = orZero(db.StateInt(ctx, index::kStatePullLastComplete)) == 1;
  p.DiskFull = orZero(db.StateInt(ctx, index::kStatePullLastDiskFull)) == 1;
  s.Pull = p;

  // Disk stays empty when the volume cannot be measured; the hello then sends 0 for both sizes.
  if (auto usage = measureVolume(ctx, db, cfg, env.volume)) {
    s.Disk = report::DiskStatus{usage->Path, usage->CapacityBytes, usage->FreeBytes};
  }
  return s;
}

// Needs a status already filled by buildCloudStatus: the server, project, pairing and disk sizes
// are read from it. Failure is reported through Offline and OfflineReason, and the remembered
// values then stay in place.
void refreshCloudStatus(const base::Context& ctx, index::DB& db, const config::Config& cfg,
                        report::CloudStatus& status, std::string_view token, const cloudEnv& env) {
  if (!status.Paired || token.empty() || status.Project.empty()) {
    status.Offline = true;
    status.OfflineReason = "not paired";
    return;
  }
  auto client = newClient(env, cfg, status.Server, status.Project);
  client->SetTimeout(kLiveCheckTimeout);
  client->SetDialTimeout(kLiveCheckTimeout);
  auto [bounded, cancel] = base::WithTimeout(ctx, kLiveCheckTimeout, *env.clock);
  cloud::Session session = cloud::Authenticated(*client, std::string(token));
  // Only a hello is sent through this syncer, so the fields for pulling are left empty or zero.
  const cloudsync::Syncer syncer{
      .DB = &db,
      .Session = &session,
      .Version = std::string(kRunnerVersion),
      .Role = cfg.Role,
      .Inbox = {},
      .HTTP = nullptr,
      .FreeSpace = {},
      .PullConcurrency = 0,
      .PullReserve = 0,
      .CapacityBytes = status.Disk ? status.Disk->CapacityBytes : 0,
      .FreeBytes = status.Disk ? status.Disk->FreeBytes : 0,
      .Clock = env.clock,
      .Progress = nullptr,
  };
  // The backend's answer is what status reports; a pass holding the index meanwhile must not
  // turn it into "offline".
  auto hello = syncer.Hello(bounded, cloudsync::Syncer::HelloState::best_effort);
  cancel();
  client->Close();
  if (!hello) {
    status.Offline = true;
    // The token is redacted before shownError shortens the text; a token split by the cut would no
    // longer match in full.
    status.OfflineReason =
        cloud::IsCredential(hello.error())
            ? "this machine is no longer linked to the account; run `pair` again"
            : shownError(logfile::Redact(hello.error().Text(), {std::string(token)}));
    return;
  }
  // The live answer replaces what the index remembered; LocalDiarySeq, the pending counts and Pull
  // keep their values from the index.
  status.ServerDiarySeq = hello->Seq;
  status.RunnerID = hello->Runner.ID;
  status.LastHelloAt =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock->Now().time_since_epoch()).count();
  status.Capacity = report::CloudFit{hello->Capacity.LibraryBytes, hello->Capacity.RequiredBytes,
                                     hello->Capacity.FreeBytes, hello->Capacity.Fits};
}

}  // namespace mirevo::cli
