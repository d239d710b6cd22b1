/*
 * Turns a path typed by the user into the configured inbox. The path is expanded, made absolute,
 * created and resolved before it is compared with the roots, and the configuration is written
 * last, so an earlier failure leaves the stored inbox unchanged.
 */
#include "cli/inbox.h"

#include "base/dirs.h"
#include "base/paths.h"
#include "cli/roots.h"

namespace mirevo::cli {

const std::string_view kInboxWarning =
    "WARNING: the inbox is a synced root like any other: deleting a file from it deletes that "
    "memory "
    "from the account and propagates the deletion to your other machines.";

base::Result<std::string> expandInboxPath(std::string_view path, const base::Env& env) {
  if (path.empty()) return base::Fail("inbox path is empty");
  // Only the user's own home is expanded: "~bob/x" is returned as it stands.
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) return std::string(path);
  auto home = base::HomeDir(env);
  if (!home) return home;
  if (path == "~") return *home;
  // Skips the tilde and its separator: "~/in" joins the home directory with "in".
  return base::Join({*home, path.substr(2)});
}

base::Status setInbox(const base::Context& ctx, const base::Env& env, const base::Clock& clock,
                      index::DB& db, config::Config& cfg, std::string_view path,
                      std::ostream& out) {
  auto expanded = expandInboxPath(path, env);
  if (!expanded) return base::Fail(expanded.error());
  auto abs = base::Abs(*expanded, env);
  if (!abs) return base::Fail(abs.error());
  // The folder is created before resolveRoot is called on it.
  if (auto s = base::MkdirAll(*abs, 0755); !s) return s;
  auto inbox = resolveRoot(*abs, env);
  if (!inbox) return base::Fail(base::Wrapf(inbox.error(), "resolving {}", *abs));

  auto roots = db.ListRoots(ctx);
  if (!roots) return base::Fail(roots.error());
  bool covered = false;
  // The loop goes on after finding a covering root, because a later root may still lie inside the
  // inbox and must be refused.
  for (const auto& root : *roots) {
    if (isSubpath(root.Path, *inbox)) {
      covered = true;
    } else if (isSubpath(*inbox, root.Path)) {
      return base::Fail(base::Errorf("inbox {} contains existing root {}", *inbox, root.Path));
    }
  }
  if (!covered) {
    std::string added;
    if (auto s = addRoot(ctx, env, clock, db, *inbox, added); !s) return s;
  }

  // Only the inbox changes: a setting that another process saved meanwhile is kept.
  auto updated = config::Update(env, clock, [&](config::Config& stored) -> base::Status {
    stored.Inbox = *inbox;
    return {};
  });
  if (!updated) return base::Fail(updated.error());
  // The caller's copy is replaced only after the save succeeded.
  cfg = std::move(*updated);
  out << "inbox: " << *inbox << '\n' << kInboxWarning << '\n';
  return {};
}

}  // namespace mirevo::cli
