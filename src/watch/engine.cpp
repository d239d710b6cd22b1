/*
 * Collects changed paths, decides when a step is owed and guards the index against roots that have
 * vanished. Notify maps a path to its root and stores it in pending_; UntilDeadline reduces the
 * batch window, owed scans and recheck times to one delay; Step does the work. A step checks root
 * health first, then runs owed full scans, then hands the remaining entries to resolvePending, so
 * nothing below an unavailable root gets settled. The methods share roots_ and pending_ without a
 * lock.
 */
#include "watch/engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "watch/engine_internal.h"
#include "watch/fspath.h"

namespace mirevo::watch {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultDebounce = 3s;
constexpr Duration kDefaultMaxWait = 30s;
constexpr Duration kDefaultRescanEvery = 604800s;
constexpr Duration kDefaultRootRecheck = 60s;
constexpr int kDefaultMaxHolds = 3;

// Defaults in field order, so MaxWait is compared with the defaulted Debounce.
Options withDefaults(Options o) {
  if (o.Debounce <= Duration::zero()) o.Debounce = kDefaultDebounce;
  if (o.MaxWait <= Duration::zero()) o.MaxWait = kDefaultMaxWait;
  if (o.MaxWait < o.Debounce) o.MaxWait = o.Debounce;
  // Only an exact zero is replaced: a negative value stays and switches the periodic rescan off,
  // because UntilDeadline and Step both test for a value above zero.
  if (o.RescanEvery == Duration::zero()) o.RescanEvery = kDefaultRescanEvery;
  if (o.RootRecheck <= Duration::zero()) o.RootRecheck = kDefaultRootRecheck;
  if (o.MaxHolds <= 0) o.MaxHolds = kDefaultMaxHolds;
  if (o.Workers <= 0) o.Workers = scan::DefaultWorkers();
  if (!o.Hash) {
    o.Hash = [](const base::Context& ctx, const std::string& path, const scan::Seen& seen,
                std::span<std::byte> buf) { return scan::HashFile(ctx, path, seen, buf); };
  }
  if (!o.Scan) {
    // The values are copied into the closure, since it outlives this function's local `o`. Workers
    // must already have its default here, or the scan would be given zero.
    o.Scan = [workers = o.Workers, clock = o.Clock, inbox = o.Inbox](
                 const base::Context& ctx, index::DB& db, const index::Root& root) {
      return scan::Run(
          ctx, db, root,
          scan::Options{.Workers = workers, .Quiet = true, .Clock = clock, .Inbox = inbox});
    };
  }
  return o;
}

// No name and the end of the directory means empty; any error counts as not empty.
bool dirEmpty(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base::PathFromUTF8(path), ec);
  return !ec && it == std::filesystem::directory_iterator();
}

}  // namespace

const base::Error& errRootEmpty() {
  static const base::Error e =
      base::Error::Sentinel("root is empty but the index has live files for it (unmounted volume?)",
                            base::Retry::after_fix);
  return e;
}

const base::Error& errVolumeNotMounted() {
  static const base::Error e = base::Error::Sentinel(
      "volume below the root is not mounted; nothing below it is marked missing");
  return e;
}

const base::Error& errRootReplaced() {
  static const base::Error e = base::Error::Sentinel(
      "root is no longer the same directory (unmounted or replaced)", base::Retry::after_fix);
  return e;
}

// Tests each element as a directory name and the last one also as a file name, because the text
// alone does not tell which it is. For "a/b/c.txt" that means a, b and c.txt as directories, then
// c.txt as a file.
bool skipRel(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (scan::SkipDir(part)) return true;
    if (slash == std::string_view::npos) return scan::SkipFile(part);
    start = slash + 1;
  }
}

Engine::Engine(index::DB& db, Options opt) : db_(db), opt_(withDefaults(std::move(opt))) {}

Engine::~Engine() = default;

base::Result<std::unique_ptr<Engine>> Engine::New(const base::Context& ctx, index::DB& db,
                                                  const std::vector<index::Root>& roots,
                                                  Options opt) {
  if (opt.Clock == nullptr) return base::Fail("watch: engine needs a clock");
  std::unique_ptr<Engine> e(new Engine(db, std::move(opt)));
  // Deadlines for owed work are counted from last_step_, so it needs a real reading before the
  // first step; a new engine is then due at once, as each root starts with its check flag set.
  e->last_step_ = e->opt_.Clock->Monotonic();
  for (const auto& root : roots) {
    rootState r;
    r.root = root;
    auto last = db.LastScanAt(ctx, root.ID);
    if (!last) return base::Fail(last.error());
    // Zero means the index knows of no completed scan, so the root owes one. Any other value is
    // whole seconds on the wall clock.
    if (*last != 0) {
      r.last_scan = TimePoint(std::chrono::seconds(*last));
    } else {
      r.need_scan = true;
    }
    // A root that cannot be examined now is reported by the first step's check.
    if (auto st = statPath(root.Path)) r.info = st->id;
    r.mounts = std::make_unique<mounts::Tracker>(root.Path, root.ID);
    e->roots_.push_back(std::move(r));
  }
  return e;
}

