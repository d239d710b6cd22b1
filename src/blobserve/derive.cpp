/*
 * Turns an image file into either a verdict that it already fits the bound or an upright, scaled
 * JPEG. The first bytes pick the decoder, the header gives the dimensions, and the limits are
 * checked before any scale call runs. Scaling works in stored orientation; the turn is applied to
 * the small canvas just before encoding. Refusals along the way all collapse into the same default
 * result, so the caller learns that there is no rendition but not why.
 */
#include "blobserve/derive.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "blobserve/codec.h"

namespace mirevo::blobserve {

// Each length test guards the reads behind it, so a head of any size, even empty, may be passed.
std::optional<imageFormat> sniffFormat(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) return imageFormat::jpeg;
  if (head.size() >= 8 && std::equal(kPng, kPng + 8, head.begin())) return imageFormat::png;
  if (head.size() >= 12) {
    std::string_view box(reinterpret_cast<const char*>(head.data()) + 4, 4);
    std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
    if (box == "ftyp" && (brand == "heic" || brand == "heix" || brand == "hevc" ||
                          brand == "hevx" || brand == "msf1")) {
      return imageFormat::heic;
    }
  }
  return std::nullopt;
}

namespace {

deriveResult failed() { return {}; }

// Releases a HEIC permit on every way out.
class permit {
 public:
  // Takes no permit itself: construct it only after Acquire has succeeded, or Release would hand
  // back a permit nobody took.
  explicit permit(base::Semaphore& s) : s_(s) {}
  ~permit() { s_.Release(); }
  permit(const permit&) = delete;
  permit& operator=(const permit&) = delete;

 private:
  base::Semaphore& s_;
};

deriveResult deriveUnguarded(const base::Context& ctx, byteSource& file, std::int64_t size,
                             int bound, const deriveEnv& env) {
  if (size > env.max_decode_bytes || bound < 1) return failed();

  std::uint8_t head[12];
  auto n = ReadFull(file, 0, head);
  if (!n) return failed();
  // Only the bytes actually read are passed on, since the rest of the array is uninitialised for a
  // file under 12 bytes.
  auto format = sniffFormat(std::span(head, *n));
  if (!format) return failed();

  // Opened once for the size and kept, because the same object does the scaling further down.
  std::unique_ptr<heicFile> heic;
  base::Result<imageSize> dims = imageSize{};
  switch (*format) {
    case imageFormat::jpeg:
      dims = probeJpeg(file);
      break;
    case imageFormat::png:
      dims = probePng(file);
      break;
    case imageFormat::heic: {
      auto f = heicFile::Open(file, size);
      if (!f) return failed();
      heic = std::move(*f);
      dims = heic->Size();
      break;
    }
  }
  if (!dims) return failed();
  const std::int64_t w = dims->width, h = dims->height;
  std::int64_t limit = env.max_decode_pixels;
  if (*format == imageFormat::heic) limit = std::min(limit, env.max_heic_decode_pixels);
  // Tests w * h > limit by division; h < 1 is ruled out first, so it cannot divide by zero. With a
  // limit of 80,000,000 and h = 6000 the quotient is 13333: that width passes, 13334 fails.
  if (w < 1 || h < 1 || w > limit / h) return failed();

  const int o = *format == imageFormat::jpeg ? jpegOrientation(file) : 1;
  const bool turned = o >= 5 && o <= 8;
  const std::int64_t dw = turned ? h : w, dh = turned ? w : h;
  if (bound >= std::max(dw, dh)) return {{}, {}, deriveFits};

  std::optional<permit> heic_permit;
  if (*format == imageFormat::heic) {
    if (!env.heic_slots->Acquire(ctx)) return failed();
    heic_permit.emplace(*env.heic_slots);
  }

  // Target displayed size, then the canvas in stored orientation.
  std::int64_t tw, th;
  // The longer edge becomes the bound, the other is rounded and kept at 1 or more. A stored
  // 4000x3000 image with orientation 6 displays as 3000x4000; bound 256 gives tw = 192, th = 256,
  // swapped back to a 256x192 canvas.
  if (dh <= dw) {
    tw = bound;
    th = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(static_cast<double>(dh) * bound / dw + 0.5));
  } else {
    th = bound;
    tw = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(static_cast<double>(dw) * bound / dh + 0.5));
  }
  const int cw = static_cast<int>(turned ? th : tw), ch = static_cast<int>(turned ? tw : th);

  base::Result<pixelImage> canvas = pixelImage{};
  switch (*format) {
    case imageFormat::jpeg:
      canvas = scaleJpeg(ctx, file, cw, ch, env.dct_scaling);
      break;
    case imageFormat::png:
      canvas = scalePng(ctx, file, cw, ch);
      break;
    case imageFormat::heic:
      canvas = heic->Scale(cw, ch);
      break;
  }
  if (!canvas) return failed();
  auto jpeg = encodeJpeg(applyOrientation(std::move(*canvas), o), env.jpeg_quality);
  if (!jpeg) return failed();
  return {std::move(*jpeg), "image/jpeg", deriveEncoded};
}

}  // namespace

// An exception unwinds through deriveUnguarded before it is caught here, so a HEIC permit held at
// that moment is still released.
deriveResult derive(const base::Context& ctx, byteSource& file, std::int64_t size, int bound,
                    const deriveEnv& env) {
  // Decoder errors come back as values; what is left to catch is an exception thrown inside
  // (an allocation that failed), which must not take the server down.
  try {
    return deriveUnguarded(ctx, file, size, bound, env);
  } catch (const std::exception& e) {
    base::AreaLog(env.log, "blobserve")(fmt::format("decoder panic: {}", e.what()));
  } catch (...) {
    base::AreaLog(env.log, "blobserve")("decoder panic: unknown exception");
  }
  return failed();
}

}  // namespace mirevo::blobserve
