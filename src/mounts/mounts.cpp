/*
 * Turns the mount table into the mount points below one root and works out which remembered ones
 * are gone. A refresh loads the stored set once, reduces the table to relative paths, and asks the
 * index whether each absent point still has live rows. It then compares the outcome with the
 * previous call's and stores the remembered set if that changed. Covers answers from what the last
 * refresh left, so it finds nothing before the first one.
 */
#include "mounts/mounts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "mounts/platform.h"

namespace mirevo::mounts {

namespace {

// "\040" and its kind: the kernel escapes space, tab, newline and backslash in paths.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash; otherwise it is copied as an ordinary
    // character.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    s.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: from_chars alone would accept "8x" as 8. Empty and
  // out-of-range input also give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The device number as the C library encodes major and minor numbers (glibc's makedev).
std::uint64_t makeDev(std::uint64_t major, std::uint64_t minor) {
  // The low bits of both numbers stay in the low word and the rest is moved up: major 8, minor 1
  // gives 1 | 8 << 8 = 2049.
  return (minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & ~0xffull) << 12) |
         ((major & ~0xfffull) << 32);
}

// The path of `point` below `root`, "/"-separated; nullopt unless strictly below it.
std::optional<std::string> below(std::string_view root, std::string_view point) {
  // The closing slash keeps siblings apart: for root "/home/a", the point "/home/a/nas" gives
  // "nas", while "/home/ab" and the root itself give nullopt.
  std::string prefix(root);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (point.size() <= prefix.size() || !point.starts_with(prefix)) return std::nullopt;
  return std::string(point.substr(prefix.size()));
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::vector<std::string_view> f;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t sp = line.find(' ', i);
      const std::size_t end = sp == std::string_view::npos ? line.size() : sp;
      if (end > i) f.push_back(line.substr(i, end - i));
      i = end + 1;
    }
    // id parent major:minor root point options [optional...] - fstype source super-options
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The number of optional fields varies, so the file system type is found from the dash, which
    // cannot come before index 6.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 2) continue;
    const auto id = number<std::int64_t>(f[0]);
    const std::size_t colon = f[2].find(':');
    if (!id || colon == std::string_view::npos) continue;
    const auto major = number<std::uint64_t>(f[2].substr(0, colon));
    const auto minor = number<std::uint64_t>(f[2].substr(colon + 1));
    if (!major || !minor) continue;
    out.push_back(Mount{*id, unescape(f[4]), unescape(*(dash + 1)), makeDev(*major, *minor)});
  }
  return out;
}

bool KernelFS(std::string_view fstype) {
  static constexpr std::array<std::string_view, 21> kNames = {
      "proc",        "sysfs",      "devtmpfs", "devpts",    "cgroup", "cgroup2",   "debugfs",
      "tracefs",     "securityfs", "bpf",      "configfs",  "mqueue", "hugetlbfs", "pstore",
      "binfmt_misc", "efivarfs",   "fusectl",  "selinuxfs", "nsfs",   "autofs",    "rpc_pipefs"};
  // Names must match whole. tmpfs is not among them, so a tmpfs mount counts as content.
  return std::find(kNames.begin(), kNames.end(), fstype) != kNames.end();
}

std::string StateKey(std::int64_t root_id) { return fmt::format("mount_points.{}", root_id); }

bool Tracker::Covers(std::string_view rel) const {
  // The set is in byte order, so the only candidates are the points that sort at or before
  // rel; the nearest of them that is a prefix decides.
  for (const auto& p : unavailable_) {
    // Byte order puts a point before everything below it, so no later entry can cover rel.
    if (p > rel) break;
    // The slash test keeps "NAS" from covering "NAS2/x", which merely starts with the same
    // letters.
    if (rel == p || (rel.size() > p.size() && rel.starts_with(p) && rel[p.size()] == '/'))
      return true;
  }
  return false;
}

