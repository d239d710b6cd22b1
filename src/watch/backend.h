#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "watch/event.h"

namespace mirevo::watch {

// Capacity of a backend's event queue.
inline constexpr std::size_t kEventQueueSize = 1024;

// Where events come from.
class Source {
 public:
  virtual ~Source() = default;
  // The receiving end of the event queue. The same queue for every call.
  virtual base::Chan<Event> Events() = 0;
};

// What the engine asks of the backend while it runs.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // Starts watching a root (again). Already watched: nothing happens, success.
  // Fails with the system's error when the root cannot be watched.
  virtual base::Status AddRoot(const std::string& path) = 0;
  // A directory appeared under a watched root: watch it and its subdirectories when the
  // backend watches directory by directory. Never fails; what it cannot watch shows in Coverage.
  virtual void AddTree(const std::string& path) = 0;
};

// A change backend: reports paths where something may have changed.
class Backend : public Source, public Hooks {
 public:
  // Stops every watcher and waits for them; never waits for a consumer of Events().
  // After Close no further events are delivered (the queue is not closed). Idempotent.
  virtual base::Status Close() = 0;
  // How much of the roots is watched now. Thread-safe.
  virtual watch::Coverage Coverage() = 0;
};

struct BackendOptions {
  // Directory watches a per-directory backend may use; 0 (or negative) means its default.
  int MaxWatches = 0;
  // Receives the backend's "watch: ..." lines, or none (not owned; outlives the backend).
  base::LogSink* Log = nullptr;
};

// The platform's backend ("inotify" on Linux, "ReadDirectoryChangesW" on Windows).
// Cannot fail and starts no task; watching starts with AddRoot.
std::unique_ptr<Backend> NewBackend(BackendOptions opt);

}  // namespace mirevo::watch
