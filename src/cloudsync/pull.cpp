// The pull pass: files the account wants on this machine are confirmed, adopted or downloaded
// into the inbox, recorded as ordinary files of the inbox's root and announced.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/human_bytes.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/task_group.h"
#include "base/waitgroup.h"
#include "cloudsync/internal.h"
#include "cloudsync/syncer.h"
#include "disk/disk.h"
#include "index/state_keys.h"
#include "kind/kind.h"

namespace mirevo::cloudsync {

namespace fs = std::filesystem;

namespace {

// Nothing is at the path: it does not exist, or a file stands where a folder of it would be.
bool absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An absolute http(s) URL with a host name, in the manner of a strict URL parser: no control
// characters anywhere, no spaces in the authority, a numeric port when one is given.
bool validDownloadURL(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = asciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find(' ') != std::string_view::npos) return false;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return !host.empty();
}

// HTTP settings of downloads: the given ones, else a 60 s wait for the response and no limit
// on the whole transfer, so a large file takes as long as it needs.
pull::HTTPClient pullHTTPClient(const pull::HTTPClient* set) {
  if (set != nullptr) return *set;
  pull::HTTPClient c;
  c.ResponseHeaderTimeout = std::chrono::seconds(60);
  return c;
}

// Stores a file the pass placed (or found) in the root as a live row of that root.
base::Status recordPullFile(const base::Context& ctx, index::DB& db, const index::Root& root,
                            const std::string& rel_path, const fileStat& info,
                            const cloud::WantedItem& item, std::int64_t now_ns) {
  index::File f;
  f.RootID = root.ID;
  f.RelPath = rel_path;
  f.Size = info.size;
  f.MtimeUnix =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(info.mtime_ns)).count();
  f.SHA256 = item.SHA256;
  f.Kind = std::string(kind::Classify(rel_path));
  f.FirstSeenNs = now_ns;
  f.LastSeenNs = now_ns;
  return db.RecordDownloaded(ctx, f);
}

// The result of one download task.
struct pullOutcome {
  cloud::WantedItem item;
  std::string finalPath;
  bool downloaded = false;
  bool hashMismatch = false;
  std::optional<pull::SizeMismatchError> sizeMismatch;
  std::optional<base::Error> failed;
  std::optional<base::Error> fatal;
  bool cancelled = false;
};

// Downloads one item to its destination and records it. No link below the root is followed,
// the inbox and the folders above it included, so a planted one cannot send the file out of
// the root. Journal and index errors are fatal for the pass; the download's own failures are
// the item's, and so is a file gone from its place before it is recorded.
pullOutcome downloadWanted(const base::Context& ctx, const Syncer& s,
                           const pull::HTTPClient& client, const inboxRoot& where,
                           const cloud::WantedItem& item, const pullDestination& dest) {
  const index::Root& root = where.root;
  pullOutcome out;
  out.item = item;
  out.finalPath = dest.finalPath;
  if (auto st = s.DB->AddPullPart(ctx, dest.partPath, unixNanos(s.now())); !st) {
    if (ctx.Done()) {
      out.cancelled = true;
    } else {
      out.fatal = st.error();
    }
    return out;
  }
  const base::Status got = pull::Download(ctx, &client, item.URL, dest.partPath, dest.finalPath,
                                          item.SHA256, item.Size, root.Path);
  // The journal entry goes whatever happened: Download removed its part file.
  const base::Context keep = base::WithoutCancel(ctx);
  if (auto st = s.DB->RemovePullPart(keep, dest.partPath); !st) {
    out.fatal = st.error();
    return out;
  }
  if (!got) {
    if (const auto* sm = got.error().As<pull::SizeMismatchError>()) {
      out.sizeMismatch = *sm;
    } else if (got.error().Is(pull::ErrHashMismatch())) {
      out.hashMismatch = true;
    } else if (ctx.Done()) {
      out.cancelled = true;
    } else {
      out.failed = got.error();
    }
    return out;
  }
  auto info = statNoFollow(dest.finalPath);
  if (!info || !*info) {
    out.failed =
        info ? base::Errorf("stat {}: file vanished after download", dest.finalPath) : info.error();
    return out;
  }
  // Whatever is there now was put there by someone else: the digest is not known to be its.
  if (!(*info)->regular || (*info)->size != item.Size) {
    out.failed = base::Errorf("{}: file replaced after download", dest.finalPath);
    return out;
  }
  // A file that is in place is recorded even when the pass is being cancelled, so that the
  // index never lacks a file this pass put into a root.
  if (auto st = recordPullFile(keep, *s.DB, root, dest.relPath, **info, item, unixNanos(s.now()));
      !st) {
    out.fatal = st.error();
    return out;
  }
  out.downloaded = true;
  return out;
}