std::string Tracker::Abs(std::string_view rel) const {
  std::string abs = root_;
#ifdef _WIN32
  constexpr char sep = '\\';
#else
  constexpr char sep = '/';
#endif
  // A root such as "/" already ends with the separator and must not get a second one.
  if (abs.empty() || abs.back() != sep) abs += sep;
  return abs + base::FromSlash(rel);
}

base::Status Tracker::load(const base::Context& ctx, index::DB& db) {
  auto text = db.State(ctx, StateKey(root_id_));
  if (!text) return base::Fail(text.error());
  remembered_.clear();
  if (!text->empty()) {
    // Stored text that does not parse, or is not an array, leaves the remembered set empty instead
    // of failing the refresh.
    auto j = base::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_array()) {
      for (const auto& p : j) {
        if (p.is_string()) remembered_.insert(p.get<std::string>());
      }
    }
  }
  // Set only after the state was read, so a failed read is tried again on the next call.
  loaded_ = true;
  return {};
}

base::Status Tracker::save(const base::Context& ctx, index::DB& db) {
  base::Json j = base::Json::array();
  for (const auto& p : remembered_) j.push_back(p);
  return db.SetState(ctx, StateKey(root_id_), j.dump());
}

base::Result<Change> Tracker::Refresh(const base::Context& ctx, index::DB& db) {
  return RefreshWith(ctx, db, ReadMountTable());
}

base::Result<Change> Tracker::RefreshWith(const base::Context& ctx, index::DB& db,
                                          const base::Result<std::vector<Mount>>& table) {
  const bool first = !loaded_;
  if (first) {
    if (auto st = load(ctx, db); !st) return base::Fail(st.error());
  }
  // Stays empty when the table could not be read, so every known point is then treated as not
  // mounted.
  std::map<std::string, std::int64_t> now;
  if (table) {
    // Later lines are mounted over earlier ones on the same point: the last one is visible.
    for (const Mount& m : *table) {
      if (KernelFS(m.fstype)) continue;  // not content: never walked, so nothing to protect
      if (auto rel = below(root_, m.point)) now[*rel] = m.id;
    }
  }

  std::set<std::string> candidates = remembered_;
  for (const auto& [p, id] : mounted_) candidates.insert(p);
  std::set<std::string> unavailable;
  std::set<std::string> remembered;
  for (const auto& [p, id] : now) remembered.insert(p);
  for (const auto& p : candidates) {
    if (now.contains(p)) continue;
    // Nothing of it is indexed: nothing to protect, so it need not be remembered either.
    auto live = db.LiveCountUnder(ctx, root_id_, p);
    // Returning here leaves the mounted, unavailable and remembered sets as they were, since the
    // new ones are still local.
    if (!live) return base::Fail(live.error());
    if (*live == 0) continue;
    unavailable.insert(p);
    remembered.insert(p);
  }

  Change ch;
  for (const auto& p : unavailable) {
    // Compared with the previous call's set, so a point that stays away is reported once. On the
    // first call that set is empty and all unavailable points are listed.
    if (!unavailable_.contains(p)) ch.gone.push_back(p);
  }
  // The first call has no earlier mounts to compare with, and would otherwise report each mounted
  // point as back.
  if (!first) {
    for (const auto& [p, id] : now) {
      auto before = mounted_.find(p);
      // A changed ID shows a remount that happened between two calls: a point seen with ID 41 and
      // now with 57 is reported as back, though it was never seen gone.
      if (unavailable_.contains(p) || before == mounted_.end() || before->second != id)
        ch.back.push_back(p);
    }
  }
  unavailable_ = std::move(unavailable);
  mounted_ = std::move(now);
  // The index is written only when the set differs, so a refresh without changes costs no write.
  if (remembered != remembered_) {
    remembered_ = std::move(remembered);
    if (auto st = save(ctx, db); !st) return base::Fail(st.error());
  }
  return ch;
}

}  // namespace mirevo::mounts
