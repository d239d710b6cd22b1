// The configuration area's Win32 file operations: directory creation down from a drive root,
// atomic replacement, the configuration lock, and errors that callers can recognise and read.
// windows-check sources: src/config/file_io_win.cpp src/base/dirs.cpp src/base/error.cpp src/base/atomic_file_win.cpp src/base/file_win.cpp src/base/fs_error_win.cpp
// windows-check sources: src/base/chan.cpp src/base/clock.cpp src/base/context.cpp

#include <chrono>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/dirs.h"
#include "base/error.h"
#include "base/file.h"
#include "base/fs_error.h"
#include "base/win_util_win.h"
#include "check.h"
#include "config/file_io.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
namespace config = mirevo::config;

WIN_TEST(MkdirAllCreatesEveryMissingLevel) {
  TempDir dir;
  const std::string deep = dir.Sub("mirevo-runner\\dados\\ínbox");
  REQUIRE(mirevo::base::MkdirAll(deep, 0700).has_value());
  CHECK(mirevo::base::MkdirAll(deep, 0700).has_value());  // existing: nothing to do
  REQUIRE(mirevo::base::WriteFileAtomic(deep + "\\config.json", "{}\n", 0600).has_value());

  // A file where a directory should be is an error, not a silent success.
  CHECK(!mirevo::base::MkdirAll(deep + "\\config.json\\sub", 0700).has_value());
}

WIN_TEST(AtomicWriteReplacesTheTargetAndMissingFilesReadAsNotExist) {
  TempDir dir;
  const std::string target = dir.Sub("runner.token");
  REQUIRE(mirevo::base::WriteFileAtomic(target, "old", 0600).has_value());
  mirevo::wintest::WriteFileOrDie(target + ".tmp", "left by a crash");
  REQUIRE(mirevo::base::WriteFileAtomic(target, "new", 0600).has_value());
  auto text = mirevo::base::ReadFile(target);
  REQUIRE(text.has_value());
  CHECK_EQ(*text, std::string("new"));

  auto missing = mirevo::base::ReadFile(target + ".tmp");
  REQUIRE(!missing.has_value());
  CHECK(mirevo::base::IsNotExist(missing.error()));
  missing = mirevo::base::ReadFile(dir.Sub("no dir\\runner.token"));
  REQUIRE(!missing.has_value());
  CHECK(mirevo::base::IsNotExist(missing.error()));
}

// The configuration lock excludes a second holder, even in the same process, until released.
WIN_TEST(ConfigLockExcludesUntilReleased) {
  TempDir dir;
  const std::string path = dir.Sub("config.json.lock");
  const mirevo::base::RealClock clock;
  {
    auto first = config::lockFile(path, std::chrono::milliseconds(0), clock);
    REQUIRE(first.has_value());
    auto second = config::lockFile(path, std::chrono::milliseconds(50), clock);
    REQUIRE(!second.has_value());
    CHECK_EQ(second.error().Text(), path + " is held by another process");
  }
  auto again = config::lockFile(path, std::chrono::milliseconds(0), clock);
  CHECK(again.has_value());
}

// Win32 codes from std::filesystem read as the system describes them, not as an unknown errno.
WIN_TEST(FilesystemErrorsCarryTheWin32Text) {
  const std::error_code invalid_name(ERROR_INVALID_NAME, std::system_category());
  CHECK_EQ(mirevo::base::FsError("mkdir x", invalid_name).Text(),
           mirevo::base::WinError("mkdir x", ERROR_INVALID_NAME).Text());
  CHECK(mirevo::base::FsError("mkdir x", invalid_name).Text().find("Unknown error") ==
        std::string::npos);
  const std::error_code not_found(ERROR_PATH_NOT_FOUND, std::system_category());
  CHECK(mirevo::base::IsNotExist(mirevo::base::FsError("mkdir x", not_found)));
  const std::error_code errno_code(ENOENT, std::generic_category());
  CHECK(mirevo::base::IsNotExist(mirevo::base::FsError("mkdir x", errno_code)));
}