// One page of wanted items: the item loop runs on the caller's thread, downloads on tasks of
// their own.
class pagePull {
 public:
  pagePull(const base::Context& ctx, const Syncer& s, const pull::HTTPClient& client,
           const inboxRoot& where, base::Semaphore& slots, std::int64_t reserve, PullSummary& sum,
           bool& stopped_for_space)
      : ctx_(ctx),
        s_(s),
        client_(client),
        where_(where),
        slots_(slots),
        reserve_(reserve),
        sum_(sum),
        stopped_for_space_(stopped_for_space) {}
  pagePull(const pagePull&) = delete;
  pagePull& operator=(const pagePull&) = delete;
  ~pagePull() { tasks_.Wait(); }

  // Handles the items in order. An index or file-system error stops the loop and is returned;
  // a context that ends stops it without error.
  base::Status HandleItems(const std::vector<cloud::WantedItem>& items) {
    for (const cloud::WantedItem& item : items) {
      ++sum_.Listed;
      if (ctx_.Done()) return {};
      auto go_on = handle(item);
      if (!go_on) return base::Fail(go_on.error());
      if (!*go_on) return {};
    }
    return {};
  }

  // Waits for the page's downloads and counts their outcomes in the order they ended. Returns
  // the first fatal error of a task.
  std::optional<base::Error> Finish() {
    tasks_.Wait();
    std::vector<pullOutcome> outcomes;
    {
      base::MutexLock l(mu_);
      outcomes.swap(outcomes_);
    }
    std::optional<base::Error> fatal;
    for (const pullOutcome& o : outcomes) {
      const std::string name = pull::SanitizeName(o.item.Name);
      const std::string sha = shortSHA(o.item.SHA256);
      if (o.downloaded) {
        ++sum_.Downloaded;
        sum_.Bytes += o.item.Size;
        mustAnnounce = true;
        auto rel = base::Rel(where_.inbox, o.finalPath);
        logf(fmt::format("pull: downloaded {} ({})", base::ToSlash(rel ? *rel : o.finalPath),
                         base::HumanBytes(o.item.Size)));
      } else if (o.hashMismatch) {
        ++sum_.HashMismatch;
        logf(fmt::format("pull: {} {}: hash mismatch — partial download removed, not announced",
                         sha, name));
      } else if (o.sizeMismatch) {
        ++sum_.SizeMismatch;
        const pull::SizeMismatchError& m = *o.sizeMismatch;
        logf(fmt::format(
            "pull: {} {}: size mismatch — server announced {} ({} bytes), object has {}{} ({} "
            "bytes); partial download removed, not announced",
            sha, name, base::HumanBytes(m.Want), m.Want, m.AtLeast ? "at least " : "",
            base::HumanBytes(m.Got), m.Got));
      } else if (o.failed) {
        ++sum_.Failed;
        if (const auto* h = o.failed->As<pull::HTTPError>()) {
          logf(fmt::format("pull: {} {}: HTTP {} (link expired?) — will retry next pass", sha, name,
                           h->StatusCode));
        } else {
          logf(fmt::format("pull: {} {}: {} — will retry next pass", sha, name, o.failed->Text()));
        }
      } else if (o.fatal) {
        if (!fatal) fatal = *o.fatal;
      }
    }
    std::set<std::string> downloaded;
    for (const pullOutcome& o : outcomes) {
      if (o.downloaded) downloaded.insert(o.item.SHA256);
    }
    // A repeat whose first copy did not arrive stays remaining, for a later pass.
    for (const cloud::WantedItem& item : repeats_) {
      if (downloaded.contains(item.SHA256)) alreadyLocal(item);
    }
    return fatal;
  }

