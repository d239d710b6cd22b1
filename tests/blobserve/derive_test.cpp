/*
 * Feeds in-memory JPEG, PNG and HEIC files to derive() and checks the state it returns, the size
 * and pixels of the rendition, and how it treats limits, cancellation, permits and exceptions. The
 * helpers at the top patch or truncate files so that a header disagrees with its data, and at()
 * and expectNear() probe single pixels of a decoded result. A table drives the input variants,
 * while behaviour that needs several calls on one environment, or a closer look at the output
 * bytes, has a test of its own. The last tests drive the resampler directly: source rows are
 * pushed from top to bottom, then the finished image is taken.
 */
#include "blobserve/derive.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "blobserve/resample.h"
#include "images.h"

namespace mirevo::blobserve {
namespace {

using testing::jpegExtra;
using testing::memSource;
using testing::rgba;

// A real JPEG whose frame header claims another size.
std::string jpegClaiming(int w, int h) {
  std::string j = testing::writeJpeg(testing::quadrants(16, 16));
  // FF C0 starts the baseline frame header. Two length bytes and one precision byte follow it, so
  // the height sits at offsets 5 and 6 and the width at 7 and 8, high byte first. The scan data
  // still describes 16x16 pixels.
  auto sof = j.find("\xFF\xC0");
  j[sof + 5] = static_cast<char>(h >> 8), j[sof + 6] = static_cast<char>(h & 0xFF);
  j[sof + 7] = static_cast<char>(w >> 8), j[sof + 8] = static_cast<char>(w & 0xFF);
  return j;
}

// The PNG signature and IHDR chunk only: enough for the header, nothing to decode.
std::string pngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  // The length is passed because the literal holds NUL bytes, at which a plain C string would end.
  // The 16 bytes are the 8-byte signature, the chunk length 13 and the chunk type.
  std::string p("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>(v >> s & 0xFF);
  }
  // Completes the 13 header bytes with bit depth 8, colour type 2 (RGB) and zeros for compression,
  // filter and interlace. The last four zeros fill the checksum field and are not computed from
  // the data.
  p += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return p;
}

// A real HEIC whose primary image claims another size (its ispe property patched).
std::string heicClaiming(int w, int h) {
  // Only the declared size changes; the coded picture stays 64x64. That lets a case declare 32x24
  // (768 pixels, under a limit of 1000) while decoding would yield 4096.
  std::string f = testing::writeHeic(testing::quadrants(64, 64));
  // Without an encoder there is nothing to patch, and find() would return npos. The empty string
  // tells the caller so.
  if (f.empty()) return f;
  // Skips the four type bytes and the four version and flags bytes, which leaves the position at
  // the big-endian width, with the height right after it.
  auto at = f.find("ispe") + 8;
  for (int v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) f[at++] = static_cast<char>(v >> s & 0xFF);
  }
  return f;
}

// Inverting all the bits guarantees that the byte differs from before, whatever its value was. The
// string is taken by value, so the caller's copy stays intact.
std::string flip(std::string s, std::size_t at) {
  s[at] = static_cast<char>(~s[at]);
  return s;
}

// Half opaque red, half fully transparent white.
pixelImage halfTransparent() {
  return testing::makeImage(400, 300, 4, [](int x, int) -> rgba {
    return x < 200 ? rgba{255, 0, 0, 255} : rgba{255, 255, 255, 0};
  });
}

// Points at the first channel of a pixel, and with x = 0 at the start of a whole row, which is how
// the resampler tests pass their rows. Coordinates are not checked, and the pointer is valid only
// as long as the image's buffer.
const std::uint8_t* at(const pixelImage& img, int x, int y) {
  return &img.pix[(static_cast<std::size_t>(y) * img.width + x) * img.channels];
}

// The tolerance of 12 levels absorbs JPEG loss and resampling, so probe points belong well inside
// a flat area and away from colour borders. Alpha is not compared, since the decoded output has
// three channels.
void expectNear(const pixelImage& img, int x, int y, rgba want) {
  const std::uint8_t* p = at(img, x, y);
  EXPECT_NEAR(p[0], want.r, 12) << "red at " << x << "," << y;
  EXPECT_NEAR(p[1], want.g, 12) << "green at " << x << "," << y;
  EXPECT_NEAR(p[2], want.b, 12) << "blue at " << x << "," << y;
}

