// Settling pending entries: each path is looked at again, directories are expanded into
// entries for the files in and under them, and a path is acted on once two observations one
// step apart agree.

#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "watch/engine.h"
#include "watch/engine_internal.h"
#include "watch/fspath.h"
#include "watch/stat.h"

namespace mirevo::watch {

struct Engine::settleState {
  std::deque<std::string> work;             // absolute paths still to look at, in order
  std::unordered_set<std::string> handled;  // absolute paths looked at in this step
  std::int64_t unstable = 0;
  std::vector<ready> present;
  std::vector<ready> absent;
  std::vector<scan::PartFiles> parts;  // per root, with the journal as it is in this step
};

void Engine::addExpanded(settleState& st, std::size_t root, std::string rel,
                         const std::string& from_dir) {
  // Below a volume that is not mounted, nothing is known: not even that it is gone.
  if (onUnmountedVolume(root, rel)) return;
  std::string abs = absPath(roots_[root], rel);
  if (st.handled.contains(abs)) return;
  auto [it, inserted] = pending_.try_emplace(
      abs, entry{.root = root, .abs = abs, .rel = std::move(rel), .from_dir = from_dir});
  if (!inserted && it->second.from_dir.empty()) it->second.from_dir = from_dir;
  st.work.push_back(std::move(abs));
}

base::Status Engine::resolvePending(const base::Context& ctx, TimePoint now, Delta& delta) {
  settleState st;
  // Downloads in progress are not content: read the journal afresh, since a download may
  // have begun since the last step.
  auto journal = db_.PullParts(ctx);
  if (!journal) return base::Fail(base::Wrapf(journal.error(), "reading the download journal"));
  for (const auto& r : roots_) st.parts.emplace_back(r.root.Path, opt_.Inbox, *journal);
  // Below a volume that is not mounted nothing can be settled; it is looked over as a whole
  // when it is back.
  std::erase_if(pending_, [&](const auto& kv) {
    return (roots_[kv.second.root].healthy && onUnmountedVolume(kv.second.root, kv.second.rel)) ||
           st.parts[kv.second.root].Contains(kv.second.rel);
  });
  for (const auto& [abs, en] : pending_) {
    if (roots_[en.root].healthy) st.work.push_back(abs);  // map order: ascending bytes
  }
  while (!st.work.empty()) {
    std::string abs = std::move(st.work.front());
    st.work.pop_front();
    if (!st.handled.insert(abs).second) continue;
    auto it = pending_.find(abs);
    if (it == pending_.end()) continue;
    entry& en = it->second;
    const std::size_t root = en.root;
    const index::Root& ir = roots_[root].root;
    auto seen = observe(root, en.rel);
    if (!seen) {
      // Not being able to look is not the same as gone: the row stays as it is until a later
      // event or a full rescan, as for a file that cannot be read.
      logf(fmt::format("examining {}: {}", abs, seen.error()));
      pending_.erase(it);
      continue;
    }
    const obs o = *seen;

    // Acts on the entry once two observations one step apart agree.
    auto settle = [&](std::optional<index::File> row) {
      if (en.observed && o == en.last) {
        (o.regular ? st.present : st.absent)
            .push_back(ready{.en = &en, .o = o, .row = std::move(row)});
      } else {
        en.observed = true;
        en.last = o;
        ++st.unstable;
      }
    };

    if (o.dir) {
      // A directory that appeared (or was moved in): its files become entries of their own,
      // and so do the index rows below it that are no longer on disk. The rows are read
      // first, so that a failing read leaves the entry pending.
      const std::string rel = en.rel;
      auto row = db_.GetFile(ctx, ir.ID, rel);
      if (!row) return base::Fail(row.error());
      auto rows = db_.FilesUnder(ctx, ir.ID, rel);
      if (!rows) return base::Fail(rows.error());
      // A file replaced by a directory of the same name: the entry stays to settle the
      // file's disappearance, like any other path that is no longer a regular file.
      const bool live = row->has_value() && !(*row)->MissingSinceNs;
      if (!live) pending_.erase(it);
      if (opt_.Hooks) opt_.Hooks->AddTree(abs);
      std::unordered_set<std::string> on_disk;
      walkFilesBelow(
          ir.Path, rel,
          [&](const std::string& sub, std::string_view name) {
            return !scan::SkipDir(name) && !onUnmountedVolume(root, sub);
          },
          [&](std::string frel) {
            if (skipRel(frel) || st.parts[root].Contains(frel)) return;
            on_disk.insert(frel);
            addExpanded(st, root, std::move(frel), rel);
          });
      for (auto& r : *rows) {
        if (!on_disk.contains(r.RelPath)) addExpanded(st, root, std::move(r.RelPath), rel);
      }
      if (live) settle(std::move(*row));
      continue;
    }

    auto row = db_.GetFile(ctx, ir.ID, en.rel);
    if (!row) return base::Fail(row.error());
    const bool live = row->has_value() && !(*row)->MissingSinceNs;
    if (o.regular && live && (*row)->Size == o.size && (*row)->MtimeUnix == o.mtimeUnix() &&
        trusted(**row)) {
      pending_.erase(it);  // unchanged
      continue;
    }
    if (!o.regular && !live) {
      // Nothing indexed here; it may have been a directory that vanished with its files.
      const std::string rel = en.rel;
      auto rows = db_.FilesUnder(ctx, ir.ID, rel);
      if (!rows) return base::Fail(rows.error());
      pending_.erase(it);
      for (auto& r : *rows) addExpanded(st, root, std::move(r.RelPath), rel);
      continue;
    }
    if (o.regular && !live && !en.observed && en.from_dir.empty()) {
      // A new file where a directory may have stood (moved away, then the name reused before
      // this step): the rows below that directory must settle as gone. Asked once per new
      // path; entries from an expansion were covered by their directory's own listing.
      auto rows = db_.FilesUnder(ctx, ir.ID, en.rel);
      if (!rows) return base::Fail(rows.error());
      for (auto& r : *rows) addExpanded(st, root, std::move(r.RelPath), en.rel);
    }
    settle(std::move(*row));
  }

  inferMoves(st.present, st.absent);
  if (auto s = hashAll(ctx, st.present, st.unstable); !s) return s;
  return commit(ctx, now, st.present, st.absent, st.unstable, delta);
}

}  // namespace mirevo::watch
