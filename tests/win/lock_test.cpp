// Process liveness through OpenProcess/GetExitCodeProcess, and the lock file calls, on Win32.
// windows-check sources: src/lock/lock_win.cpp src/lock/lock.cpp src/base/error.cpp src/base/file_win.cpp src/base/fs_error_win.cpp
// windows-check sources: src/base/chan.cpp src/base/clock.cpp src/base/context.cpp

#include "lock/lock.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/win_util_win.h"
#include "check.h"
#include "lock/platform.h"
#include "win_util.h"

namespace {

using mirevo::lock::Alive;
using mirevo::wintest::TempDir;

// A child process that never runs: a suspended copy of this program.
class SuspendedChild {
 public:
  SuspendedChild() {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    REQUIRE(n > 0 && n <= MAX_PATH);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    REQUIRE(::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                             nullptr, &si, &pi_));
    ::CloseHandle(pi_.hThread);
  }
  ~SuspendedChild() {
    if (pi_.hProcess == nullptr) return;
    ::TerminateProcess(pi_.hProcess, 1);
    ::CloseHandle(pi_.hProcess);
  }
  SuspendedChild(const SuspendedChild&) = delete;
  SuspendedChild& operator=(const SuspendedChild&) = delete;

  std::int64_t pid() const { return pi_.dwProcessId; }

  // Ends the child and waits for it; the handle stays open, so its ID is not reused meanwhile.
  void Kill() {
    REQUIRE(::TerminateProcess(pi_.hProcess, 1));
    REQUIRE(::WaitForSingleObject(pi_.hProcess, 30000) == WAIT_OBJECT_0);
  }