// Gives derive() an environment with a single HEIC permit. The environment points into this same
// object, so a copy of the fixture would still use the semaphore of the original.
struct deriveEnvFixture {
  base::Semaphore heic_slots{1};
  deriveEnv env;
  deriveEnvFixture() { env.heic_slots = &heic_slots; }
};

// One row of the table. The members after the wanted state have defaults, so a row that expects no
// rendition can stop there.
struct deriveCase {
  const char* name;
  // A function rather than the bytes, so that a file is built only when its row runs and large
  // images do not pile up in memory.
  std::function<std::string()> file;
  int bound;
  deriveState want;
  int want_w = 0, want_h = 0;  // size of the rendition when encoded
  std::function<void(const pixelImage&)> check = nullptr;
  // Changes the environment of this row only, just before the call.
  std::function<void(deriveEnv&)> tweak = nullptr;
  bool heic = false;  // needs libheif's encoder
};

// Runs each row through derive() with a fresh environment. Rows that expect a rendition also have
// it decoded and measured.
TEST(Derive, Cases) {
  const std::string q400 = testing::writeJpeg(testing::quadrants(400, 300));
  // The returned lambda copies w, h and o, because they are gone by the time the row runs. The
  // rows using q400 can hold a reference, as it outlives the table.
  auto oriented = [](int w, int h, int o) {
    return
        [=] { return testing::writeJpeg(testing::quadrants(w, h), jpegExtra{.orientation = o}); };
  };
  // Wanted sizes follow from scaling the longer displayed side to the bound: 400x300 at 100 gives
  // 100x75, and orientations 5 to 8 swap the sides to 75x100. 300x200 gives 100x67, as 66.7 rounds
  // up. The limit rows sit on either side of an edge: 10000x8000 is 80,000,000 pixels and passes,
  // 10001x8000 is 80,008,000 and fails although its bound of 20000 would let it fit. For HEIC,
  // 49,000,000 pixels pass and 52,000,000 fail.
  const deriveCase cases[] = {
      {"orientation 1", oriented(400, 300, 1), 100, deriveEncoded, 100, 75},
      {"orientation 2", oriented(400, 300, 2), 100, deriveEncoded, 100, 75},
      {"orientation 3", oriented(400, 300, 3), 100, deriveEncoded, 100, 75},
      {"orientation 4", oriented(400, 300, 4), 100, deriveEncoded, 100, 75},
      {"orientation 5", oriented(400, 300, 5), 100, deriveEncoded, 75, 100},
      {"orientation 6", oriented(400, 300, 6), 100, deriveEncoded, 75, 100},
      {"orientation 7", oriented(400, 300, 7), 100, deriveEncoded, 75, 100},
      {"orientation 8", oriented(400, 300, 8), 100, deriveEncoded, 75, 100},
      {"4000x3000 orientation 6 is 600x800", oriented(4000, 3000, 6), 800, deriveEncoded, 600, 800},
      {"3000x4000 orientation 8 is 800x600", oriented(3000, 4000, 8), 800, deriveEncoded, 800, 600},
      {"800x600 within bound 800 fits",
       [] { return testing::writeJpeg(testing::quadrants(800, 600)); }, 800, deriveFits},
      {"600x900 orientation 6 fits a bound of 900 (displayed 900x600)", oriented(600, 900, 6), 900,
       deriveFits},
      {"10000x8000 passes the pixel limit (and fits 10000)",
       [] { return pngHeaderOnly(10000, 8000); }, 10000, deriveFits},
      {"10001x8000 is over the pixel limit", [] { return pngHeaderOnly(10001, 8000); }, 20000,
       deriveFailed},
      {"JPEG header claiming 65535x65535", [] { return jpegClaiming(65535, 65535); }, 800,
       deriveFailed},
      {"PNG header of 0x0", [] { return pngHeaderOnly(0, 0); }, 800, deriveFailed},
      {"1x5000 becomes 1x800", [] { return testing::writePng(testing::quadrants(1, 5000)); }, 800,
       deriveEncoded, 1, 800},
      {"transparent PNG areas come out black", [] { return testing::writePng(halfTransparent()); },
       100, deriveEncoded, 100, 75,
       [](const pixelImage& img) {
         // Column 20 of 100 comes from around source column 80, in the opaque half. Column 80
         // comes from around 320, where the stored colour is white, so black shows that the hidden
         // colour did not leak through.
         expectNear(img, 20, 37, {255, 0, 0, 255});
         expectNear(img, 80, 37, {0, 0, 0, 255});
       }},
      {"interlaced PNG", [] { return testing::writePng(testing::quadrants(300, 200), true); }, 100,
       deriveEncoded, 100, 67,
       [](const pixelImage& img) {
         // This point lies in the bottom-right quadrant, which is white only if the interlace
         // passes were put together properly.
         expectNear(img, 80, 60, {255, 255, 255, 255});
       }},
      {"EXIF after the first MiB is not read: orientation 1",
       [] {
         // The padding alone fills the first MiB, so the EXIF segment starts beyond it. Had
         // orientation 6 been honoured, the result would measure 75x100.
         return testing::writeJpeg(testing::quadrants(400, 300),
                                   jpegExtra{.orientation = 6, .padding_before_exif = 1 << 20});
       },
       100, deriveEncoded, 100, 75},
      {"CMYK JPEG (Adobe, inverted) decodes as RGB",
       [] { return testing::writeJpeg(testing::quadrants(400, 300), jpegExtra{.cmyk = true}); },
       100, deriveEncoded, 100, 75,
       [](const pixelImage& img) {
         // The writer stores 255 in all four channels, which means no ink under the Adobe
         // convention. Reading the values without the inversion would give black.
         expectNear(img, 50, 37, {255, 255, 255, 255});
       }},
      {"over MaxDecodeBytes", [&] { return q400; }, 100, deriveFailed, 0, 0, nullptr,
       [&](deriveEnv& env) { env.max_decode_bytes = static_cast<std::int64_t>(q400.size()) - 1; }},
      {"at MaxDecodeBytes", [&] { return q400; }, 100, deriveEncoded, 100, 75, nullptr,
       [&](deriveEnv& env) { env.max_decode_bytes = static_cast<std::int64_t>(q400.size()); }},
      {"empty file", [] { return std::string(); }, 100, deriveFailed},
      {"GIF is not decodable", [] { return std::string("GIF89a\x01\0\x01\0\0\0\0;", 14); }, 100,
       deriveFailed},
      {"FF D8 then noise", [] { return std::string("\xFF\xD8") + std::string(5000, '\x5A'); }, 100,
       deriveFailed},
      {"JPEG cut in the middle of its data", [&] { return q400.substr(0, q400.size() / 2); }, 100,
       deriveFailed},
      {"JPEG cut inside its header", [&] { return q400.substr(0, 300); }, 100, deriveFailed},
      {"JPEG with a bogus frame header length",
       [&] {
         std::string j = q400;
         auto sof = j.find("\xFF\xC0");
         // Sets the frame header length to 3, too short even for the precision and size fields
         // that must follow.
         j[sof + 2] = 0, j[sof + 3] = 3;
         return j;
       },
       100, deriveFailed},
      {"PNG cut in the middle of its data",
       [] {
         // The textured picture compresses poorly, so the image data makes up nearly the whole
         // file and the cut at half lands inside it.
         std::string p = testing::writePng(testing::photoLike(300, 200));
         return p.substr(0, p.size() / 2);
       },
       100, deriveFailed},
      {"PNG with a damaged image data chunk",
       [] {
         std::string p = testing::writePng(testing::photoLike(300, 200));
         // The position is counted from the chunk type, so the damaged byte is at index 36 of the
         // compressed data, past the start of the stream.
         return flip(p, p.find("IDAT") + 40);
       },
       100, deriveFailed},
      {"HEIC 320x240", [] { return testing::writeHeic(testing::quadrants(320, 240)); }, 100,
       deriveEncoded, 100, 75,
       [](const pixelImage& img) {
         expectNear(img, 10, 10, {255, 0, 0, 255});
         expectNear(img, 90, 65, {255, 255, 255, 255});
       },
       nullptr, true},
      {"HEIC 8000x6500 is over the HEIC limit", [] { return heicClaiming(8000, 6500); }, 8000,
       deriveFailed, 0, 0, nullptr, nullptr, true},
      {"HEIC 7000x7000 is within the HEIC limit (and fits 7000)",
       [] { return heicClaiming(7000, 7000); }, 7000, deriveFits, 0, 0, nullptr, nullptr, true},
      // The file is 64x64: a smaller declared size must not let it past the limits.
      {"HEIC declaring 32x24 while it holds 64x64", [] { return heicClaiming(32, 24); }, 16,
       deriveFailed, 0, 0, nullptr, [](deriveEnv& env) { env.max_heic_decode_pixels = 1000; },
       true},
      {"HEIC declaring 64x16 while it holds 64x64", [] { return heicClaiming(64, 16); }, 16,
       deriveFailed, 0, 0, nullptr, [](deriveEnv& env) { env.max_heic_decode_pixels = 1100; },
       true},
      {"HEIC cut in the middle",
       [] {
         std::string f = testing::writeHeic(testing::quadrants(320, 240));
         return f.substr(0, f.size() / 2);
       },
       100, deriveFailed, 0, 0, nullptr, nullptr, true},
  };
  // Encodes a tiny image once to learn whether HEIC files can be made at all, before any row
  // depends on it.
  const bool have_heic = !testing::writeHeic(testing::quadrants(16, 16)).empty();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing encoder counts as a failure rather than a silent skip, but the remaining rows
    // still run.
    if (c.heic && !have_heic) {
      ADD_FAILURE() << "no HEIC encoder in the installed libheif";
      continue;
    }
    deriveEnvFixture f;
    if (c.tweak) c.tweak(f.env);
    memSource src(c.file());
    deriveResult r = derive(base::Context::Background(), src, src.Size(), c.bound, f.env);
    // A mismatch ends the whole test here. The checks below need the right state: readJpeg() uses
    // libjpeg's default error handler, which exits the process on data that is not a JPEG.
    ASSERT_EQ(r.state, c.want);
    // Both other outcomes, fitting and failing, must leave the payload and the content type empty.
    if (c.want != deriveEncoded) {
      EXPECT_TRUE(r.payload.empty());
      EXPECT_EQ(r.contentType, "");
      continue;
    }
    EXPECT_EQ(r.contentType, "image/jpeg");
    pixelImage out = testing::readJpeg(r.payload);
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    if (c.check) c.check(out);
  }
}

