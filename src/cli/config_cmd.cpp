/*
 * Shows or changes the inbox, the one setting this command accepts. The index is opened in both
 * cases, so even showing the value fails before initialization.
 */
#include "base/context.h"
#include "cli/commands.h"
#include "cli/inbox.h"
#include "cli/open_index.h"
#include "cli/usage.h"

namespace mirevo::cli {

int cmdConfig(std::span<const std::string> args, Io& io) {
  if (args.empty() || args.size() > 2 || args[0] != "inbox") {
    io.err << "usage: mirevo-runner config inbox [<path>]\n";
    return 2;
  }
  const auto ctx = base::Context::Background();
  auto opened = openIndex(ctx, io.env);
  if (!opened) return printError(io, opened.error());
  if (args.size() == 1) {
    const std::string& inbox = opened->cfg.Inbox;
    io.out << "inbox: " << (inbox.empty() ? "not configured" : inbox) << '\n';
    return 0;
  }
  // setInbox writes its own confirmation to io.out, so success prints nothing more here.
  if (auto s = setInbox(ctx, io.env, io.clock, *opened->db, opened->cfg, args[1], io.out); !s)
    return printError(io, s.error());
  return 0;
}

}  // namespace mirevo::cli
