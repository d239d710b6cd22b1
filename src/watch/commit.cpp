// The last stage of a step: directory moves paired by position, size and time; new content
// hashed in parallel; renames paired by hash; disappearances held back while their content
// may still arrive elsewhere; everything written in one transaction.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/error.h"
#include "kind/kind.h"
#include "watch/engine.h"

namespace mirevo::watch {

namespace {

// Where a file is looked for after its directory moved: root, path below the moved
// directory, size and whole-second modification time.
using key = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>;

std::string suffix(const std::string& rel, const std::string& from_dir) {
  return rel.starts_with(from_dir) ? rel.substr(from_dir.size()) : rel;
}

}  // namespace

void Engine::inferMoves(std::vector<ready>& present, std::vector<ready>& absent) const {
  std::map<key, std::vector<ready*>> candidates;
  for (auto& a : absent) {
    // A row whose time cannot vouch for its content gives no hash to copy; its file is
    // hashed and paired by content instead.
    if (a.en->from_dir.empty() || !trusted(*a.row)) continue;
    candidates[key{roots_[a.en->root].root.ID, suffix(a.en->rel, a.en->from_dir), a.row->Size,
                   a.row->MtimeUnix}]
        .push_back(&a);
  }
  if (candidates.empty()) return;
  for (auto& p : present) {
    if (p.en->from_dir.empty() || p.row) continue;
    auto it = candidates.find(key{roots_[p.en->root].root.ID, suffix(p.en->rel, p.en->from_dir),
                                  p.o.size, p.o.mtimeUnix()});
    if (it == candidates.end()) continue;
    ready* only = nullptr;
    int n = 0;
    for (ready* c : it->second) {
      if (c->move == nullptr && c->en->from_dir != p.en->from_dir) {
        only = c;
        ++n;
      }
    }
    if (n != 1) continue;  // none, or ambiguous
    p.sha = only->row->SHA256;
    p.move = only;
    only->move = &p;
  }
}

base::Status Engine::hashAll(const base::Context& ctx, std::vector<ready>& present,
                             std::int64_t& unstable) {
  std::vector<ready*> jobs;
  for (auto& p : present) {
    if (!p.sha.empty()) continue;
    // Reappeared with the size and time of its row: the content is known.
    if (p.row && p.row->Size == p.o.size && p.row->MtimeUnix == p.o.mtimeUnix() &&
        trusted(*p.row)) {
      p.sha = p.row->SHA256;
      continue;
    }
    jobs.push_back(&p);
  }
  if (jobs.empty()) return {};

  std::mutex mu;
  std::set<ready*> failed;  // guarded by mu
  {
    base::Chan<ready*> queue(0);
    scan::HashPool pool;
    const int workers = static_cast<int>(std::min<std::size_t>(jobs.size(), opt_.Workers));
    auto st = pool.Start(workers, [&](std::span<std::byte> buf) {
      // The feeder stops handing out files once the step is cancelled, and the file a worker
      // is reading is given up between chunks.
      while (auto job = queue.Recv(base::Context::Background())) {
        if (!*job) return;  // closed
        ready* r = **job;
        auto h =
            opt_.Hash(ctx, r->en->abs, scan::Seen{r->o.size, r->o.mtime_ns, std::nullopt}, buf);
        if (!h && ctx.Done()) continue;  // says nothing about the file; the step ends below
        std::lock_guard lock(mu);
        ++hashes_;
        if (h) {
          r->sha = std::move(*h);
        } else {
          // Running short of open files or memory says nothing about the file: it is tried
          // again at the next step, like a file still changing.
          if (!base::IsOutOfResources(h.error())) failed.insert(r);
          logf(fmt::format("hashing {}: {}", r->en->abs, h.error()));
        }
      }
    });
    if (!st) return base::Fail(base::Wrapf(st.error(), "hashing"));
    for (ready* job : jobs) {
      if (!queue.Send(ctx, job)) break;
    }
    queue.Close();
    pool.Wait();
  }
  if (auto err = ctx.Err()) return base::Fail(*err);

  for (ready* job : jobs) {
    const auto now = observe(job->en->root, job->en->rel);
    if (failed.contains(job) && now && *now == job->o) {
      // Unreadable but not changing: give up until a later event or rescan (logged above).
      pending_.erase(std::string(job->en->abs));
      job->en = nullptr;
      continue;
    }
    if (job->sha.empty() || !now || *now != job->o) {
      // Looked at again at the next step; a path that cannot be examined keeps the last
      // observation it had.
      job->sha.clear();
      if (now) job->en->last = *now;
      ++unstable;
    }
  }
  return {};
}

base::Status Engine::commit(const base::Context& ctx, TimePoint now, std::vector<ready>& present,
                            std::vector<ready>& absent, std::int64_t unstable, Delta& delta) {
  std::vector<ready*> adds;
  for (auto& p : present) {
    if (!p.sha.empty()) adds.push_back(&p);
  }

  // Renames by content: an add with no live row takes the first vanished row of its hash.
  std::unordered_map<std::string, std::deque<ready*>> by_hash;
  for (ready* a : adds) {
    if (a->move == nullptr && !a->liveRow()) by_hash[a->sha].push_back(a);
  }
  for (auto& gone : absent) {
    if (gone.move != nullptr) continue;
    auto it = by_hash.find(gone.row->SHA256);
    if (it == by_hash.end() || it->second.empty()) continue;
    ready* to = it->second.front();
    it->second.pop_front();
    gone.move = to;
    to->move = &gone;
  }

  // How this step's writes change the number of live rows per hash.
  std::unordered_map<std::string, std::int64_t> balance;
  for (ready* a : adds) {
    const bool live = a->liveRow();
    if (!live || a->row->SHA256 != a->sha) ++balance[a->sha];
    if (live && a->row->SHA256 != a->sha) --balance[a->row->SHA256];
  }
  for (auto& gone : absent) --balance[gone.row->SHA256];

  std::vector<ready*> removes;
  for (auto& gone : absent) {
    if (gone.move == nullptr && unstable > 0 && gone.en->holds < opt_.MaxHolds) {
      // Something else is still changing; if no copy of this content would be left, it may
      // be the first half of a move whose second half has not settled yet.
      auto n = db_.LiveCountBySHA256(ctx, gone.row->SHA256);
      if (!n) return base::Fail(n.error());
      if (*n + balance[gone.row->SHA256] < 1) {
        ++gone.en->holds;
        ++delta.Held;
        continue;
      }
    }
    removes.push_back(&gone);
  }

  if (adds.empty() && removes.empty()) {
    delta.Unstable = unstable;
    return {};
  }

  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto st = db_.tx(ctx, [&](index::Tx& tx) -> base::Status {
    for (ready* a : adds) {
      index::File f;
      f.ID = a->row ? a->row->ID : 0;
      f.RootID = roots_[a->en->root].root.ID;
      f.RelPath = a->en->rel;
      f.Size = a->o.size;
      f.MtimeUnix = a->o.mtimeUnix();
      f.SHA256 = a->sha;
      f.Kind = std::string(kind::Classify(a->en->rel));
      f.FirstSeenNs = ns;
      f.LastSeenNs = ns;
      if (auto s = tx.ApplySeenTx(ctx, f); !s) return s;
    }
    for (ready* r : removes) {
      if (auto s = tx.MarkMissingTx(ctx, r->row->ID, ns); !s) return s;
    }
    return {};
  });
  if (!st) return st;

  for (ready* a : adds) {
    const std::string& root = roots_[a->en->root].root.Path;
    if (a->move) {
      delta.Moved.push_back(Move{root, a->move->en->rel, a->en->rel, a->sha});
    } else if (!a->liveRow()) {
      delta.Entered.push_back(Change{root, a->en->rel, a->sha, a->o.size});
    } else if (a->row->SHA256 != a->sha) {
      delta.Changed.push_back(Change{root, a->en->rel, a->sha, a->o.size});
    }
  }
  for (ready* r : removes) {
    if (!r->move) {
      delta.Left.push_back(
          Change{roots_[r->en->root].root.Path, r->en->rel, r->row->SHA256, r->row->Size});
    }
  }
  // Entries leave the pending set only now: every Move above still needed its source's path.
  for (ready* a : adds) pending_.erase(std::string(a->en->abs));
  for (ready* r : removes) pending_.erase(std::string(r->en->abs));
  delta.Unstable = unstable;
  return {};
}

}  // namespace mirevo::watch
