// The Windows backend: one recursive ReadDirectoryChangesW handle and one task per root.
// Only the system calls live here; the notification buffer is decoded by parseNotifications.

#include "watch/backend.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/mutex.h"
#include "base/waitgroup.h"
#include "base/win_util_win.h"
#include "watch/rdcw_parse.h"

namespace mirevo::watch {

namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD kBufSize = 65536;
// How often a quiet watcher makes sure its root is still the directory it watches: a root
// renamed away keeps its handle (which follows it) and reports nothing about it.
constexpr DWORD kIdentityCheckMs = 30000;

// The identity of the directory at `path` now; nullopt when it cannot be opened.
std::optional<std::pair<DWORD, std::uint64_t>> identityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!::GetFileInformationByHandle(h, &fi)) return std::nullopt;
  return std::pair{fi.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
}

std::optional<std::pair<DWORD, std::uint64_t>> identityOf(const std::string& path) {
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = identityOf(h);
  ::CloseHandle(h);
  return id;
}

// One watched root.
struct rdcwRoot {
  std::string path;  // exactly as registered
  HANDLE h = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;  // signalled by Close to end the watcher
  OVERLAPPED ov{};
  std::pair<DWORD, std::uint64_t> id{};       // the directory watched: volume serial, file index
  alignas(DWORD) std::uint8_t buf[kBufSize];  // ReadDirectoryChangesW needs DWORD alignment
};

class rdcwBackend final : public Backend {
 public:
  explicit rdcwBackend(BackendOptions opt)
      : rdcwBackend(std::move(opt), base::WithCancel(base::Context::Background())) {}
  ~rdcwBackend() override { (void)Close(); }

  base::Chan<Event> Events() override { return out_; }