void Engine::logf(std::string_view msg) const { base::AreaLog(opt_.Log, "watch")(msg); }

void Engine::openWindow() {
  const Duration now = opt_.Clock->Monotonic();
  // Only the first event of a batch sets first_event_, while each one moves last_event_. The first
  // caps the total delay and the second measures the quiet period.
  if (!window_open_) {
    window_open_ = true;
    first_event_ = now;
  }
  last_event_ = now;
}

// A root's own path gives an empty relative path. Otherwise the longest matching root wins, so
// with roots /a and /a/b the path /a/b/c belongs to /a/b as "c", whatever order the roots were
// given in.
std::optional<std::pair<std::size_t, std::string>> Engine::resolve(std::string_view path) const {
  const std::string p = base::Clean(path);
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (p == roots_[i].root.Path) return std::pair{i, std::string()};
  }
  std::optional<std::size_t> best;
  std::size_t best_prefix = 0;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    std::string prefix = roots_[i].root.Path;
    if (prefix.empty()) continue;
    // The separator keeps /data from matching /database/x. A root such as "/" already ends in one
    // and must not get a second.
    if (prefix.back() != kSeparator) prefix += kSeparator;
    if (p.size() > prefix.size() && p.starts_with(prefix) &&
        (!best || roots_[i].root.Path.size() > roots_[*best].root.Path.size())) {
      best = i;
      best_prefix = prefix.size();
    }
  }
  if (!best) return std::nullopt;
  return std::pair{*best, base::ToSlash(std::string_view(p).substr(best_prefix))};
}

std::string Engine::absPath(const rootState& r, std::string_view rel) const {
  std::string abs = r.root.Path;
  if (abs.empty() || abs.back() != kSeparator) abs += kSeparator;
  abs += base::FromSlash(rel);
  return abs;
}

base::Result<Engine::obs> Engine::observe(std::size_t root, const std::string& rel) const {
  auto st = statBelow(roots_[root].root.Path, rel);
  if (!st) return base::Fail(st.error());
  if (!*st) return obs{};
  const pathStat& p = **st;
  return obs{.exists = true,
             .regular = p.regular,
             .dir = p.dir,
             .size = p.dir ? 0 : p.size,
             .mtime_ns = p.mtime_ns};
}

bool Engine::trusted(const index::File& row) {
  // The row's last-seen time stands for the moment its content was hashed: it is set when
  // the content is hashed, and moved on only by passes that trusted the row by this rule.
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Division rounds toward zero, so a negative remainder takes off one more second: -1 ns becomes
  // second -1, not 0.
  const std::int64_t seen_s = row.LastSeenNs / kSecond - (row.LastSeenNs % kSecond < 0 ? 1 : 0);
  // With content hashed at 100.9 s, seen_s is 100: a file time of 98 is trusted, 99 is not.
  return row.MtimeUnix <= seen_s - 2;
}

void Engine::refreshMounts(const base::Context& ctx, std::size_t root, Duration mono_now) {
  rootState& r = roots_[root];
  // Stamped before the refresh, so a failed look also waits a full RootRecheck before the next one
  // falls due.
  r.mounts_checked = mono_now;
  auto ch = r.mounts->Refresh(ctx, db_);
  if (!ch) {
    logf(fmt::format("volumes below {}: {}", r.root.Path, ch.error()));
    return;
  }
  for (const auto& rel : ch->gone) {
    logf(fmt::format("volume at {} is not mounted — nothing below it marked missing",
                     r.mounts->Abs(rel)));
  }
  // Entries below a lost volume are dropped before they can settle, or the volume's absence would
  // be taken for deleted files.
  if (!ch->gone.empty()) {
    std::erase_if(pending_, [&](const auto& kv) {
      return kv.second.root == root && r.mounts->Covers(kv.second.rel);
    });
  }
  for (auto& rel : ch->back) {
    // Walked again like a folder that appeared: files that kept their size and time are
    // not read, and rows of files that are no longer there settle as gone.
    logf(fmt::format("volume at {} is mounted; looking it over", r.mounts->Abs(rel)));
    std::string abs = absPath(r, rel);
    // An entry already pending for this path is kept with its observation. The absolute path is
    // built first because rel is moved away here.
    pending_.try_emplace(abs, entry{.root = root, .abs = abs, .rel = std::move(rel)});
  }
}

bool Engine::onUnmountedVolume(std::size_t root, std::string_view rel) const {
  return roots_[root].mounts->Covers(rel);
}

