// The configuration area's Win32 file operations: directory creation down from a drive root,
// replacing rename, and "does not exist" errors that callers can recognise.
// windows-check sources: src/config/file_io_win.cpp src/base/dirs.cpp src/base/error.cpp

#include <string>

#include "base/dirs.h"
#include "base/error.h"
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
  REQUIRE(config::writeFileMode(deep + "\\config.json", "{}\n", 0600).has_value());

  // A file where a directory should be is an error, not a silent success.
  CHECK(!mirevo::base::MkdirAll(deep + "\\config.json\\sub", 0700).has_value());
}

WIN_TEST(RenameReplacesTheTargetAndMissingFilesReadAsNotExist) {
  TempDir dir;
  const std::string target = dir.Sub("runner.token");
  const std::string tmp = dir.Sub("runner.token.tmp");
  REQUIRE(config::writeFileMode(target, "old", 0600).has_value());
  REQUIRE(config::writeFileMode(tmp, "new", 0600).has_value());
  REQUIRE(config::renameFile(tmp, target).has_value());
  auto text = config::readFile(target);
  REQUIRE(text.has_value());
  CHECK_EQ(*text, std::string("new"));

  auto missing = config::readFile(tmp);
  REQUIRE(!missing.has_value());
  CHECK(mirevo::base::IsNotExist(missing.error()));
  missing = config::readFile(dir.Sub("no dir\\runner.token"));
  REQUIRE(!missing.has_value());
  CHECK(mirevo::base::IsNotExist(missing.error()));

  CHECK(config::removeFile(target).has_value());
  CHECK(config::removeFile(target).has_value());  // already gone: fine
}
