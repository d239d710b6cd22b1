#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pull/download.h"

namespace mirevo::pull {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(SanitizeName, Cases) {
  const std::string stem150(150, 'a');
  std::string e_acute;
  for (int i = 0; i < 80; ++i) e_acute += "\xC3\xA9";  // é
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b\\c.txt", "c.txt"},
      {"photo:1?.jpg", "photo_1_.jpg"},
      {"a\tb.txt", "a_b.txt"},
      {"x\x7Fy<>|\"*.txt", "x_y_____.txt"},
      {"..hidden..file...jpg", "hidden.file.jpg"},
      {"", "file"},
      {" . . ", "file"},
      {"dir/", "file"},
      {"CON.txt", "_CON.txt"},
      {"com1", "_com1"},
      {"LPT9 .log", "_LPT9 .log"},
      {"nul", "_nul"},
      {"COM0.txt", "COM0.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"bad\xFF.jpg", "bad\xEF\xBF\xBD.jpg"},  // an invalid byte counts as U+FFFD
      {stem150 + ".jpeg", std::string(95, 'a') + ".jpeg"},
      // A last dot followed by 17 characters is no extension: a plain cut to 100 bytes.
      {stem150 + "." + std::string(17, 'e'), std::string(100, 'a')},
      // 16 characters after the dot still count as an extension.
      {stem150 + "." + std::string(16, 'e'), std::string(83, 'a') + "." + std::string(16, 'e')},
      // Two-byte characters after one ASCII byte: byte 100 (and 96) falls inside a character,
      // so the cut moves back one byte.
      {"a" + e_acute, "a" + e_acute.substr(0, 98)},
      {"a" + e_acute + ".jpg", "a" + e_acute.substr(0, 94) + ".jpg"},
      // Spaces and dots left at the end of a cut stem go.
      {std::string(95, 'a') + " .." + std::string(10, 'b') + ".png", std::string(95, 'a') + ".png"},
  };
  for (const auto& c : cases) {
    const std::string got = SanitizeName(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_LE(got.size(), 100u) << "input: " << c.in;
  }
}

TEST(Destination, Cases) {
  const auto now = sys_days{2025y / 7 / 14} + 10h;
  struct Case {
    std::string sha, name, captured, folder, file;
  } cases[] = {
      {"0123456789abcdef", "IMG 1.jpg", "2023-12-31T23:30:00-03:00", "2024/01",
       "01234567-IMG 1.jpg"},
      {"0123456789abcdef", "a.jpg", "2024-03-05T01:02:03.123456789Z", "2024/03", "01234567-a.jpg"},
      {"abc", "x:y.txt", "", "2025/07", "abc-x_y.txt"},
      {"0123456789abcdef", "a.jpg", "yesterday", "2025/07", "01234567-a.jpg"},
      // Dates a nanosecond clock cannot hold still name their own month: the zero time a Go
      // backend sends for "unknown", an old scan, a far future, and a year pushed past 9999
      // or below 0 by its offset.
      {"0123456789abcdef", "a.jpg", "0001-01-01T00:00:00Z", "0001/01", "01234567-a.jpg"},
      {"0123456789abcdef", "a.jpg", "1600-02-03T04:05:06.5Z", "1600/02", "01234567-a.jpg"},
      {"0123456789abcdef", "a.jpg", "2300-05-06T07:08:09+01:00", "2300/05", "01234567-a.jpg"},
      {"0123456789abcdef", "a.jpg", "9999-12-31T23:30:00-03:00", "10000/01", "01234567-a.jpg"},
      {"0123456789abcdef", "a.jpg", "0000-01-01T00:30:00+01:00", "-0001/12", "01234567-a.jpg"},
      {"0123456789abcdef", "../../etc/passwd", "", "2025/07", "01234567-passwd"},
      // Never named like a part file, which the scanner passes over.
      {"0123456789abcdef", "clip.part", "", "2025/07", "01234567-clip_part"},
      {"0123456789abcdef", "clip..part.", "", "2025/07", "01234567-clip_part"},
      {"0123456789abcdef", ".part", "", "2025/07", "01234567-part"},
      {"0123456789abcdef", "clip.part.mp4", "", "2025/07", "01234567-clip.part.mp4"},
  };
  for (const auto& c : cases) {
    const auto d = Destination("/inbox", c.sha, c.name, c.captured, now);
    EXPECT_EQ(d.Folder, c.folder) << c.captured;
    EXPECT_EQ(d.Name, c.file) << c.name;
  }
}

}  // namespace
}  // namespace mirevo::pull