void Engine::Notify(const Event& ev) {
  auto where = resolve(ev.Path);
  if (!where) return;
  auto& [idx, rel] = *where;
  rootState& r = roots_[idx];
  if (ev.Rescan) {
    // Lost events anywhere under a root are only made good by rescanning all of it.
    r.check = true;
    r.need_scan = true;
  } else if (rel.empty()) {
    r.check = true;
  } else {
    // Returning here skips openWindow, so changes under skipped names never cause a step.
    if (skipRel(rel)) return;
    std::string abs = absPath(r, rel);
    // A repeated event keeps the existing entry, with its last observation and hold count, but
    // still extends the window below.
    if (!pending_.contains(abs)) {
      pending_.emplace(abs, entry{.root = idx, .abs = abs, .rel = std::move(rel)});
    }
  }
  openWindow();
}

std::optional<Duration> Engine::UntilDeadline() const {
  const Duration mono = opt_.Clock->Monotonic();
  std::optional<Duration> best;
  auto candidate = [&best](Duration until) {
    if (!best || until < *best) best = until;
  };
  auto at = [&](Duration mono_deadline) { candidate(mono_deadline - mono); };
  if (window_open_) {
    // With the defaults, events at 0 s and 2 s give min(2+3, 0+30) = 5 s. If events keep coming
    // every 2 s, the deadline stops moving at 30 s.
    at(std::min(last_event_ + opt_.Debounce, first_event_ + opt_.MaxWait));
  } else if (!pending_.empty()) {
    // Entries left over from a step get their next look one debounce later without needing a new
    // event.
    at(last_step_ + opt_.Debounce);
  }
  for (const auto& r : roots_) {
    if (!r.healthy) {
      at(r.last_check + opt_.RootRecheck);
    } else if (r.need_scan || r.check) {
      // last_step_ is not later than the present reading, so the delay is zero or less and the
      // work is owed now, even while a batch window is open.
      at(last_step_);
    } else if (opt_.RescanEvery > Duration::zero() && r.last_scan != TimePoint{}) {
      candidate(r.last_scan + opt_.RescanEvery - opt_.Clock->Now());
    }
    // A volume that went away is looked for again like an unavailable root.
    if (r.healthy && !r.mounts->Unavailable().empty()) {
      at(r.mounts_checked + opt_.RootRecheck);
    }
  }
  return best;
}

std::optional<TimePoint> Engine::NextDeadline() const {
  auto until = UntilDeadline();
  if (!until) return std::nullopt;
  return opt_.Clock->Now() + *until;
}

bool Engine::Due() const {
  auto until = UntilDeadline();
  return until && *until <= Duration::zero();
}

std::size_t Engine::Pending() const { return pending_.size(); }

void Engine::RequestScan(std::string_view root) {
  for (auto& r : roots_) {
    if (r.root.Path == root) {
      r.need_scan = true;
      openWindow();
    }
  }
}

void Engine::MarkUnavailable(std::string_view root, const base::Error& err) {
  for (auto& r : roots_) {
    if (r.root.Path == root) setUnhealthy(r, err);
  }
}

std::vector<RootError> Engine::RootHealth() const {
  std::vector<RootError> out;
  for (const auto& r : roots_) {
    if (!r.healthy) {
      out.push_back(RootError{r.root.Path, r.err});
      continue;
    }
    for (const auto& rel : r.mounts->Unavailable()) {
      out.push_back(RootError{r.mounts->Abs(rel), std::string(errVolumeNotMounted().Text())});
    }
  }
  return out;
}

void Engine::setUnhealthy(rootState& r, const base::Error& err) {
  // Logs only when the root was healthy or the reason changed, so rechecks failing in the same way
  // stay quiet.
  if (r.healthy || r.err != err.Text()) {
    logf(fmt::format("root {} unavailable ({}) — pass aborted, nothing marked missing", r.root.Path,
                     err));
  }
  r.healthy = false;
  r.err = err.Text();
  // Starts the wait for the next recheck, which UntilDeadline and Step both count from here.
  r.last_check = opt_.Clock->Monotonic();
  r.check = false;
  dropPending(r);
}

void Engine::dropPending(const rootState& r) {
  // The index comes from pointer arithmetic, so `r` must be an element of roots_ itself, never a
  // copy.
  const auto idx = static_cast<std::size_t>(&r - roots_.data());
  std::erase_if(pending_, [idx](const auto& kv) { return kv.second.root == idx; });
}

// Without hooks this succeeds. With them, a failure makes Step treat the root as unavailable even
// though its check passed.
base::Status Engine::rewatch(const rootState& r) {
  if (!opt_.Hooks) return {};
  auto st = opt_.Hooks->AddRoot(r.root.Path);
  if (!st) logf(fmt::format("re-watching {}: {}", r.root.Path, st.error()));
  return st;
}

