#include "watch/loop.h"

#include <optional>

#include <fmt/format.h>

#include "base/chan.h"

namespace mirevo::watch {

const base::Error& ErrSourceClosed() {
  static const base::Error e = base::Error::Sentinel("watch: event source closed");
  return e;
}

base::Status Loop::Run(const base::Context& ctx) {
  if (Clock == nullptr) return base::Fail("watch: loop needs a clock");
  const base::Clock& clock = *Clock;
  const base::Chan<Event> events = Source->Events();

  // Deadlines are kept on the monotonic reading, so that a wall clock set back (or forward)
  // neither holds up nor hurries the retry; the engine gives its own as a delay from now.
  std::optional<Duration> retry_at;
  base::Chan<TimePoint> wake;  // nil while no timer is armed
  Duration armed_at{};

  auto batch = [&](const Delta& d) -> base::Status {
    if (!OnBatch) return {};
    retry_at.reset();
    auto again = OnBatch(ctx, d);
    if (!again) return base::Fail(again.error());
    if (*again > Duration::zero()) retry_at = clock.Monotonic() + *again;
    return {};
  };

  if (PassAtStart) {
    if (auto st = batch(Delta{}); !st) return st;
  }
  for (;;) {
    const Duration mono = clock.Monotonic();
    std::optional<Duration> deadline;
    if (auto until = Engine->UntilDeadline()) deadline = mono + std::max(Duration::zero(), *until);
    if (retry_at && (!deadline || *retry_at < *deadline)) deadline = retry_at;
    if (!deadline) {
      wake = {};
    } else if (!wake || *deadline < armed_at) {
      // A later deadline keeps the earlier timer: when it fires with nothing due, the loop
      // comes back here and arms again.
      wake = clock.After(std::max(Duration::zero(), *deadline - mono));
      armed_at = *deadline;
    }
    if (Idle) Idle();

    enum class Woke { event, closed, timer } woke = Woke::timer;
    auto sel =
        base::Select(ctx,
                     base::OnRecv(events,
                                  [&](std::optional<Event> ev) {
                                    if (!ev) {
                                      woke = Woke::closed;
                                      return;
                                    }
                                    woke = Woke::event;
                                    Engine->Notify(*ev);
                                  }),
                     base::OnRecv(wake, [&](std::optional<TimePoint>) { woke = Woke::timer; }));
    if (!sel) return base::Fail(sel.error());
    if (woke == Woke::closed) return base::Fail(ErrSourceClosed());
    if (woke == Woke::event) continue;

    const Duration now = clock.Monotonic();
    bool delivered = false;
    if (Engine->Due()) {
      Delta d;
      auto st = Engine->Step(ctx, d);
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (!st) {
        base::AreaLog(Log, "watch")(fmt::format("step: {}", st.error()));
      } else {
        if (AfterStep) AfterStep(d);
        if (d.Dirty()) {
          if (auto b = batch(d); !b) return b;
          delivered = true;
        }
      }
    }
    if (!delivered && retry_at && !(now < *retry_at)) {
      if (auto b = batch(Delta{}); !b) return b;
    }
    wake = {};
  }
}

}  // namespace mirevo::watch
