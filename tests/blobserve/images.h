#pragma once

// Test images built in memory with the libraries' own writers, and a byte source over them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blobserve/orientation.h"
#include "blobserve/source.h"

namespace mirevo::blobserve::testing {

// A byte source over a string, counting the bytes read (to show that a step reads no further).
class memSource final : public byteSource {
 public:
  explicit memSource(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::size_t> ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) override;
  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t furthest = 0;  // one past the last byte read

 private:
  std::string bytes_;
};

// An image whose pixel (x, y) is fn(x, y) (channels taken from the returned RGBA).
struct rgba {
  std::uint8_t r, g, b, a;
};
pixelImage makeImage(int w, int h, int channels, const std::function<rgba(int, int)>& fn);

// Quadrants in four colours: top-left red, top-right green, bottom-left blue, bottom-right
// white, so that any turn or mirror is visible.
pixelImage quadrants(int w, int h);

// A smooth, textured picture, closer to a photograph than flat colour.
pixelImage photoLike(int w, int h);

struct jpegExtra {
  int orientation = 0;                  // 0: no EXIF segment
  std::size_t padding_before_exif = 0;  // bytes of COM segments written before the EXIF
  bool cmyk = false;  // write 4-channel CMYK (all bytes 255, Adobe convention: white)
};
std::string writeJpeg(const pixelImage& rgb, const jpegExtra& extra = {}, int quality = 90);
std::string writePng(const pixelImage& img, bool interlaced = false);
// HEIC through libheif's encoder; empty when the installed libheif has none.
std::string writeHeic(const pixelImage& rgb);

// A TIFF block (little or big endian) with one directory holding the given 12-byte entries.
struct tiffEntry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::uint32_t value;  // written as a SHORT in the first two value bytes when type is 3
};
std::string tiff(bool little, const std::vector<tiffEntry>& entries);

// Decodes a JPEG to RGB (3 channels) with libjpeg, for checking results.
pixelImage readJpeg(const std::string& jpeg);

}  // namespace mirevo::blobserve::testing