  // Something was downloaded, adopted or confirmed: the page ends with an announce.
  bool mustAnnounce = false;

 private:
  void logf(const std::string& line) const {
    if (s_.Progress != nullptr) s_.Progress->Line(line);
  }

  void alreadyLocal(const cloud::WantedItem& item) {
    ++sum_.AlreadyLocal;
    mustAnnounce = true;
    logf(fmt::format("pull: already local {} {}", shortSHA(item.SHA256),
                     pull::SanitizeName(item.Name)));
  }

  // Handles one item; false when the context ended while it waited for a slot.
  base::Result<bool> handle(const cloud::WantedItem& item) {
    if (!validWantedItem(item)) {
      ++sum_.Failed;
      logf(fmt::format("pull: invalid wanted item {}", base::Quote(item.Name)));
      return true;
    }
    auto live = s_.DB->LiveCountBySHA256(ctx_, item.SHA256);
    if (!live) return base::Fail(live.error());
    if (*live > 0) {
      if (auto st = s_.DB->RequeueAnnounce(ctx_, item.SHA256); !st) return base::Fail(st.error());
      alreadyLocal(item);
      return true;
    }
    // Content already on its way in this page is fetched once: the repeat is confirmed once
    // the first copy is recorded.
    if (started_.contains(item.SHA256)) {
      repeats_.push_back(item);
      return true;
    }
    auto dest = findPullDestination(ctx_, where_.inbox, where_.root, claimed_, item, s_.now());
    if (!dest && ctx_.Done()) return false;
    if (!dest) return base::Fail(dest.error());
    if (dest->adopted) {
      if (auto st = recordPullFile(ctx_, *s_.DB, where_.root, dest->relPath, dest->found, item,
                                   unixNanos(s_.now()));
          !st) {
        return base::Fail(st.error());
      }
      alreadyLocal(item);
      return true;
    }
    if (stopped_for_space_) return true;
    if (auto st = slots_.Acquire(ctx_); !st) return false;
    auto started = startDownload(item, *dest);
    if (!started) slots_.Release();
    return started;
  }

  // Checks the disk and starts the download; the caller holds a slot, which this gives back
  // when it starts nothing and succeeds.
  base::Result<bool> startDownload(const cloud::WantedItem& item, const pullDestination& dest) {
    auto folder = existingDirectory(base::Dir(dest.finalPath));
    if (!folder) return base::Fail(folder.error());
    auto free = freeSpace(*folder);
    if (!free) return base::Fail(free.error());
    std::int64_t in_flight = 0;
    {
      base::MutexLock l(mu_);
      in_flight = in_flight_;
    }
    if (*free - reserve_ - in_flight < item.Size) {
      slots_.Release();
      sum_.DiskFull =
          cloudsync::DiskFull{item.SHA256, item.Name, item.Size, *free, reserve_, *folder};
      logf(fmt::format(
          "pull: stopped: {} needs {} but only {} is free on {} (keeping {} free); free space or "
          "move the inbox to a larger disk",
          pull::SanitizeName(item.Name), base::HumanBytes(item.Size), base::HumanBytes(*free),
          *folder, base::HumanBytes(reserve_)));
      stopped_for_space_ = true;
      return true;
    }
    {
      base::MutexLock l(mu_);
      in_flight_ += item.Size;
    }
    claimed_.insert(dest.finalPath);
    started_.insert(item.SHA256);
    auto go = tasks_.Go([this, item, dest] {
      pullOutcome out = downloadWanted(ctx_, s_, client_, where_, item, dest);
      {
        base::MutexLock l(mu_);
        outcomes_.push_back(std::move(out));
        in_flight_ -= item.Size;
      }
      slots_.Release();
    });
    if (!go) {
      base::MutexLock l(mu_);
      in_flight_ -= item.Size;
      return base::Fail(go.error());
    }
    return true;
  }

