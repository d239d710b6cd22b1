/*
 * Keeps the registered roots free of nesting. addRoot brings a path to its canonical form, then
 * compares it with each stored root in both directions through isSubpath. That test asks for the
 * relative path from parent to child and looks at whether it climbs out.
 */
#include "cli/roots.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/fs_path.h"
#include "base/paths.h"

namespace mirevo::cli {
namespace {

// The relative path climbs out of its base: exactly ".." or ".." then a separator.
bool startsWithDotDot(std::string_view rel, char sep) {
  // With '/' as separator "../a" climbs out, while "..a" does not, because its third character is
  // 'a'. The size test keeps rel[2] in range.
  return rel == ".." || (rel.size() > 2 && rel.starts_with("..") && rel[2] == sep);
}

// When no relative path can be formed, the two are unrelated and the answer is false. "." means
// the same folder, which counts as inside.
bool subpathFrom(const base::Result<std::string>& rel, char sep) {
  if (!rel) return false;
  if (*rel == ".") return true;
  return !startsWithDotDot(*rel, sep);
}

// The error code overload makes a missing or unreadable path read as false instead of throwing.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(base::PathFromUTF8(path), ec);
}

}  // namespace

const base::Error& errRootExists() {
  static const base::Error e = base::Error::Sentinel("already a root", base::Retry::never);
  return e;
}

base::Result<std::string> resolveRoot(std::string_view path, const base::Env& env) {
  auto abs = base::Abs(path, env);
  if (!abs) return abs;
  return base::EvalSymlinks(*abs);
}

bool isSubpath(std::string_view parent, std::string_view child) {
#if defined(_WIN32)
  return isSubpathWindows(parent, child);
#else
  return subpathFrom(base::Rel(parent, child), '/');
#endif
}

bool isSubpathWindows(std::string_view parent, std::string_view child) {
  return subpathFrom(base::RelWindows(parent, child), '\\');
}

base::Status addRoot(const base::Context& ctx, const base::Env& env, const base::Clock& clock,
                     index::DB& db, std::string_view path, std::string& resolved) {
  auto r = resolveRoot(path, env);
  if (!r) return base::Fail(base::Wrapf(r.error(), "resolving {}", path));
  resolved = *r;
  if (!isDirectory(resolved))
    return base::Fail(base::Errorf("{} is not an existing directory", resolved));

  auto roots = db.ListRoots(ctx);
  if (!roots) return base::Fail(roots.error());
  for (const auto& root : *roots) {
    // Equality has to be tested first: isSubpath is true for equal paths too, and callers would
    // then miss the errRootExists sentinel.
    if (root.Path == resolved) return base::Fail(errRootExists());
    if (isSubpath(root.Path, resolved)) {
      return base::Fail(base::Errorf("{} is inside existing root {}", resolved, root.Path));
    }
    if (isSubpath(resolved, root.Path)) {
      return base::Fail(base::Errorf("{} contains existing root {}", resolved, root.Path));
    }
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  if (auto id = db.AddRoot(ctx, resolved, now); !id) return base::Fail(id.error());
  return {};
}

}  // namespace mirevo::cli
