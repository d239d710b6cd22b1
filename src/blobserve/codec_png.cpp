// PNG through libpng. libpng reports errors by longjmp to the setjmp of the function that called
// into it; those functions (marked "longjmp target") hold no C++ objects, and the libpng state
// lives in a struct owned by their caller, whose destructor frees it on every way out.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "blobserve/codec.h"
#include "blobserve/resample.h"

namespace mirevo::blobserve {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct pngReader {
  byteSource* src;
  std::int64_t pos;
  bool short_read;
};

void readData(png_structp png, png_bytep out, png_size_t len) {
  auto* r = static_cast<pngReader*>(png_get_io_ptr(png));
  std::size_t got = 0;
  if (auto n = ReadFull(*r->src, r->pos, std::span(out, len)); n) got = *n;
  r->pos += static_cast<std::int64_t>(got);
  r->short_read = got < len;
  // png_error longjmps; it is called below, once the Result above is gone.
}

void readDataChecked(png_structp png, png_bytep out, png_size_t len) {
  readData(png, out, len);
  if (static_cast<pngReader*>(png_get_io_ptr(png))->short_read)
    png_error(png, "truncated PNG data");
}

void onWarning(png_structp, png_const_charp) {}

[[noreturn]] void onError(png_structp png, png_const_charp msg);

struct pngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  pngReader reader{};
  std::jmp_buf jump;
  char message[200] = {};
  const base::Context* ctx = nullptr;

  ~pngDecoder() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void onError(png_structp png, png_const_charp msg) {
  auto* d = static_cast<pngDecoder*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "%s", msg);
  std::longjmp(d->jump, 1);
}

void onRow(png_structp png, png_uint_32, int) {
  auto* d = static_cast<pngDecoder*>(png_get_error_ptr(png));
  if (d->ctx->Done()) png_error(png, "context canceled");
}

struct pngLayout {
  unsigned width, height;
  int channels;  // 3 or 4 after the transformations
  bool interlaced;
};

// Reads the header and sets the transformations to 8-bit RGB or RGBA. longjmp target.
bool readInfo(pngDecoder& d, pngLayout* out) {
  if (setjmp(d.jump)) return false;
  d.info = png_create_info_struct(d.png);
  if (!d.info) png_error(d.png, "out of memory");
  // The caller has checked the size against the pixel limit; libpng's own default would turn
  // away a wide but small image.
  png_set_user_limits(d.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_read_fn(d.png, &d.reader, readDataChecked);
  png_set_read_status_fn(d.png, onRow);
  png_read_info(d.png, d.info);
  png_set_expand(d.png);  // palette to RGB, low bit depths to 8, tRNS to alpha
  png_set_strip_16(d.png);
  png_set_gray_to_rgb(d.png);
  const bool interlaced = png_set_interlace_handling(d.png) > 1;
  png_read_update_info(d.png, d.info);
  out->width = png_get_image_width(d.png, d.info);
  out->height = png_get_image_height(d.png, d.info);
  out->channels = png_get_channels(d.png, d.info);
  out->interlaced = interlaced;
  if (out->channels != 3 && out->channels != 4) png_error(d.png, "unexpected channel count");
  return true;
}

// Non-interlaced rows, one at a time into the scaler. longjmp target.
bool readRows(pngDecoder& d, const pngLayout* l, rowScaler* scaler, std::uint8_t* row,
              std::uint8_t* rgb) {
  if (setjmp(d.jump)) return false;
  for (unsigned y = 0; y < l->height; ++y) {
    png_read_row(d.png, row, nullptr);
    premultipliedRgb(row, l->channels, l->width, rgb);
    scaler->Push(rgb);
  }
  png_read_end(d.png, nullptr);
  return true;
}

// Interlaced images need every pass in one buffer. longjmp target.
bool readImage(pngDecoder& d, png_bytepp rows) {
  if (setjmp(d.jump)) return false;
  png_read_image(d.png, rows);
  png_read_end(d.png, nullptr);
  return true;
}

}  // namespace

base::Result<imageSize> probePng(byteSource& src) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height (big-endian).
  std::uint8_t head[24];
  auto n = ReadFull(src, 0, head);
  if (!n) return base::Fail(base::Error::Wrap("PNG header", n.error()));
  if (*n < sizeof head || !std::equal(kSignature, kSignature + 8, head) ||
      std::string_view(reinterpret_cast<const char*>(head + 12), 4) != "IHDR") {
    return base::Fail("PNG header: no IHDR chunk");
  }
  auto be32 = [&](int at) {
    return (std::uint32_t{head[at]} << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) |
           head[at + 3];
  };
  std::uint32_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0 || w > PNG_UINT_31_MAX || h > PNG_UINT_31_MAX) {
    return base::Fail("PNG header: invalid size");
  }
  return imageSize{static_cast<int>(w), static_cast<int>(h)};
}

base::Result<pixelImage> scalePng(const base::Context& ctx, byteSource& src, int w, int h) {
  auto d = std::make_unique<pngDecoder>();
  d->reader.src = &src;
  d->ctx = &ctx;
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d.get(), onError, onWarning);
  if (!d->png) return base::Fail("PNG decode: out of memory");
  pngLayout l{};
  if (!readInfo(*d, &l)) return base::Fail(base::Errorf("PNG decode: {}", d->message));
  rowScaler scaler(static_cast<int>(l.width), static_cast<int>(l.height), w, h);
  const std::size_t stride = static_cast<std::size_t>(l.width) * l.channels;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(l.width) * 3);
  if (!l.interlaced) {
    std::vector<std::uint8_t> row(stride);
    if (!readRows(*d, &l, &scaler, row.data(), rgb.data())) {
      return base::Fail(base::Errorf("PNG decode: {}", d->message));
    }
    return scaler.Take();
  }
  std::vector<std::uint8_t> all(stride * l.height);
  std::vector<png_bytep> rows(l.height);
  for (unsigned y = 0; y < l.height; ++y) rows[y] = &all[y * stride];
  if (!readImage(*d, rows.data())) return base::Fail(base::Errorf("PNG decode: {}", d->message));
  for (unsigned y = 0; y < l.height; ++y) {
    premultipliedRgb(rows[y], l.channels, l.width, rgb.data());
    scaler.Push(rgb.data());
  }
  return scaler.Take();
}

}  // namespace mirevo::blobserve
