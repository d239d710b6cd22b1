#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "watch/backend.h"
#include "watch/delta.h"
#include "watch/engine.h"

namespace mirevo::watch {

// "watch: event source closed": the loop's event queue was closed.
const base::Error& ErrSourceClosed();

// Called with each dirty delta (and with an empty one at start and on a requested retry).
// A positive duration asks to be called again, with an empty delta, once that much time has
// passed; an error ends the loop.
using BatchFunc = std::function<base::Result<Duration>(const base::Context&, const Delta&)>;

// The single task that drives an engine: feeds it the backend's events, sleeps until its
// next deadline, runs due steps and hands dirty deltas to OnBatch.
struct Loop {
  watch::Engine* Engine = nullptr;                // the engine to drive (not owned)
  watch::Source* Source = nullptr;                // where events come from (not owned)
  const base::Clock* Clock = nullptr;             // required: deadlines and retries (not owned)
  BatchFunc OnBatch{};                            // or none
  std::function<void(const Delta&)> AfterStep{};  // after every successful step, before OnBatch
  bool PassAtStart = false;                       // call OnBatch once with an empty delta first
  base::LogSink* Log = nullptr;  // receives "watch: step: ..." lines for failed steps (not owned)
  std::function<void()> Idle{};  // called each time the loop is about to wait

  // Runs until `ctx` is cancelled (its error), the event queue closes (ErrSourceClosed) or
  // OnBatch fails (its error). A failed step is logged and does not end the loop.
  base::Status Run(const base::Context& ctx);
};

}  // namespace mirevo::watch