  base::Status AddRoot(const std::string& path) override {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail("watch backend is closed");
    if (auto it = subs_.find(path); it != subs_.end()) {
      // Still the directory watched: nothing to do. Another one took its place (the old one
      // was renamed away, and the handle followed it): that watcher ends, a new one starts.
      if (identityOf(path) == it->second->id) return {};
      ::SetEvent(it->second->stop);
      subs_.erase(it);
    }
    auto r = std::make_shared<rdcwRoot>();
    r->path = path;
    r->h = ::CreateFileW(base::Widen(path).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (r->h == INVALID_HANDLE_VALUE) return base::Fail(base::WinError(path, ::GetLastError()));
    // FILE_LIST_DIRECTORY is the same right as FILE_READ_DATA, so a plain file opens too;
    // refuse it here rather than in the watcher's first read.
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(r->h, &fi) ||
        (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      const DWORD e = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_DIRECTORY;
      ::CloseHandle(r->h);
      return base::Fail(base::WinError(path, e));
    }
    r->id = {fi.dwVolumeSerialNumber,
             (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
    r->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (r->stop == nullptr) {
      const DWORD e = ::GetLastError();
      ::CloseHandle(r->h);
      return base::Fail(base::WinError("CreateEvent", e));
    }
    // The group joins the threads of watchers that ended at its next Go or Wait, so a root
    // that keeps failing and being added again does not pile up finished threads.
    if (auto st = tasks_.Go([this, r] { run(r); }); !st) {
      ::CloseHandle(r->stop);
      ::CloseHandle(r->h);
      return st;
    }
    subs_[path] = r;
    return {};
  }

  // The recursive watch already covers new directories.
  void AddTree(const std::string&) override {}

  base::Status Close() override {
    {
      base::MutexLock lock(mu_);
      if (!closed_) {
        closed_ = true;
        close_done_();  // every blocked send gives up
      }
      for (auto& [path, r] : subs_) ::SetEvent(r->stop);
    }
    tasks_.Wait();
    return {};
  }

  watch::Coverage Coverage() override {
    return watch::Coverage{.Backend = "ReadDirectoryChangesW", .Mode = "full"};
  }

 private:
  rdcwBackend(BackendOptions opt, std::pair<base::Context, base::CancelFunc> done)
      : opt_(std::move(opt)), done_(std::move(done.first)), close_done_(std::move(done.second)) {}

  void logLine(std::string_view msg) const { base::AreaLog(opt_.Log, "watch")(msg); }

  // Queues an event, blocking while the queue is full; false once the backend is closing.
  bool send(Event ev) { return out_.Send(done_, std::move(ev)).has_value(); }

  void run(const std::shared_ptr<rdcwRoot>& r) {
    HANDLE io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (io == nullptr) {
      logLine(
          fmt::format("watching {}: {}", r->path, base::WinError("CreateEvent", ::GetLastError())));
    } else {
      watchLoop(*r, io);
      ::CloseHandle(io);
    }
    {
      base::MutexLock lock(mu_);
      auto it = subs_.find(r->path);
      if (it != subs_.end() && it->second == r) subs_.erase(it);
    }
    ::CloseHandle(r->h);
    ::CloseHandle(r->stop);
  }

  void watchLoop(rdcwRoot& r, HANDLE io) {
    for (;;) {
      r.ov = OVERLAPPED{};
      r.ov.hEvent = io;
      ::ResetEvent(io);
      if (!::ReadDirectoryChangesW(r.h, r.buf, kBufSize, TRUE, kNotifyFilter, nullptr, &r.ov,
                                   nullptr)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_IO_PENDING) {
          logLine(
              fmt::format("watching {}: {}", r.path, base::WinError("ReadDirectoryChangesW", e)));
          send(Event{r.path, false});
          return;
        }
      }
      HANDLE handles[2] = {io, r.stop};
      DWORD w;
      while ((w = ::WaitForMultipleObjects(2, handles, FALSE, kIdentityCheckMs)) == WAIT_TIMEOUT) {
        if (identityOf(r.path) == r.id) continue;
        // Renamed away or replaced: the engine checks the root and adds it again.
        logLine(
            fmt::format("watching {}: no longer the folder watched (moved or replaced)", r.path));
        ::CancelIoEx(r.h, &r.ov);
        DWORD ignored = 0;
        ::GetOverlappedResult(r.h, &r.ov, &ignored, TRUE);
        send(Event{r.path, false});
        return;
      }
      if (w != WAIT_OBJECT_0) {
        ::CancelIoEx(r.h, &r.ov);
        DWORD ignored = 0;
        ::GetOverlappedResult(r.h, &r.ov, &ignored, TRUE);
        return;
      }
      DWORD n = 0;
      if (!::GetOverlappedResult(r.h, &r.ov, &n, FALSE)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_NOTIFY_ENUM_DIR) {
          // The system dropped notifications: the root is rescanned in full.
          if (!send(Event{r.path, true})) return;
          continue;
        }
        logLine(fmt::format("watching {}: {}", r.path, base::WinError("ReadDirectoryChangesW", e)));
        send(Event{r.path, false});
        return;
      }
      if (n == 0) {
        // The notifications did not fit the buffer.
        if (!send(Event{r.path, true})) return;
        continue;
      }
      bool open = true;
      parseNotifications(std::span<const std::uint8_t>(r.buf, n), r.path, [&](std::string p) {
        open = send(Event{std::move(p), false});
        return open;
      });
      if (!open) return;
    }
  }

  // Constant after construction.
  const BackendOptions opt_;
  const base::Chan<Event> out_{kEventQueueSize};
  base::Context done_;  // cancelled once by Close: every blocked send gives up
  base::CancelFunc close_done_;

  // State below is protected by mu_.
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<rdcwRoot>> subs_ GUARDED_BY(mu_);

  base::WaitGroup tasks_;  // the watcher tasks; thread-safe itself
};

}  // namespace

std::unique_ptr<Backend> NewBackend(BackendOptions opt) {
  return std::make_unique<rdcwBackend>(std::move(opt));
}

}  // namespace mirevo::watch