// Marker bytes of the segments before the first scan.
std::vector<int> markersBeforeScan(const std::string& jpeg) {
  // Walks from segment to segment, starting at 2 to skip the start-of-image marker. The walk ends
  // at the scan marker DA, since the compressed data after it carries no length to step over.
  std::vector<int> markers;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[i]) == 0xFF) {
    int m = static_cast<std::uint8_t>(jpeg[i + 1]);
    markers.push_back(m);
    if (m == 0xDA) break;
    // The stored length counts its own two bytes but not the marker, hence the extra 2. A length
    // of 00 10 moves on by 18 bytes.
    i += 2 + (static_cast<std::uint8_t>(jpeg[i + 2]) << 8 | static_cast<std::uint8_t>(jpeg[i + 3]));
  }
  return markers;
}

TEST(Derive, OrientationSixTurnsPixelsUprightAndDropsMetadata) {
  // Stored top-left red, top-right green, bottom-left blue, bottom-right white. Turned a
  // quarter clockwise for display: top-left blue, top-right red, bottom-right green,
  // bottom-left white.
  memSource src(testing::writeJpeg(testing::quadrants(400, 300), jpegExtra{.orientation = 6}));
  deriveEnvFixture f;
  deriveResult r = derive(base::Context::Background(), src, src.Size(), 100, f.env);
  ASSERT_EQ(r.state, deriveEncoded);
  pixelImage out = testing::readJpeg(r.payload);
  ASSERT_EQ(out.width, 75);
  ASSERT_EQ(out.height, 100);
  expectNear(out, 10, 10, {0, 0, 255, 255});
  expectNear(out, 65, 10, {255, 0, 0, 255});
  expectNear(out, 65, 90, {0, 255, 0, 255});
  expectNear(out, 10, 90, {255, 255, 255, 255});

  // Baseline, 4:2:0, no APPn or comment segment.
  std::vector<int> markers = markersBeforeScan(r.payload);
  ASSERT_FALSE(markers.empty());
  // Proves that the walk reached the scan, so no earlier segment escaped the loop below.
  EXPECT_EQ(markers.back(), 0xDA);
  for (int m : markers) {
    EXPECT_FALSE(m >= 0xE0 && m <= 0xEF) << "APP" << (m - 0xE0) << " segment in the output";
    EXPECT_NE(m, 0xFE) << "comment segment in the output";
    EXPECT_NE(m, 0xC2) << "progressive frame";
  }
  auto sof = r.payload.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Ten bytes of marker, length, precision, height, width and component count come first, then the
  // id of the first component and its sampling factors. 0x22 means two horizontally and two
  // vertically.
  EXPECT_EQ(static_cast<std::uint8_t>(r.payload[sof + 11]), 0x22) << "luma not sampled 2x2";
  EXPECT_EQ(r.payload.find("Exif"), std::string::npos);
}

