// Volume measurement on Win32: GetDiskFreeSpaceExW and the nearest-existing-ancestor walk over
// Windows paths (drive letters, backslashes, non-ASCII names).
// windows-check sources: src/disk/disk_win.cpp src/disk/disk.cpp src/base/error.cpp src/base/json.cpp

#include "disk/disk.h"

#include <windows.h>

#include <string>

#include "check.h"
#include "disk/platform.h"
#include "win_util.h"

using mirevo::wintest::TempDir;

WIN_TEST(QueryVolumeOfAnExistingDirectory) {
  TempDir dir;
  auto vol = mirevo::disk::QueryVolume(dir.path());
  REQUIRE(vol.has_value());
  CHECK(vol->capacity > 0);
  CHECK(vol->free >= 0);
  CHECK(vol->free <= vol->capacity);

  // A file is measured by the volume that holds it.
  mirevo::wintest::WriteFileOrDie(dir.Sub("photo.jpg"), "x");
  auto of_file = mirevo::disk::QueryVolume(dir.Sub("photo.jpg"));
  REQUIRE(of_file.has_value());
  CHECK_EQ(of_file->capacity, vol->capacity);
}

WIN_TEST(MeasureWalksUpToTheNearestExistingAncestor) {
  TempDir dir;
  auto usage = mirevo::disk::Measure(dir.Sub("inbox\\2024\\05"));
  REQUIRE(usage.has_value());
  CHECK_EQ(usage->Path, dir.path());
  CHECK(usage->CapacityBytes > 0);

  // Forward slashes and dot segments are Windows paths too.
  usage = mirevo::disk::Measure(dir.path() + "/inbox/../inbox/x");
  REQUIRE(usage.has_value());
  CHECK_EQ(usage->Path, dir.path());
}

WIN_TEST(MeasureStopsAtTheTopOfAMissingDrive) {
  // Find a drive letter that names no volume, so that even the root does not exist.
  const DWORD drives = ::GetLogicalDrives();
  char letter = 0;
  for (char c = 'Q'; c <= 'Y' && letter == 0; ++c) {
    if ((drives & (1u << (c - 'A'))) == 0) letter = c;
  }
  REQUIRE(letter != 0);
  const std::string path = std::string(1, letter) + ":\\a\\b";
  auto usage = mirevo::disk::Measure(path);
  REQUIRE(!usage.has_value());
  CHECK_EQ(usage.error().Text(), "nenhum diretório existente em " + path + " ou acima");
}
