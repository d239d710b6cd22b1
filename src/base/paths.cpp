/*
 * Lexical path handling for POSIX and Windows, done on the text alone without touching the file
 * system. A Rules value carries what differs between the two systems, and clean() and rel() are
 * written once against it; the exported functions pick the rules and, for rel(), how names are
 * compared. rel() cleans both inputs first, so its walk over the elements can rely on single
 * separators and on ".." standing only at the front.
 */
#include "base/paths.h"

namespace mirevo::base {
namespace {

// The rules that differ between POSIX and Windows paths.
struct Rules {
  bool (*is_sep)(char c);
  char sep;
  std::size_t (*volume_len)(std::string_view path);
};

bool isPosixSep(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '/' || c == '\\'; }
std::size_t noVolume(std::string_view) { return 0; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:" or "\\host\share" (either separator); device paths (\\?\, \\.\) are not recognised.
std::size_t winVolumeLen(std::string_view path) {
  const std::size_t l = path.size();
  if (l < 2) return 0;
  if (path[1] == ':' && isAsciiLetter(path[0])) return 2;
  if (l >= 5 && isWinSep(path[0]) && isWinSep(path[1]) && !isWinSep(path[2]) && path[2] != '.') {
    // Stopping at l - 1 keeps path[n] in range after the step past the separator. For \\h\s\x the
    // separator is at 3, the share starts at 4 and the volume ends at 5.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (!isWinSep(path[n])) continue;
      ++n;  // past the separator after the host name
      // An empty share name, or one that starts with a dot, means there is no volume, so the
      // result is 0.
      if (isWinSep(path[n]) || path[n] == '.') break;
      while (n < l && !isWinSep(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

constexpr Rules kPosix{isPosixSep, '/', noVolume};
constexpr Rules kWindows{isWinSep, '\\', winVolumeLen};

// Maps one character to one, so the length stays the same; rel() depends on that when it strips a
// volume from a cleaned path by its size.
std::string fromSlash(std::string s, const Rules& rules) {
  if (rules.sep != '/') {
    for (char& c : s) {
      if (c == '/') c = rules.sep;
    }
  }
  return s;
}

// Builds the result element by element in out while r moves through path; the volume is split off
// first so that no ".." can eat into it. For "a/../../b", "a" is added and dropped, the second
// ".." is kept with dotdot moved to 2, and "b" then gives "../b".
std::string clean(std::string_view original, const Rules& rules) {
  const std::size_t vol_len = rules.volume_len(original);
  const std::string_view vol = original.substr(0, vol_len);
  const std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    // A bare UNC volume is complete as it is; "C:" means the current directory there.
    if (vol_len > 1 && rules.is_sep(original[0]) && rules.is_sep(original[1])) {
      return fromSlash(std::string(original), rules);
    }
    return std::string(original) + ".";
  }
  const bool rooted = rules.is_sep(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += rules.sep;
    // The root separator is already written and counts as fixed, so "/.." finds nothing to drop
    // and yields "/".
    r = dotdot = 1;
  }
  while (r < n) {
    if (rules.is_sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || rules.is_sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || rules.is_sep(path[r + 2]))) {
      // Reading path[r + 1] in the condition stays in bounds because a final "." went to the
      // branch above.
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && !rules.is_sep(out[w])) --w;
        // The cut also removes the separator before the element: for "a/b", w stops at 1 and "a"
        // remains.
        out.resize(w);
      } else if (!rooted) {
        // A leading ".." of a relative path must stay.
        if (!out.empty()) out += rules.sep;
        out += "..";
        // Moving the mark past this ".." keeps a later ".." from cancelling it, so "../.." stays
        // whole.
        dotdot = out.size();
      }
    } else {
      // A rooted result of length 1 is just the root, which already ends in a separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += rules.sep;
      for (; r < n && !rules.is_sep(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.assign(1, '.');  // not = ".": a false -Wrestrict of GCC 12 at -O2
  return fromSlash(std::string(vol) + out, rules);
}

// The first code point of `s` (advancing it), or U+FFFD for a byte that starts none.
char32_t nextRune(std::string_view& s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t width = 1;
  char32_t r = 0xFFFD;
  if (b0 < 0x80) {
    r = b0;
  } else if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) {
    // The bytes C3 89 give 3 << 6 | 9, which is 0xC9.
    r = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    width = 2;
  } else if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) {
    r = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
        (static_cast<unsigned char>(s[2]) & 0x3Fu);
    width = 3;
  } else if ((b0 & 0xF8) == 0xF0 && s.size() >= 4) {
    r = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 12) |
        ((static_cast<unsigned char>(s[2]) & 0x3Fu) << 6) |
        (static_cast<unsigned char>(s[3]) & 0x3Fu);
    width = 4;
  }
  // At least one byte goes each time, even for a malformed or cut-off sequence, so the loop in
  // equalFold() ends.
  s.remove_prefix(width);
  return r;
}

// Lower case for the scripts that file names on this product's machines use most: ASCII,
// Latin-1, Latin Extended-A, basic Greek and Cyrillic. Other code points are unchanged.
char32_t foldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  // The gaps leave out 0x130 and 0x131, the dotted capital and the dotless small i, which are not
  // a pair, and 0x138, after which capitals sit at odd code points.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c | 1;  // upper case at even code points
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) ? c + 1 : c;  // upper case at odd code points
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    if (foldCase(nextRune(a)) != foldCase(nextRune(b))) return false;
  }
  return a.empty() && b.empty();
}

bool exactEqual(std::string_view a, std::string_view b) { return a == b; }

Result<std::string> rel(std::string_view base_path, std::string_view target_path,
                        const Rules& rules, bool (*same)(std::string_view, std::string_view)) {
  // The volumes get the same separator change as in clean(), so their sizes are valid offsets into
  // the cleaned paths.
  const std::string base_vol =
      fromSlash(std::string(base_path.substr(0, rules.volume_len(base_path))), rules);
  const std::string target_vol =
      fromSlash(std::string(target_path.substr(0, rules.volume_len(target_path))), rules);
  const std::string base_clean = clean(base_path, rules);
  const std::string target_clean = clean(target_path, rules);
  if (same(target_clean, base_clean)) return std::string(".");
  std::string_view base = std::string_view(base_clean).substr(base_vol.size());
  std::string_view targ = std::string_view(target_clean).substr(target_vol.size());
  // The current directory has no elements to climb out of, so it counts as an empty base and a
  // target of "a/b" comes back as it is.
  if (base == ".") base = {};
  // A bare UNC share is the root of that share.
  const std::string root(1, rules.sep);
  if (base.empty() && base_vol.size() > 2) base = root;
  if (targ.empty() && target_vol.size() > 2) targ = root;
  const auto fail = [&] {
    return Fail("Rel: can't make " + std::string(target_path) + " relative to " +
                std::string(base_path));
  };
  const bool base_rooted = !base.empty() && base[0] == rules.sep;
  const bool targ_rooted = !targ.empty() && targ[0] == rules.sep;
  if (base_rooted != targ_rooted || !same(base_vol, target_vol)) return fail();

  // Advance base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != rules.sep) ++bi;
    while (ti < tl && targ[ti] != rules.sep) ++ti;
    if (!same(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out through a ".." of the base would need to know what it names.
  if (base.substr(b0, bi - b0) == "..") return fail();
  // All of the base matched, so the rest of the target is the answer: from "/a" to "/a/b/c", t0 is
  // 3 and "b/c" is returned.
  if (b0 == bl) return std::string(targ.substr(t0));
  // One ".." stands for the first unmatched base element and one more for each separator after it:
  // from "/a/b/c" to "/a/d", "b/c" is left over, giving "../.." and then "../../d".
  std::string out = "..";
  for (std::size_t i = b0; i < bl; ++i) {
    if (base[i] == rules.sep) {
      out += rules.sep;
      out += "..";
    }
  }
  // Nothing is left of the target when it is a parent of the base, so from "/a/b" to "/a" the
  // result is just "..".
  if (t0 != tl) {
    out += rules.sep;
    out.append(targ.substr(t0));
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view path) { return clean(path, kPosix); }

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (const std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Rel(std::string_view base, std::string_view target) {
  return rel(base, target, kPosix, exactEqual);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash stays in the part handed to Clean, so "/a" gives "/" and not "."; without a slash
  // the empty view becomes ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  // The scan ends at the last slash, so the dot in "a.d/b" does not count; a name like ".rc" is
  // all extension.
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

std::string ToSlash(std::string_view path) { return std::string(path); }
std::string FromSlash(std::string_view path) { return std::string(path); }

std::string VolumeNameWindows(std::string_view path) {
  return fromSlash(std::string(path.substr(0, winVolumeLen(path))), kWindows);
}

bool IsAbsWindows(std::string_view path) {
  const std::size_t l = winVolumeLen(path);
  if (l == 0) return false;
  // A UNC volume implies its root, so no separator is needed after it.
  if (isWinSep(path[0]) && isWinSep(path[1])) return true;  // UNC
  // A drive needs a separator right after the colon; the size check covers a bare "C:".
  return l < path.size() && isWinSep(path[l]);
}

std::string CleanWindows(std::string_view path) { return clean(path, kWindows); }

std::string JoinWindows(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (!joined.empty()) {
      const char last = joined.back();
      if (isWinSep(last)) {
        // Never let later elements turn the result into a UNC path.
        while (!e.empty() && isWinSep(e[0])) e.remove_prefix(1);
      } else if (last != ':') {  // "C:" + "f" stays drive-relative: "C:f"
        joined += '\\';
      }
    }
    joined.append(e);
  }
  return joined.empty() ? std::string() : CleanWindows(joined);
}

Result<std::string> RelWindows(std::string_view base, std::string_view target) {
  return rel(base, target, kWindows, equalFold);
}

std::string ExtendedLengthPathWindows(std::string_view path) {
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  // This test must come first: \\?\C:\a also begins with two separators and would otherwise get
  // the UNC prefix.
  if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      sep(path[3])) {
    return std::string(path);  // already a device or extended path
  }
  if (path.size() >= 3 && path[1] == ':' && sep(path[2])) return "\\\\?\\" + std::string(path);
  if (path.size() >= 3 && sep(path[0]) && sep(path[1])) {
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  return std::string(path);
}

bool IsPlaceholderAttributesWindows(std::uint32_t attrs) {
  constexpr std::uint32_t kOffline = 0x00001000;
  constexpr std::uint32_t kRecallOnOpen = 0x00040000;
  constexpr std::uint32_t kRecallOnDataAccess = 0x00400000;
  return (attrs & (kOffline | kRecallOnOpen | kRecallOnDataAccess)) != 0;
}

bool IsNameSurrogateWindows(std::uint32_t attrs, std::uint32_t reparse_tag) {
  constexpr std::uint32_t kReparsePoint = 0x00000400;
  constexpr std::uint32_t kNameSurrogateBit = 0x20000000;
  // The tag counts only when the attributes mark a reparse point; 0xA000000C, the symbolic link
  // tag, has the surrogate bit set.
  return (attrs & kReparsePoint) != 0 && (reparse_tag & kNameSurrogateBit) != 0;
}

}  // namespace mirevo::base