// Peak signal-to-noise ratio in decibels over all channels. Both images must have the same size,
// because b is indexed by the length of a. Identical images return 99 instead of dividing by zero.
double psnr(const pixelImage& a, const pixelImage& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.pix.size(); ++i) {
    double d = static_cast<double>(a.pix[i]) - b.pix[i];
    se += d * d;
  }
  double mse = se / static_cast<double>(a.pix.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Derive, ReducedDctScaleStaysCloseToFullDecode) {
  memSource src(testing::writeJpeg(testing::photoLike(4000, 3000), {}, 92));
  deriveEnvFixture f;
  deriveResult scaled = derive(base::Context::Background(), src, src.Size(), 800, f.env);
  // Only this setting differs between the two calls, so any difference between the renditions
  // comes from the reduced-scale decode.
  f.env.dct_scaling = dctScaling::off;
  deriveResult full = derive(base::Context::Background(), src, src.Size(), 800, f.env);
  ASSERT_EQ(scaled.state, deriveEncoded);
  ASSERT_EQ(full.state, deriveEncoded);
  pixelImage a = testing::readJpeg(scaled.payload), b = testing::readJpeg(full.payload);
  ASSERT_EQ(a.width, 800);
  ASSERT_EQ(a.height, 600);
  ASSERT_EQ(b.width, 800);
  ASSERT_EQ(b.height, 600);
  // 40 dB corresponds to a mean squared error of about 6.5, or roughly 2.5 levels out of 255 per
  // sample.
  EXPECT_GT(psnr(a, b), 40.0);
}

