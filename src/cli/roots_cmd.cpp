/*
 * Carries out the `roots` command: cmdRoots opens the index, picks a handler by the first word and
 * passes on the remaining arguments. Adding and removing both go through resolveRoot, so the index
 * is searched by canonical path and not by what the user typed.
 */
#include "cli/roots.h"

#include "base/context.h"
#include "cli/commands.h"
#include "cli/open_index.h"
#include "cli/usage.h"

namespace mirevo::cli {
namespace {

int rootsAdd(const base::Context& ctx, index::DB& db, std::span<const std::string> args, Io& io) {
  if (args.size() != 1) {
    io.err << "usage: roots add <path>\n";
    return 2;
  }
  std::string resolved;
  if (auto s = addRoot(ctx, io.env, io.clock, db, args[0], resolved); !s) {
    // addRoot has set resolved by the time it returns this sentinel, so the message can name the
    // canonical path.
    if (s.error().Is(errRootExists()))
      return printError(io, base::Errorf("{} is already a root", resolved));
    return printError(io, s.error());
  }
  io.out << "added root: " << resolved << '\n';
  return 0;
}

int rootsList(const base::Context& ctx, index::DB& db, Io& io) {
  auto roots = db.ListRoots(ctx);
  if (!roots) return printError(io, roots.error());
  // One root per line, ID and path separated by a tab. With no roots it prints nothing and still
  // succeeds.
  for (const auto& r : *roots) io.out << r.ID << '\t' << r.Path << '\n';
  return 0;
}

int rootsRemove(const base::Context& ctx, index::DB& db, std::span<const std::string> args,
                Io& io) {
  if (args.size() != 1) {
    io.err << "usage: roots remove <path>\n";
    return 2;
  }
  // Resolved as in addRoot, so a path that goes through a symbolic link finds the root stored
  // under its target.
  auto resolved = resolveRoot(args[0], io.env);
  if (!resolved) return printError(io, base::Wrapf(resolved.error(), "resolving {}", args[0]));
  auto removed = db.RemoveRoot(ctx, *resolved);
  if (!removed) return printError(io, removed.error());
  // The call succeeded but matched no root, which is reported as an error and not passed over.
  if (!*removed) return printError(io, base::Errorf("{} is not a root", *resolved));
  io.out << "removed root: " << *resolved << '\n';
  return 0;
}

}  // namespace

int cmdRoots(std::span<const std::string> args, Io& io) {
  if (args.empty()) {
    usage(io.err);
    return 2;
  }
  const auto ctx = base::Context::Background();
  // The index is opened before the word is looked at, so an uninitialized machine says so.
  auto opened = openIndex(ctx, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;
  const std::string& word = args[0];
  // Within range because empty args returned above; for "add" with one path, rest holds just that
  // path.
  const auto rest = args.subspan(1);
  if (word == "add") return rootsAdd(ctx, db, rest, io);
  if (word == "list") return rootsList(ctx, db, io);
  if (word == "remove") return rootsRemove(ctx, db, rest, io);
  usage(io.err);
  return 2;
}

}  // namespace mirevo::cli
