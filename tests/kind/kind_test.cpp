/*
 * Checks how a file name is mapped to a kind by its extension alone. Hand-picked names cover
 * separators, dots and letter case, and a full list of extensions guards the table itself.
 */
#include "kind/kind.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace mirevo::kind {
namespace {

TEST(Classify, NamesAndPaths) {
  struct Case {
    std::string_view name;
    Kind want;
  } cases[] = {
      {"IMG_0001.JPG", "image"},
      {"holiday/clip.MTS", "video"},
      {"C:\\Music\\song.Flac", "audio"},
      {"report.PDF", "document"},
      {"archive.tar.gz", "archive"},
      {"backup.tar.bz2", "other"},
      {"notes", "other"},
      {"folder.old/README", "other"},
      {"folder.jpg\\README", "other"},
      {".jpg", "image"},
      {"photo.", "other"},
      {"", "other"},
      {"a.verylongextension", "other"},
      {"x.jpg ", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.name), c.want) << c.name;
}

// Every extension of the table, in upper and lower case: a typo in the table would
// silently turn a kind of file into "other".
TEST(Classify, WholeTable) {
  const std::pair<Kind, std::vector<std::string>> table[] = {
      {"image",
       {"jpg", "jpeg", "png", "heic", "heif", "gif", "webp", "tif", "tiff", "bmp", "dng", "cr2",
        "cr3", "nef", "arw", "raf", "orf", "rw2"}},
      {"video", {"mp4", "mov", "m4v", "avi", "mkv", "webm", "mpg", "mpeg", "3gp", "mts", "m2ts"}},
      {"audio", {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma", "aiff"}},
      {"document",
       {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md", "csv", "rtf", "odt"}},
      {"archive", {"zip", "tar", "gz", "tgz", "7z", "rar"}},
  };
  std::size_t n = 0;
  for (const auto& [kind, exts] : table) {
    for (const auto& e : exts) {
      EXPECT_EQ(Classify("dir/f." + e), kind) << e;
      std::string upper = e;
      // toupper is undefined for negative values, hence the cast.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(Classify("F." + upper), kind) << upper;
      ++n;
    }
  }
  // 18 + 11 + 9 + 12 + 6 extensions; update this number whenever the list above changes.
  EXPECT_EQ(n, 56u);
}

}  // namespace
}  // namespace mirevo::kind