TEST(Derive, HeicWaitsForItsPermitOnlyWhileTheRequestLives) {
  std::string heic = testing::writeHeic(testing::quadrants(320, 240));
  ASSERT_FALSE(heic.empty()) << "no HEIC encoder in the installed libheif";
  deriveEnvFixture f;
  memSource src(heic);
  ASSERT_TRUE(f.heic_slots.TryAcquire());  // another HEIC decode holds the only permit
  // With the permit taken and the context already cancelled, a wait that ignored the context would
  // hang the test instead of failing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(derive(ctx, src, src.Size(), 100, f.env).state, deriveFailed);
  // Fitting needs no permit.
  EXPECT_EQ(derive(ctx, src, src.Size(), 320, f.env).state, deriveFits);
  f.heic_slots.Release();

  EXPECT_EQ(derive(base::Context::Background(), src, src.Size(), 100, f.env).state, deriveEncoded);
  // Given back after a decode, and after a failed one.
  EXPECT_TRUE(f.heic_slots.TryAcquire());
  // Returned at once, because the next call needs the permit to get as far as decoding.
  f.heic_slots.Release();
  memSource cut(heic.substr(0, heic.size() - 200));
  EXPECT_EQ(derive(base::Context::Background(), cut, cut.Size(), 100, f.env).state, deriveFailed);
  EXPECT_TRUE(f.heic_slots.TryAcquire());
}

// At bound 100 pixels must be decoded, so the cancelled context makes it fail. At bound 400 the
// header alone settles the answer, and cancellation does not matter.
TEST(Derive, CancelledRequestStopsAJpegDecode) {
  memSource src(testing::writeJpeg(testing::photoLike(400, 300)));
  deriveEnvFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(derive(ctx, src, src.Size(), 100, f.env).state, deriveFailed);
  EXPECT_EQ(derive(ctx, src, src.Size(), 400, f.env).state, deriveFits);
}