  base::Result<std::int64_t> freeSpace(const std::string& folder) const {
    if (s_.FreeSpace) return s_.FreeSpace(folder);
    auto usage = disk::Measure(folder);
    if (!usage) return base::Fail(usage.error());
    return usage->FreeBytes;
  }

  // Constant after construction.
  const base::Context& ctx_;
  const Syncer& s_;
  const pull::HTTPClient& client_;
  const inboxRoot& where_;
  base::Semaphore& slots_;
  const std::int64_t reserve_;

  // Used by the item loop only.
  PullSummary& sum_;
  bool& stopped_for_space_;
  std::set<std::string> claimed_;           // final paths of this page's downloads
  std::set<std::string> started_;           // digests of this page's downloads
  std::vector<cloud::WantedItem> repeats_;  // later items of a digest in started_

  base::Mutex mu_;
  std::int64_t in_flight_ GUARDED_BY(mu_) = 0;  // bytes of downloads still running
  std::vector<pullOutcome> outcomes_ GUARDED_BY(mu_);

  // Last, so that its destructor joins the tasks while the members above still exist.
  base::WaitGroup tasks_;
};

// Steps 2 to 7 of the pass; `reached_end` is set once the whole list was walked.
base::Status pullPass(const base::Context& ctx, const Syncer& s, PullSummary& sum,
                      bool& reached_end) {
  if (s.Inbox.empty()) return base::Fail("pull requires a configured inbox");
  if (s.Session == nullptr) return base::Fail("pull requires a cloud session");
  auto where = pullInboxRoot(ctx, *s.DB, s.Inbox);
  if (!where) return base::Fail(where.error());

  // Part files a crash left behind go before anything else, so none is ever taken for content.
  // Below the root they are reached without following a link: one planted since cannot turn
  // the clean-up on a file elsewhere.
  auto parts = s.DB->PullParts(ctx);
  if (!parts) return base::Fail(parts.error());
  for (const std::string& p : *parts) {
    if (auto below = pathBelowRoot(where->root.Path, p)) {
      if (auto st = pull::RemoveBelow(where->root.Path, *below); !st) return st;
    } else if (auto st = base::RemoveIfExists(p); !st) {
      return st;
    }
    if (auto st = s.DB->RemovePullPart(ctx, p); !st) return st;
  }

  if (auto st = s.Announce(ctx, sum.Announce); !st) return st;
  // The backend waits for removals to be confirmed: nothing is downloaded meanwhile.
  if (sum.Announce.Paused) return {};

  const pull::HTTPClient client = pullHTTPClient(s.HTTP);
  base::Semaphore slots(
      static_cast<std::size_t>(s.PullConcurrency > 0 ? s.PullConcurrency : kPullConcurrency));
  const std::int64_t reserve = s.PullReserve > 0 ? s.PullReserve : kPullReserve;
  bool stopped_for_space = false;
  std::string cursor;
  std::set<std::string> cursors;
  for (;;) {
    if (auto c = ctx.Check(); !c) return c;
    auto page = s.Session->Wanted(ctx, kPullPage, cursor);
    if (!page) return base::Fail(page.error());

    pagePull run(ctx, s, client, *where, slots, reserve, sum, stopped_for_space);
    std::optional<base::Error> page_err;
    if (auto st = run.HandleItems(page->Items); !st) page_err = st.error();
    if (auto fatal = run.Finish(); fatal && !page_err) page_err = *fatal;
    bool paused = false;
    if (run.mustAnnounce) {
      AnnounceSummary more;
      const base::Status st = s.Announce(ctx, more);
      sum.Announce.Added += more.Added;
      sum.Announce.Lost += more.Lost;
      sum.Announce.Batches += more.Batches;
      if (more.Paused) {
        sum.Announce.Paused = more.Paused;
        paused = true;
      }
      if (!st && !page_err) page_err = st.error();
    }
    if (page_err) return base::Fail(*page_err);
    if (auto c = ctx.Check(); !c) return c;
    if (paused) return {};
    if (page->NextCursor.empty()) {
      reached_end = true;
      return {};
    }
    // A cursor handed out before would walk the same pages again, for ever.
    if (!cursors.insert(page->NextCursor).second) {
      return base::Fail(
          base::Errorf("wanted: cursor {} did not advance", base::Quote(page->NextCursor)));
    }
    cursor = page->NextCursor;
  }
}

}  // namespace

