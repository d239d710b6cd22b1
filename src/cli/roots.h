#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "index/db.h"

namespace mirevo::cli {

// The sentinel "already a root": addRoot returns it when the exact resolved path is already
// registered. Callers that treat that as a soft condition test for it with Error::Is.
const base::Error& errRootExists();

// The canonical form of a folder path as stored for roots: made absolute against the current
// directory (as `env` names it), then every symbolic link resolved. Fails when the path does
// not exist.
base::Result<std::string> resolveRoot(std::string_view path, const base::Env& env);

// True when `child` is `parent` or lies below it under the running system's path rules; a
// first element that merely begins with ".." (like "..x") still counts as inside.
bool isSubpath(std::string_view parent, std::string_view child);

// isSubpath with Windows rules (elements compare without regard to case, different volumes
// are never inside each other), usable on any system.
bool isSubpathWindows(std::string_view parent, std::string_view child);

// Registers a folder as a root, refusing nesting: resolves `path` ("resolving <path>: ..."),
// requires a directory ("<resolved> is not an existing directory"), then fails with
// errRootExists for the same path, "<new> is inside existing root <old>" or "<new> contains
// existing root <old>" (roots checked by ID order), else inserts it added now by `clock`.
// `resolved` receives the resolved path as soon as it is known, so it is set with
// errRootExists too.
base::Status addRoot(const base::Context& ctx, const base::Env& env, const base::Clock& clock,
                     index::DB& db, std::string_view path, std::string& resolved);

}  // namespace mirevo::cli
