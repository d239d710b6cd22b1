/*
 * Runs one sync pass between the local index and the cloud session, then turns its results into
 * text lines and JSON. Run drives the order: a greeting, the announcing of pending index changes,
 * a pull when an inbox is set, and last the reading of new account events. Progress between passes
 * lives in DB, so a pass that stops early is taken up again from what was stored. Session and DB
 * are used here without a null check and must be set first, while Clock and Progress may be null.
 * The summaries are filled as the work goes, so after an error they still show what was done
 * before it.
 */
#include "cloudsync/syncer.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "cloudsync/internal.h"
#include "index/state_keys.h"

namespace mirevo::cloudsync {

using base::Json;

// Whole nanoseconds since the Unix epoch: 1.5 s after it gives 1500000000. A 64-bit count of these
// lasts until the year 2262.
std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

namespace {

// A kind missing from the table comes back as the caller's own view, so the result must not
// outlive the argument.
std::string_view describeKind(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"blob.added", "blobs novos na conta"},
      {"blob.trashed", "blobs marcados como apagados na conta (nada apagado do disco no R1)"},
      {"blob.restored", "blobs restaurados na conta"},
      {"blob.replica.added", "réplicas registradas"},
      {"runner.capacity.short", "avisos de espaço insuficiente"},
  };
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  return kind;
}

}  // namespace

base::Clock::TimePoint Syncer::now() const {
  // Static because the conditional yields a reference to it whenever no Clock is set.
  static const base::RealClock system;
  return (Clock ? *Clock : system).Now();
}

base::Result<cloud::HelloResponse> Syncer::Hello(const base::Context& ctx, HelloState state) const {
  auto reply = Session->Hello(ctx, cloud::HelloRequest{.Version = Version,
                                                       .Role = Role,
                                                       .CapacityBytes = CapacityBytes,
                                                       .FreeBytes = FreeBytes});
  if (!reply) return base::Fail(reply.error());
  // A failed store loses the reply only when the caller asked for required state; otherwise the
  // greeting still counts as a success.
  if (auto st = storeHello(ctx, *reply); !st && state == HelloState::required) {
    return base::Fail(st.error());
  }
  return reply;
}

// The values are written one by one, so a failure leaves the earlier ones stored. An empty runner
// ID or channel keeps the value from a previous greeting.
base::Status Syncer::storeHello(const base::Context& ctx, const cloud::HelloResponse& reply) const {
  if (auto st = DB->SetStateInt(ctx, index::kStateLastHelloNs, unixNanos(now())); !st) return st;
  if (auto st = DB->SetStateInt(ctx, index::kStateServerSeq, reply.Seq); !st) return st;
  if (!reply.Runner.ID.empty()) {
    if (auto st = DB->SetState(ctx, index::kStateRunnerID, reply.Runner.ID); !st) return st;
  }
  if (!reply.Channel.empty()) {
    if (auto st = DB->SetState(ctx, index::kStateChannel, reply.Channel); !st) return st;
  }
  return {};
}

base::Status Syncer::Announce(const base::Context& ctx, AnnounceSummary& sum) const {
  // Each batch reads on from the last hash of the batch before, and a list that came back
  // short is not read again, so a pass costs one walk of each list however many batches it
  // takes. A hash that turns up below that point while the pass runs is offered by the next pass.
  std::string added_after, lost_after;
  bool added_done = false, lost_done = false;
  for (;;) {
    std::vector<index::AnnounceCandidate> added;
    if (!added_done) {
      auto got = DB->PendingAdded(ctx, kAnnounceBatch, added_after);
      if (!got) return base::Fail(got.error());
      added = std::move(*got);
      // Only a full batch can have more behind it. If exactly two full batches are pending, a
      // third read comes back empty and ends the list.
      added_done = std::ssize(added) < kAnnounceBatch;
    }
    std::vector<std::string> lost;
    if (!lost_done) {
      auto got = DB->PendingLost(ctx, kAnnounceBatch, lost_after);
      if (!got) return base::Fail(got.error());
      lost = std::move(*got);
      lost_done = std::ssize(lost) < kAnnounceBatch;
    }
    if (added.empty() && lost.empty()) return {};

    cloud::AnnounceRequest req;
    req.Added.reserve(added.size());
    for (const index::AnnounceCandidate& c : added) {
      req.Added.push_back(cloud::AnnounceEntry{c.SHA256, c.Size, c.Kind, c.RelPath});
    }
    // Copied rather than moved, since the list is needed again to clear the index and to move the
    // read position.
    req.Lost = lost;
    auto reply = Session->Announce(ctx, req);
    if (!reply) return base::Fail(reply.error());
    ++sum.Batches;
    // Nothing is marked or cleared for a paused batch, so its hashes stay pending. The batch
    // counts in Batches but not in Added or Lost.
    if (reply->Paused) {
      sum.Paused = cloudsync::Paused{reply->Pending, reply->Threshold};
      return {};
    }
    // The index changes only after the server has replied: a failed request leaves the hashes
    // pending for a later pass.
    if (auto st = DB->MarkAnnounced(ctx, added, unixNanos(now())); !st) return st;
    if (auto st = DB->ClearAnnounced(ctx, lost); !st) return st;
    if (Progress) {
      Progress->Line(fmt::format("announce: {} adicionados, {} perdidos (lote {})", added.size(),
                                 lost.size(), sum.Batches));
    }
    sum.Added += std::ssize(added);
    sum.Lost += std::ssize(lost);
    // A list that is already finished gives an empty batch here, and calling back() on it would be
    // undefined.
    if (!added.empty()) added_after = added.back().SHA256;
    if (!lost.empty()) lost_after = lost.back();
  }
}