  // Closes the handle: the ID then names no process at all.
  void Forget() {
    ::CloseHandle(pi_.hProcess);
    pi_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

std::string lockContent(const TempDir& dir) {
  auto content = mirevo::lock::readIfExists(dir.Sub("runner.lock"));
  REQUIRE(content.has_value());
  return content->has_value() ? (*content)->content : std::string("<missing>");
}

}  // namespace

WIN_TEST(AliveFollowsTheProcessTable) {
  CHECK(Alive(static_cast<std::int64_t>(::GetCurrentProcessId())));
  CHECK(!Alive(0));
  CHECK(!Alive(-4));
  CHECK(!Alive(std::int64_t{1} << 33));  // not a Windows process ID at all

  SuspendedChild child;
  CHECK(Alive(child.pid()));
  child.Kill();
  CHECK(!Alive(child.pid()));  // opened fine, exit code 1 is not STILL_ACTIVE
  const std::int64_t gone = child.pid();
  child.Forget();
  CHECK(!Alive(gone));  // OpenProcess fails with ERROR_INVALID_PARAMETER
}

WIN_TEST(AcquireHolderReleaseInANonAsciiDirectory) {
  TempDir dir;
  const std::int64_t self = ::GetCurrentProcessId();

  auto lock = mirevo::lock::Acquire(dir.path(), "scan", mirevo::base::RealClock());
  REQUIRE(lock.has_value());
  CHECK_EQ(lockContent(dir), fmt::format("{} scan\n", self));

  auto second = mirevo::lock::Acquire(dir.path(), "watch", mirevo::base::RealClock());
  REQUIRE(!second.has_value());
  const auto* locked = second.error().As<mirevo::lock::LockedError>();
  REQUIRE(locked != nullptr);
  CHECK_EQ(locked->PID, self);
  CHECK_EQ(locked->Command, std::string("scan"));

  auto holder = mirevo::lock::Holder(dir.path());
  REQUIRE(holder.has_value());
  CHECK_EQ(holder->pid, self);
  CHECK(holder->alive);

  REQUIRE(lock->Release().has_value());
  CHECK_EQ(lockContent(dir), std::string("<missing>"));
  holder = mirevo::lock::Holder(dir.path());
  REQUIRE(holder.has_value());
  CHECK_EQ(holder->pid, std::int64_t{0});
}

WIN_TEST(LockOfAnExitedProcessIsBroken) {
  TempDir dir;
  SuspendedChild child;
  child.Kill();
  mirevo::wintest::WriteFileOrDie(dir.Sub("runner.lock"), fmt::format("{} watch\n", child.pid()));

  auto lock = mirevo::lock::Acquire(dir.path(), "sync", mirevo::base::RealClock());
  REQUIRE(lock.has_value());
  CHECK_EQ(lockContent(dir), fmt::format("{} sync\n", ::GetCurrentProcessId()));
  auto break_file = mirevo::lock::readIfExists(dir.Sub("runner.lock.break"));
  REQUIRE(break_file.has_value());
  CHECK(!break_file->has_value());
}

WIN_TEST(CreateExclusiveNeverReplacesAFile) {
  TempDir dir;
  const std::string path = dir.Sub("runner.lock");
  auto created = mirevo::lock::createExclusive(path, 0644, "1 scan\n");
  REQUIRE(created.has_value());
  CHECK(*created);
  created = mirevo::lock::createExclusive(path, 0644, "2 pull\n");
  REQUIRE(created.has_value());
  CHECK(!*created);
  CHECK_EQ(lockContent(dir), std::string("1 scan\n"));

  // A missing parent directory is an error, not "already exists".
  created = mirevo::lock::createExclusive(dir.Sub("no such dir\\runner.lock"), 0644, "1 scan\n");
  CHECK(!created.has_value());
}

// A lock file naming this process's own ID that this process does not hold was left by an
// earlier process with the same ID; one naming a live process that started after the file was
// written was not written by that process.
WIN_TEST(OwnAndReusedProcessIdsAreStale) {
  TempDir dir;
  const std::string lock_file = dir.Sub("runner.lock");
  mirevo::wintest::WriteFileOrDie(lock_file, fmt::format("{} watch\n", ::GetCurrentProcessId()));
  auto lock = mirevo::lock::Acquire(dir.path(), "scan", mirevo::base::RealClock());
  REQUIRE(lock.has_value());
  REQUIRE(lock->Release().has_value());

  SuspendedChild child;
  auto started = mirevo::lock::processStartTime(child.pid());
  REQUIRE(started.has_value());
  const auto now = mirevo::base::RealClock().Now();
  CHECK(*started <= now + std::chrono::seconds(1));
  CHECK(*started >= now - std::chrono::minutes(1));

  mirevo::wintest::WriteFileOrDie(lock_file, fmt::format("{} watch\n", child.pid()));
  auto held = mirevo::lock::Acquire(dir.path(), "scan", mirevo::base::RealClock());
  REQUIRE(!held.has_value());
  CHECK(held.error().As<mirevo::lock::LockedError>() != nullptr);

  // Written an hour before the child started.
  HANDLE h = ::CreateFileW(mirevo::base::Widen(lock_file).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  FILETIME ft{};
  REQUIRE(::GetFileTime(h, nullptr, nullptr, &ft));
  ULARGE_INTEGER t{};
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  t.QuadPart -= 3600ULL * 10000000ULL;
  ft.dwLowDateTime = t.LowPart;
  ft.dwHighDateTime = t.HighPart;
  REQUIRE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
  auto taken = mirevo::lock::Acquire(dir.path(), "scan", mirevo::base::RealClock());
  REQUIRE(taken.has_value());
  CHECK_EQ(lockContent(dir), fmt::format("{} scan\n", ::GetCurrentProcessId()));
}

// The lock file is a few bytes; whatever else sits at its name is read only in part, so a
// huge file there costs no memory and reads as garbled.
WIN_TEST(AnOverlongLockFileIsReadOnlyInPart) {
  TempDir dir;
  mirevo::wintest::WriteFileOrDie(dir.Sub("runner.lock"), "12 watch\n" + std::string(1 << 20, 'x'));
  CHECK(lockContent(dir).size() <= mirevo::lock::kMaxLockFileBytes + 1);
}
