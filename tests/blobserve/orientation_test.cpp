/*
 * Checks how an image's orientation value, 1 to 8, is found and then applied to pixels. Hand-built
 * TIFF blocks go straight to exifOrientation, and the same blocks wrapped in JPEG segments go
 * through jpegOrientation, whose reads are also held to the first MiB. In both, 1 stands for
 * upright and for nothing usable found. applyOrientation is checked separately on tiny images
 * whose pixels can be followed by eye.
 */
#include "blobserve/orientation.h"

#include <gtest/gtest.h>

#include "images.h"

namespace mirevo::blobserve {
namespace {

using testing::memSource;
using testing::tiff;

// The span borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ExifOrientation, Cases) {
  // Base for the damaged inputs below. The byte order mark is at 0, the 42 at 2, the directory
  // offset at 4, the entry count at 8 and the entries from 10. Its value is 6, so a damaged copy
  // that is read anyway gives 6 and not the expected 1.
  const std::string le6 = tiff(true, {{0x0100, 4, 1, 640}, {0x0112, 3, 1, 6}});
  struct {
    const char* name;
    std::string data;
    int want;
  } cases[] = {
      {"little-endian, after another entry", le6, 6},
      {"big-endian", tiff(false, {{0x0112, 3, 1, 8}}), 8},
      {"first matching entry decides", tiff(true, {{0x0112, 3, 1, 3}, {0x0112, 3, 1, 5}}), 3},
      {"type LONG is ignored", tiff(true, {{0x0112, 4, 1, 6}}), 1},
      {"count 0 is passed over", tiff(true, {{0x0112, 3, 0, 6}, {0x0112, 3, 1, 2}}), 2},
      {"value 0", tiff(true, {{0x0112, 3, 1, 0}}), 1},
      {"value 9", tiff(true, {{0x0112, 3, 1, 9}}), 1},
      {"no orientation entry", tiff(true, {{0x0100, 4, 1, 640}}), 1},
      {"fewer than 8 bytes", le6.substr(0, 7), 1},
      {"unknown byte order", "IM" + le6.substr(2), 1},
      {"not 42",
       [&] {
         std::string s = le6;
         s[2] = 43;
         return s;
       }(),
       1},
      {"directory offset beyond the data",
       [&] {
         std::string s = le6;
         s[4] = static_cast<char>(s.size() + 1);
         return s;
       }(),
       1},
      {"directory offset leaves one byte",
       [&] {
         std::string s = le6;
         // The offset itself is inside the data, but the entry count there needs two bytes.
         s[4] = static_cast<char>(s.size() - 1);
         return s;
       }(),
       1},
      {"directory offset near 2^32",
       [&] {
         std::string s = le6;
         // In 32-bit arithmetic 0xFFFFFFFF + 2 wraps to 1, which would pass a plain bounds check.
         s[4] = s[5] = s[6] = s[7] = '\xFF';
         return s;
       }(),
       1},
      // Two entries need 24 bytes after the count; cut the last of them.
      {"entries cut short", le6.substr(0, 8 + 2 + 23), 1},
      {"entry count larger than the data",
       [&] {
         std::string s = le6;
         // A count of 65535 claims 786420 bytes of entries. The answer must be 1 although the
         // orientation entry is intact.
         s[8] = '\xFF';
         s[9] = '\xFF';
         return s;
       }(),
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(exifOrientation(bytes(c.data)), c.want) << c.name;
}

std::string segment(std::uint8_t marker, const std::string& data) {
  // The length field counts its own two bytes but not the marker: 60000 bytes of data give 60002,
  // stored high byte first as EA 62, and a segment of 60004 bytes.
  std::size_t len = data.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8),
                     static_cast<char>(len & 0xFF)} +
         data;
}

std::string exifApp1(int o) {
  // The explicit 6 keeps the two zero bytes, where a plain C string would end after "Exif".
  return segment(0xE1, std::string("Exif\0\0", 6) +
                           tiff(false, {{0x0112, 3, 1, static_cast<std::uint32_t>(o)}}));
}

TEST(JpegOrientation, Scan) {
  const std::string soi = "\xFF\xD8";
  struct {
    const char* name;
    std::string data;
    int want;
  } cases[] = {
      {"EXIF after APP0", soi + segment(0xE0, "JFIF") + exifApp1(6), 6},
      {"Exif without its zero bytes is skipped", soi + segment(0xE1, "Exif") + exifApp1(5), 5},
      {"XMP APP1 is skipped", soi + segment(0xE1, "http://ns.adobe.com/xap/1.0/") + exifApp1(7), 7},
      {"the first EXIF decides, even when it says nothing",
       soi + segment(0xE1, std::string("Exif\0\0II", 8)) + exifApp1(6), 1},
      {"fill bytes and bytes outside segments", soi + "\x12\xFF\xFF" + exifApp1(3).substr(1), 3},
      {"markers without a segment", soi + "\xFF\x01\xFF\xD0" + exifApp1(4), 4},
      {"start of scan ends the search", soi + segment(0xDA, "x") + exifApp1(6), 1},
      {"end of image ends the search", soi + "\xFF\xD9" + exifApp1(6), 1},
      {"segment length below 2", soi + std::string("\xFF\xE1\x00\x01", 4) + exifApp1(6), 1},
      {"segment longer than the file", soi + exifApp1(6).substr(0, 20), 1},
      {"not a JPEG", "\xFF\xD9" + exifApp1(6), 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    memSource src(c.data);
    EXPECT_EQ(jpegOrientation(src), c.want) << c.name;
  }
}

TEST(JpegOrientation, ReadsNoFurtherThanOneMiB) {
  // Comment segments fill the first MiB; the EXIF segment starts just past it.
  std::string data = "\xFF\xD8";
  while (data.size() < (1 << 20)) data += segment(0xFE, std::string(60000, 'c'));
  memSource src(data + exifApp1(6));
  EXPECT_EQ(jpegOrientation(src), 1);
  // The result alone would not show how far the scan had read.
  EXPECT_LE(src.furthest, 1 << 20);

  // The same segment ending just inside the first MiB is read.
  std::string near = "\xFF\xD8";
  const std::string exif = exifApp1(6);
  while (near.size() + 60004 + exif.size() <= (1 << 20))
    near += segment(0xFE, std::string(60000, 'c'));
  // The 4 is the marker and length field. After 17 full segments near holds 1020070 bytes, so the
  // subtraction cannot wrap, and the loop's end condition keeps the filler under 60000 bytes.
  near += segment(0xFE, std::string((1 << 20) - near.size() - exif.size() - 4, 'c'));
  ASSERT_EQ(near.size() + exif.size(), std::size_t{1} << 20);
  memSource inside(near + exif);
  EXPECT_EQ(jpegOrientation(inside), 6);
}

TEST(ApplyOrientation, EachValue) {
  // A 3x2 image with one-channel pixels a b c / d e f, and each orientation's upright result
  // worked out by hand from the value's meaning.
  pixelImage img{3, 2, 1, {'a', 'b', 'c', 'd', 'e', 'f'}};
  struct {
    int o;
    int w, h;
    std::string pix;
  } cases[] = {
      {0, 3, 2, "abcdef"}, {1, 3, 2, "abcdef"},
      {9, 3, 2, "abcdef"}, {2, 3, 2, "cbafed"},  // mirrored left-right
      {3, 3, 2, "fedcba"},                       // 180 degrees
      {4, 3, 2, "defabc"},                       // mirrored top-bottom
      {5, 2, 3, "adbecf"},                       // transposed
      {6, 2, 3, "daebfc"},                       // quarter turn clockwise
      {7, 2, 3, "fcebda"},                       // transverse
      {8, 2, 3, "cfbead"},                       // quarter turn counter-clockwise
  };
  for (const auto& c : cases) {
    pixelImage out = applyOrientation(img, c.o);
    EXPECT_EQ(out.width, c.w) << c.o;
    EXPECT_EQ(out.height, c.h) << c.o;
    EXPECT_EQ(std::string(out.pix.begin(), out.pix.end()), c.pix) << c.o;
  }
  // All channels move together.
  pixelImage rgba{1, 2, 4, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The lower pixel, 5 to 8, lands on the left with its channels still in order.
  pixelImage turned = applyOrientation(rgba, 6);
  EXPECT_EQ(turned.pix, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace mirevo::blobserve
