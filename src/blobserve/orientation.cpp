/*
 * Finds the EXIF orientation of a JPEG and rearranges pixels to match it. jpegOrientation walks
 * the marker segments through a bounded reader and passes the first Exif block to exifOrientation,
 * which searches its first directory. Missing or malformed data gives 1, meaning the image is left
 * as stored. applyOrientation touches no file and can run later, on an already scaled image.
 */
#include "blobserve/orientation.h"

#include <array>
#include <optional>
#include <utility>

namespace mirevo::blobserve {

namespace {

constexpr std::int64_t kScanLimit = 1 << 20;
constexpr std::size_t kScanBuffer = 4096;

// Byte-at-a-time reading through a 4 KiB buffer, ending at the scan limit or the first error.
class limitedReader {
 public:
  explicit limitedReader(byteSource& src) : src_(src) {}

  std::optional<std::uint8_t> Byte() {
    if (at_ == len_ && !refill()) return std::nullopt;
    return buf_[at_++];
  }

  // Reads `n` bytes into `out` (appending); false on a short read.
  bool Bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    while (n > 0) {
      if (at_ == len_ && !refill()) return false;
      std::size_t take = std::min(n, len_ - at_);
      out.insert(out.end(), buf_.begin() + at_, buf_.begin() + at_ + take);
      at_ += take;
      n -= take;
    }
    return true;
  }

 private:
  // Call only when the buffer is used up, since it overwrites it. Short reads are fine: the
  // position advances by what arrived, and the request shrinks near the limit so that no byte
  // beyond it is read.
  bool refill() {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kScanBuffer), kScanLimit - pos_));
    if (want == 0) return false;
    auto n = src_.ReadAt(pos_, std::span(buf_.data(), want));
    if (!n || *n == 0) return false;
    pos_ += static_cast<std::int64_t>(*n);
    at_ = 0;
    len_ = *n;
    return true;
  }

  byteSource& src_;
  std::array<std::uint8_t, kScanBuffer> buf_{};
  std::int64_t pos_ = 0;  // file offset of the next refill
  std::size_t at_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

int jpegOrientation(byteSource& src) {
  limitedReader r(src);
  auto b0 = r.Byte();
  auto b1 = r.Byte();
  if (!b0 || !b1 || *b0 != 0xFF || *b1 != 0xD8) return 1;
  std::vector<std::uint8_t> seg;
  for (;;) {
    std::optional<std::uint8_t> b;
    // Skips stray bytes up to the next 0xFF; the loop after it skips repeated 0xFF fill bytes
    // before the marker code.
    do {
      b = r.Byte();
      if (!b) return 1;
    } while (*b != 0xFF);
    std::optional<std::uint8_t> marker;
    do {
      marker = r.Byte();
      if (!marker) return 1;
    } while (*marker == 0xFF);
    std::uint8_t m = *marker;
    // These codes stand alone with no length field; reading one would misplace every later
    // segment.
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    // End of image or start of scan: the search stops before the compressed data.
    if (m == 0xD9 || m == 0xDA) return 1;
    auto hi = r.Byte();
    auto lo = r.Byte();
    if (!hi || !lo) return 1;
    // The length counts its own two bytes: 0x00 0x10 means 16, so 14 bytes of payload follow.
    int len = (*hi << 8) | *lo;
    if (len < 2) return 1;
    seg.clear();
    if (!r.Bytes(static_cast<std::size_t>(len - 2), seg)) return 1;
    static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    // APP1 segments also carry other data such as XMP, so the prefix decides; others are passed
    // over.
    if (m == 0xE1 && seg.size() >= 6 && std::equal(kExif, kExif + 6, seg.begin())) {
      return exifOrientation(std::span<const std::uint8_t>(seg).subspan(6));
    }
  }
}

int exifOrientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return 1;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') {
    le = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    le = false;
  } else {
    return 1;
  }
  // Neither reader checks bounds; the size tests around their calls must come first.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return le ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  std::uint64_t ifd = u32(4);
  // The first test keeps the subtraction in the second from wrapping.
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  std::uint64_t count = u16(ifd);
  // Entries take 12 bytes each. With 100 bytes and the directory at 8, 90 / 12 allows at most 7.
  if ((t.size() - ifd - 2) / 12 < count) return 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t e = ifd + 2 + 12 * i;
    // Tag 0x0112 stored as a 16-bit value, which sits in the entry itself at offset 8. The first
    // match decides, even when its value is out of range.
    if (u16(e) == 0x0112 && u16(e + 2) == 3 && u32(e + 4) != 0) {
      std::uint32_t v = u16(e + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

pixelImage applyOrientation(pixelImage img, int o) {
  if (o < 2 || o > 8) return img;
  const int w = img.width, h = img.height, c = img.channels;
  const bool turns = o >= 5;
  pixelImage out{turns ? h : w, turns ? w : h, c, {}};
  out.pix.resize(img.pix.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = 0, sy = 0;
      // Maps each output pixel back to its source. For orientation 6 and a 4x3 image the output is
      // 3x4, and its (0, 0) comes from (0, 2): the bottom-left corner moves to the top left, a
      // clockwise quarter turn.
      switch (o) {
        case 2:
          sx = w - 1 - x, sy = y;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sx = x, sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
      }
      const std::uint8_t* from = &img.pix[(static_cast<std::size_t>(sy) * w + sx) * c];
      std::copy(from, from + c, &out.pix[(static_cast<std::size_t>(y) * out.width + x) * c]);
    }
  }
  return out;
}

}  // namespace mirevo::blobserve