base::Status Syncer::Pull(const base::Context& ctx, PullSummary& sum) const {
  sum = PullSummary{};
  if (DB == nullptr) return base::Fail("pull requires an index");
  bool reached_end = false;
  base::Status st = pullPass(ctx, *this, sum, reached_end);

  if (st && ctx.Done()) st = base::Fail(*ctx.Err());
  sum.Remaining = std::max<std::int64_t>(0, sum.Listed - sum.Downloaded - sum.AlreadyLocal);
  sum.Complete = reached_end && st && !ctx.Done();
  // Stored however the pass ended, Ctrl+C included.
  const base::Context keep = base::WithoutCancel(ctx);
  const std::pair<std::string_view, std::int64_t> state[] = {
      {index::kStatePullLastNs, unixNanos(now())},
      {index::kStatePullLastDownloaded, sum.Downloaded},
      {index::kStatePullLastHashMismatch, sum.HashMismatch},
      {index::kStatePullLastSizeMismatch, sum.SizeMismatch},
      {index::kStatePullLastFailed, sum.Failed},
      {index::kStatePullRemaining, sum.Remaining},
      {index::kStatePullLastComplete, sum.Complete ? 1 : 0},
      {index::kStatePullLastDiskFull, sum.DiskFull ? 1 : 0},
  };
  if (auto w = DB->SetStateInts(keep, state); !w) {
    if (st) st = w;
    sum.Complete = false;
  }
  return st;
}

base::Result<inboxRoot> pullInboxRoot(const base::Context& ctx, index::DB& db,
                                      std::string_view inbox) {
  const base::Error outside = base::Errorf(
      "inbox {} is not inside any root; run `mirevo-runner config inbox <path>` again", inbox);
  auto abs = base::Abs(inbox, base::MapEnv{});
  if (!abs) return base::Fail(outside);
  auto resolved = base::EvalSymlinks(*abs);
  if (!resolved) return base::Fail(outside);
  auto roots = db.ListRoots(ctx);
  if (!roots) return base::Fail(roots.error());
  for (const index::Root& r : *roots) {
    auto path = base::EvalSymlinks(r.Path);
    if (!path) continue;
    if (isInside(*path, *resolved))
      return inboxRoot{*resolved, index::Root{r.ID, *path, r.AddedAt}};
  }
  return base::Fail(outside);
}

std::optional<std::string> pathBelowRoot(const std::string& root, const std::string& path) {
  if (isInside(root, base::Dir(path))) return path;
  std::vector<std::string> folders;
  for (std::string f = base::Dir(path);; f = base::Dir(f)) {
    folders.push_back(f);
    if (base::Dir(f) == f) break;
  }
  // From the top down: the first folder that is the root seen through links decides.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    auto resolved = base::EvalSymlinks(*f);
    if (!resolved || *resolved != root) continue;
    auto rel = base::Rel(*f, path);
    if (!rel) return std::nullopt;
    return base::Join({root, *rel});
  }
  return std::nullopt;
}