// A source whose reads throw, standing in for a decoder step that fails with an exception.
class throwingSource final : public byteSource {
 public:
  base::Result<std::size_t> ReadAt(std::int64_t, std::span<std::uint8_t>) override {
    throw std::bad_alloc();
  }
};

TEST(Derive, ExceptionInsideDerivationIsContainedAndLogged) {
  deriveEnvFixture f;
  base::CaptureSink log;
  f.env.log = &log;
  throwingSource src;
  // The source has no size of its own, so 1000 is a made-up length that merely has to be positive
  // for a read to be attempted.
  EXPECT_EQ(derive(base::Context::Background(), src, 1000, 100, f.env).state, deriveFailed);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"blobserve: decoder panic: std::bad_alloc"});
}

TEST(Resample, ShrinkingAveragesEverySourcePixel) {
  // One white column in three, shrunk 8:1. A kernel not widened by the shrink factor samples
  // only a few columns and swings with the pattern; one widened by it averages them to 85.
  pixelImage stripes = testing::makeImage(800, 4, 3, [](int x, int) -> rgba {
    // The period of 3 does not divide the shrink factor 8, so neighbouring output columns meet the
    // pattern at different phases: source columns 0, 8 and 16 leave remainders 0, 2 and 1. Uneven
    // weighting would therefore show up as ripple.
    std::uint8_t v = x % 3 == 0 ? 255 : 0;
    return {v, v, v, 255};
  });
  rowScaler s(800, 4, 100, 4);
  for (int y = 0; y < 4; ++y) s.Push(at(stripes, 0, y));
  pixelImage out = s.Take();
  // Away from the edges, where the cut-off kernel is renormalised over fewer columns.
  for (int x = 3; x < 97; ++x) EXPECT_NEAR(at(out, x, 1)[0], 85, 6) << "column " << x;
}

TEST(Resample, FlatImageStaysFlatUpToTheEdges) {
  // Weights are normalised, also where the kernel is cut off by an edge.
  for (auto [sw, sh, dw, dh] :
       {std::array{37, 23, 5, 9}, std::array{5, 5, 17, 3}, std::array{1, 5000, 1, 800}}) {
    // The three sizes cover shrinking both ways, enlarging the width while shrinking the height,
    // and a single column where any horizontal kernel hangs over both edges.
    pixelImage flat = testing::makeImage(sw, sh, 3, [](int, int) {
      return rgba{200, 10, 90, 255};
    });
    rowScaler s(sw, sh, dw, dh);
    for (int y = 0; y < sh; ++y) s.Push(at(flat, 0, y));
    pixelImage out = s.Take();
    ASSERT_EQ(out.pix.size(), static_cast<std::size_t>(dw) * dh * 3);
    for (int y = 0; y < dh; ++y) {
      for (int x = 0; x < dw; ++x) {
        // Compared exactly, because weights that sum to slightly more or less than one would shift
        // a flat colour.
        ASSERT_EQ(at(out, x, y)[0], 200);
        ASSERT_EQ(at(out, x, y)[1], 10);
        ASSERT_EQ(at(out, x, y)[2], 90);
      }
    }
  }
}

// Checks the centre, a zero crossing, one point in each polynomial piece and the end of the
// support. The negative argument also covers symmetry. At 0.5 the inner piece gives 1.5 * 0.125 -
// 2.5 * 0.25 + 1 = 0.5625.
TEST(Resample, CatmullRomKernel) {
  EXPECT_DOUBLE_EQ(catmullRom(0), 1.0);
  EXPECT_DOUBLE_EQ(catmullRom(1), 0.0);
  EXPECT_DOUBLE_EQ(catmullRom(0.5), 0.5625);
  EXPECT_DOUBLE_EQ(catmullRom(-1.5), -0.0625);
  EXPECT_DOUBLE_EQ(catmullRom(2), 0.0);
  // 1:1 reproduces the source sample exactly.
  tapSpan t = tapsFor(3, 10, 10);
  // Weight k belongs to source sample first + k, so only the one that lands on sample 3 may be 1.
  for (std::size_t k = 0; k < t.weights.size(); ++k) {
    EXPECT_FLOAT_EQ(t.weights[k], t.first + static_cast<int>(k) == 3 ? 1.0f : 0.0f);
  }
}

}  // namespace
}  // namespace mirevo::blobserve