base::Status Engine::checkRoot(const base::Context& ctx, rootState& r) {
  const std::string& path = r.root.Path;
  if (auto st = scan::CheckRoot(path); !st) return st;
  auto st = statPath(path);
  if (!st) return base::Fail(st.error());
  // On failure r.info keeps the old identity, so a later recheck still compares against the
  // directory last accepted.
  if (r.info && !(*r.info == st->id)) {
    if (dirEmpty(path)) return base::Fail(errRootReplaced());
    // Another directory with content took the root's place: only a full rescan can tell
    // what it holds.
    r.need_scan = true;
  }
  // An unmounted volume often leaves an empty mount point behind. Accepting it would make all
  // files look deleted, so an empty root passes only when the index has no live files for it.
  if (dirEmpty(path)) {
    auto live = db_.LiveCount(ctx, r.root.ID);
    if (!live) return base::Fail(live.error());
    if (*live > 0) return base::Fail(errRootEmpty());
  }
  r.info = st->id;
  return {};
}

base::Status Engine::Step(const base::Context& ctx, Delta& delta) {
  delta = Delta{};
  const TimePoint now = opt_.Clock->Now();  // stored with the scan and the rows
  const Duration mono = opt_.Clock->Monotonic();
  ++steps_;
  // Closed at the start, so entries still pending after this step are timed from last_step_
  // instead of the old window.
  window_open_ = false;
  last_step_ = mono;

  // Noted before the health pass, which itself adds and removes entries in pending_.
  std::vector<bool> has_pending(roots_.size(), false);
  for (const auto& [abs, en] : pending_) has_pending[en.root] = true;

  // Root health.
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    rootState& r = roots_[i];
    if (r.healthy) {
      // Becomes due at exactly last_scan plus RescanEvery, matching the moment UntilDeadline
      // reaches zero; a different boundary could wake the loop for a step that does nothing.
      if (opt_.RescanEvery > Duration::zero() && r.last_scan != TimePoint{} &&
          !(now < r.last_scan + opt_.RescanEvery)) {
        r.need_scan = true;
      }
      const bool volumes_due =
          !r.mounts->Unavailable().empty() && !(mono < r.mounts_checked + opt_.RootRecheck);
      // A healthy root with nothing owed is not touched on disk.
      if (!has_pending[i] && !r.check && !r.need_scan && !volumes_due) continue;
      r.check = false;
      auto st = checkRoot(ctx, r);
      // A root that passes its check may still have been replaced, restored or remounted
      // since it was registered; the backend then watches it afresh.
      if (st) st = rewatch(r);
      if (!st) {
        // A check cut short by cancellation says nothing about the root.
        if (auto err = ctx.Err()) return base::Fail(*err);
        setUnhealthy(r, st.error());
        delta.Aborted.push_back(RootError{r.root.Path, st.error().Text()});
        continue;
      }
      refreshMounts(ctx, i, mono);
    } else if (!(mono < r.last_check + opt_.RootRecheck) || has_pending[i] || r.check) {
      auto st = checkRoot(ctx, r);
      if (st) st = rewatch(r);
      if (!st) {
        if (auto err = ctx.Err()) return base::Fail(*err);
        setUnhealthy(r, st.error());
        continue;
      }
      r.healthy = true;
      r.err.clear();
      r.check = false;
      // Entries were dropped when the root became unavailable, so only a full scan can recover
      // what changed meanwhile.
      r.need_scan = true;
      delta.Recovered.push_back(r.root.Path);
      logf(fmt::format("root {} is back; rescanning", r.root.Path));
      refreshMounts(ctx, i, mono);
    }
  }

  // Full rescans.
  for (auto& r : roots_) {
    if (!r.healthy || !r.need_scan) continue;
    scan::Result res = opt_.Scan(ctx, db_, r.root);
    if (res.Status == "completed") {
      r.need_scan = false;
      // Uses the time the step began, not the time the scan ended, so a long scan does not push
      // back the next one.
      r.last_scan = now;
      delta.Scanned.push_back(ScanSummary{r.root.Path, res.Hashed, res.Skipped, res.MarkedMissing});
      // The scan has covered them.
      dropPending(r);
      continue;
    }
    // Cancellation leaves the root healthy and need_scan set, so the scan is still owed at the
    // next step.
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::string msg = res.Err ? res.Err->Text() : "scan aborted";
    logf(msg);
    delta.Aborted.push_back(RootError{r.root.Path, msg});
    setUnhealthy(r, base::Error(msg));
  }

  // Must come last: entries of unavailable and freshly scanned roots are gone by now, so only
  // those still needing a look are settled.
  return resolvePending(ctx, now, delta);
}

}  // namespace mirevo::watch