bool isInside(std::string_view parent, std::string_view child) {
  auto rel = base::Rel(parent, child);
  if (!rel || base::IsAbs(*rel)) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

bool validWantedItem(const cloud::WantedItem& item) {
  return item.SHA256.size() == 64 && std::ranges::all_of(item.SHA256, isLowerHex) &&
         item.Size >= 0 && validDownloadURL(item.URL);
}

base::Result<pullDestination> findPullDestination(const base::Context& ctx,
                                                  const std::string& inbox, const index::Root& root,
                                                  const std::set<std::string>& claimed,
                                                  const cloud::WantedItem& item,
                                                  std::chrono::system_clock::time_point now) {
  const pull::DestinationName d =
      pull::Destination(inbox, item.SHA256, item.Name, item.CapturedAt, now);
  const std::string folder = base::Join({inbox, base::FromSlash(d.Folder)});
  // Behind a link the files are not the root's: nothing there is adopted, and the download
  // refuses to follow the link. The candidates are read in the folder reached without one.
  auto held = pull::HeldFolder::Open(root.Path, folder);
  if (!held) return base::Fail(held.error());
  return pickPullDestination(ctx, *held, folder, d.Name, root, claimed, item);
}

base::Result<pullDestination> pickPullDestination(const base::Context& ctx,
                                                  const pull::HeldFolder& held,
                                                  const std::string& folder,
                                                  const std::string& name, const index::Root& root,
                                                  const std::set<std::string>& claimed,
                                                  const cloud::WantedItem& item) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const bool look = held.state() == pull::HeldFolder::State::held;

  pullDestination dest;
  for (std::int64_t n = 0;; ++n) {
    const std::string base_name = n == 0 ? name : fmt::format("{}-{}{}", stem, n, ext);
    const std::string candidate = base::Join({folder, base_name});
    if (claimed.contains(candidate)) continue;
    dest.finalPath = candidate;
    if (!look) break;
    auto part = held.Stat(base_name + ".part");
    if (!part) return base::Fail(part.error());
    if (*part) continue;  // another download's leftover, or one in flight
    auto there = held.Stat(base_name);
    if (!there) return base::Fail(there.error());
    if (!*there) break;
    if (!(*there)->regular || (*there)->size != item.Size) continue;
    auto same = held.FileWithSHA256(ctx, base_name, item.SHA256);
    if (!same) return base::Fail(same.error());
    if (!*same || (*same)->size != item.Size) continue;
    // Read in a folder since moved away, the file is not at the candidate's path: taken as a
    // plain name, whose download then fails or finds the name free.
    auto still = held.StillAt();
    if (!still) return base::Fail(still.error());
    if (*still) {
      dest.adopted = true;
      dest.found = **same;
    }
    break;
  }
  dest.partPath = dest.finalPath + ".part";
  auto rel = base::Rel(root.Path, dest.finalPath);
  if (!rel) return base::Fail(rel.error());
  dest.relPath = base::ToSlash(*rel);
  return dest;
}

base::Result<std::string> existingDirectory(const std::string& path) {
  std::string p = path;
  for (;;) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (!ec) {
      if (fs::is_directory(st)) return p;
      return base::Fail(base::Errorf("{} is not a directory", p));
    }
    if (!absent(ec)) return base::Fail(base::FsError("stat " + p, ec));
    std::string parent = base::Dir(p);
    if (parent == p) return base::Fail(base::FsError("stat " + p, ec));
    p = std::move(parent);
  }
}

std::string shortSHA(std::string_view sha256) { return std::string(sha256.substr(0, 8)); }

base::Result<std::optional<fileStat>> statNoFollow(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (absent(ec)) return std::nullopt;
  if (ec) return base::Fail(base::FsError("lstat " + path, ec));
  fileStat out;
  out.regular = fs::is_regular_file(st);
  if (!out.regular) return out;
  const auto size = fs::file_size(path, ec);
  if (ec) return base::Fail(base::FsError("stat " + path, ec));
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return base::Fail(base::FsError("stat " + path, ec));
  out.size = static_cast<std::int64_t>(size);
  out.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                     .count();
  return out;
}

}  // namespace mirevo::cloudsync