// Events are stored first, then the cursor moves, then the server gets the acknowledgement. A
// failure in between can make events be fetched again, but does not acknowledge any that were not
// stored.
base::Status Syncer::Diary(const base::Context& ctx, DiarySummary& sum) const {
  auto stored = DB->StateInt(ctx, index::kStateDiaryCursor);
  if (!stored) return base::Fail(stored.error());
  sum.Cursor = *stored;
  for (;;) {
    auto page = Session->DiarySince(ctx, sum.Cursor, kDiaryPage);
    if (!page) return base::Fail(page.error());
    sum.ServerSeq = page->Final;
    if (page->Events.empty()) return {};

    std::vector<index::DiaryRecord> records;
    records.reserve(page->Events.size());
    std::int64_t greatest = sum.Cursor;
    for (const cloud::DiaryEvent& e : page->Events) {
      records.push_back(index::DiaryRecord{e.Seq, e.Kind, e.Subject, e.Payload, e.At});
      ++sum.ByKind[e.Kind];
      ++sum.Events;
      // The highest number is taken, not the last, so order within a page does not matter: from
      // cursor 10, events 12 and 11 give 12.
      greatest = std::max(greatest, e.Seq);
    }
    if (auto st = DB->RecordDiaryEvents(ctx, records, unixNanos(now())); !st) return st;
    // A page with nothing past the cursor would be requested again without end.
    if (greatest <= sum.Cursor) return {};

    auto cursor = DB->AdvanceDiaryCursor(ctx, greatest);
    if (!cursor) return base::Fail(cursor.error());
    // The index's answer, not the number asked for, decides where the next page starts and what is
    // acknowledged.
    sum.Cursor = *cursor;
    if (auto ack = Session->DiaryAck(ctx, sum.Cursor); !ack) return base::Fail(ack.error());
    if (Progress) {
      Progress->Line(fmt::format("diário: {} eventos até seq {}", records.size(), sum.Cursor));
    }
    if (sum.Cursor >= page->Final) return {};
  }
}

base::Status Syncer::Run(const base::Context& ctx, Result& res) const {
  res = Result{};
  auto hello = Hello(ctx);
  if (!hello) return base::Fail(hello.error());
  res.Runner = hello->Runner;
  res.Channel = hello->Channel;
  res.ServerSeq = hello->Seq;
  res.Capacity = hello->Capacity;
  if (auto st = Announce(ctx, res.Announce); !st) return st;
  if (!Inbox.empty()) {
    // The summary is created in the result before the call, so a failing pull still leaves its
    // counts there. A paused announce is no error, and the diary is still read after it.
    if (auto st = Pull(ctx, res.Pull.emplace()); !st) return st;
  }
  return Diary(ctx, res.Diary);
}

std::vector<std::string> DiaryLines(const DiarySummary& s) {
  std::vector<std::string> out;
  out.reserve(s.ByKind.size());
  for (const auto& [kind, n] : s.ByKind)
    out.push_back(fmt::format("{}: {}", describeKind(kind), n));
  return out;
}

Json ToJSON(const AnnounceSummary& s) {
  Json j = Json::object();
  j["added"] = s.Added;
  j["lost"] = s.Lost;
  j["batches"] = s.Batches;
  if (s.Paused)
    j["paused"] = Json{{"pending", s.Paused->Pending}, {"threshold", s.Paused->Threshold}};
  return j;
}

Json ToJSON(const DiarySummary& s) {
  Json j = Json::object();
  j["events"] = s.Events;
  // The key is left out, not written as an empty object, when no events came.
  if (!s.ByKind.empty()) {
    Json by = Json::object();
    for (const auto& [kind, n] : s.ByKind) by[kind] = n;
    j["by_kind"] = std::move(by);
  }
  j["cursor"] = s.Cursor;
  j["server_seq"] = s.ServerSeq;
  return j;
}

Json ToJSON(const PullSummary& s) {
  Json j = Json::object();
  j["listed"] = s.Listed;
  j["downloaded"] = s.Downloaded;
  j["already_local"] = s.AlreadyLocal;
  j["hash_mismatch"] = s.HashMismatch;
  j["size_mismatch"] = s.SizeMismatch;
  j["failed"] = s.Failed;
  j["remaining"] = s.Remaining;
  j["bytes"] = s.Bytes;
  j["complete"] = s.Complete;
  if (s.DiskFull) {
    const cloudsync::DiskFull& d = *s.DiskFull;
    j["disk_full"] = Json{{"sha256", d.SHA256}, {"name", d.Name},       {"need", d.Need},
                          {"free", d.Free},     {"reserve", d.Reserve}, {"path", d.Path}};
  }
  j["announce"] = ToJSON(s.Announce);
  return j;
}

// "pull" appears only if an inbox was configured. Keys inside "runner" and "capacity" are in camel
// case, unlike the snake case of the summaries.
Json ToJSON(const Result& r) {
  Json j = Json::object();
  j["runner"] =
      Json{{"id", r.Runner.ID},     {"name", r.Runner.Name},       {"platform", r.Runner.Platform},
           {"role", r.Runner.Role}, {"version", r.Runner.Version}, {"diarySeq", r.Runner.DiarySeq}};
  j["channel"] = r.Channel;
  j["server_seq"] = r.ServerSeq;
  j["capacity"] = Json{{"libraryBytes", r.Capacity.LibraryBytes},
                       {"requiredBytes", r.Capacity.RequiredBytes},
                       {"freeBytes", r.Capacity.FreeBytes},
                       {"fits", r.Capacity.Fits}};
  j["announce"] = ToJSON(r.Announce);
  if (r.Pull) j["pull"] = ToJSON(*r.Pull);
  j["diary"] = ToJSON(r.Diary);
  return j;
}

}  // namespace mirevo::cloudsync
