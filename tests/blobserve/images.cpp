/*
 * Builds test pictures from a function of the pixel position, encodes them to JPEG, PNG or HEIC
 * strings, and decodes JPEG results back to RGB. A picture passes through makeImage() into one of
 * the writers, and the resulting string can be served through memSource. libpng and libheif
 * deliver their output through callbacks that append to a string, whereas libjpeg fills a buffer
 * that has to be copied and freed. tiff() assembles the small block that writeJpeg() embeds as
 * EXIF to carry the orientation.
 */
#include "images.h"

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libheif/heif.h>

namespace mirevo::blobserve::testing {

base::Result<std::size_t> memSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) {
  // Reading at or past the end yields zero bytes, not an error. A read that crosses the end is
  // shortened: with 10 bytes held, asking for 4 at offset 8 returns 2.
  if (offset >= Size()) return std::size_t{0};
  std::size_t n =
      std::min<std::size_t>(buf.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  // A high-water mark: it rises with the furthest read and is not lowered by later reads nearer
  // the start.
  furthest = std::max(furthest, offset + static_cast<std::int64_t>(n));
  return n;
}

// Pixels are stored row by row with their channels interleaved and no padding between rows. In an
// image 4 wide with 3 channels, pixel (2, 1) starts at (1 * 4 + 2) * 3 = 18.
pixelImage makeImage(int w, int h, int channels, const std::function<rgba(int, int)>& fn) {
  pixelImage img{w, h, channels,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * channels)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      rgba p = fn(x, y);
      std::uint8_t* o = &img.pix[(static_cast<std::size_t>(y) * w + x) * channels];
      o[0] = p.r;
      o[1] = p.g;
      o[2] = p.b;
      // With three channels a fourth byte would overwrite the red of the next pixel, or run past
      // the buffer at the last one.
      if (channels == 4) o[3] = p.a;
    }
  }
  return img;
}

pixelImage quadrants(int w, int h) {
  return makeImage(w, h, 3, [&](int x, int y) -> rgba {
    // Integer division gives the extra column or row of an odd size to the right or bottom. At
    // width 1 the middle is 0, so the image has only the right-hand colours, green above white.
    bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0, 255};
    if (right && !bottom) return {0, 255, 0, 255};
    if (!right) return {0, 0, 255, 255};
    return {255, 255, 255, 255};
  });
}

pixelImage photoLike(int w, int h) {
  return makeImage(w, h, 3, [&](int x, int y) -> rgba {
    // Positions are taken as fractions of the size, so the broad shapes look alike at any
    // resolution, while the grain below changes from pixel to pixel.
    double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
    double base = 0.5 + 0.3 * std::sin(fx * 9.0 + fy * 4.0) * std::cos(fy * 7.0);
    // Fine texture: a deterministic hash of the position, small in amplitude.
    unsigned n = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u;
    // Yields -16 to +15 levels out of 255, added equally to the three channels.
    double grain = ((n >> 8) % 32) / 255.0 - 16 / 255.0;
    auto ch = [&](double v) {
      // Clamping comes before the cast, because converting an out-of-range double to a byte is
      // undefined.
      return static_cast<std::uint8_t>(std::clamp((v + grain) * 255.0, 0.0, 255.0));
    };
    return {ch(base), ch(base * 0.8 + 0.2 * fx), ch(1.0 - base * 0.7), 255};
  });
}

// The call order is libjpeg's: colour space before defaults, defaults before quality, and extra
// markers after the start but before the first scanline.
std::string writeJpeg(const pixelImage& rgb, const jpegExtra& extra, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null buffer and size zero, libjpeg allocates the output with malloc and enlarges it as
  // needed.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(rgb.width);
  c.image_height = static_cast<JDIMENSION>(rgb.height);
  c.input_components = extra.cmyk ? 4 : 3;
  c.in_color_space = extra.cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // 65533 is the most one segment can carry, since its 16-bit length also counts its own two
  // bytes. Padding of 1 << 20 bytes takes 16 full segments and one of 48.
  std::string pad(65533, 'p');
  for (std::size_t left = extra.padding_before_exif; left > 0;) {
    std::size_t n = std::min(left, pad.size());
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(pad.data()),
                      static_cast<unsigned>(n));
    left -= n;
  }
  if (extra.orientation != 0) {
    // The explicit length 6 keeps the two NUL bytes that belong to the EXIF prefix. The single
    // entry is tag 0x0112, orientation, stored as one SHORT.
    std::string exif = std::string("Exif\0\0", 6) +
                       tiff(false, {{0x0112, 3, 1, static_cast<std::uint32_t>(extra.orientation)}});
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  // Used for CMYK only: the same all-255 row is written for every line, so just the size of the
  // given picture matters then.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rgb.width) * 4, 255);
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1];
    if (extra.cmyk) {
      rows[0] = row.data();
    } else {
      rows[0] =
          const_cast<JSAMPLE*>(&rgb.pix[c.next_scanline * static_cast<std::size_t>(rgb.width) * 3]);
    }
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Size and buffer are final only after the compressor has finished, and the copy must be made
  // before the buffer is freed.
  std::string s(reinterpret_cast<char*>(out), size);
  std::free(out);
  return s;
}

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), len);
}
// Nothing is buffered, yet the function is needed: given a null flush callback, libpng falls back
// to one that treats the string pointer as a FILE.
void pngFlush(png_structp) {}

}  // namespace

std::string writePng(const pixelImage& img, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  // The fastest level. PNG is lossless, so this affects only file size and running time.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height),
               8, img.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // png_write_image() wants pointers to all the rows at once, because with interlacing it goes
  // over the picture several times.
  std::vector<png_bytep> rows(static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(&img.pix[static_cast<std::size_t>(y) * img.width * img.channels]);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

heif_error heifWrite(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

// Returns an empty string when there is no encoder or encoding fails. Callers use that to detect
// missing support.
std::string writeHeic(const pixelImage& rgb) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return {};
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  std::string out;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(enc, 90);
    heif_image* img = nullptr;
    heif_image_create(rgb.width, rgb.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                      &img);
    heif_image_add_plane(img, heif_channel_interleaved, rgb.width, rgb.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // Copies row by row because libheif may pad its rows, which makes the stride larger than width
    // * 3.
    for (int y = 0; y < rgb.height; ++y) {
      std::memcpy(plane + static_cast<std::size_t>(y) * stride,
                  &rgb.pix[static_cast<std::size_t>(y) * rgb.width * 3],
                  static_cast<std::size_t>(rgb.width) * 3);
    }
    heif_image_handle* handle = nullptr;
    // The handle exists only after a successful encode, so it is released inside this branch,
    // while image and encoder are released either way.
    if (heif_context_encode_image(ctx, img, enc, nullptr, &handle).code == heif_error_Ok) {
      heif_writer writer{1, heifWrite};
      heif_context_write(ctx, &writer, &out);
      heif_image_handle_release(handle);
    }
    heif_image_release(img);
    heif_encoder_release(enc);
  }
  heif_context_free(ctx);
  return out;
}

// Writes the byte-order mark, the number 42, the offset 8 of the directory that follows at once,
// then the entries. One entry makes 8 + 2 + 12 + 4 = 26 bytes.
std::string tiff(bool little, const std::vector<tiffEntry>& entries) {
  std::string t;
  auto u16 = [&](std::uint32_t v) {
    if (little) {
      t += static_cast<char>(v & 0xFF), t += static_cast<char>(v >> 8 & 0xFF);
    } else {
      t += static_cast<char>(v >> 8 & 0xFF), t += static_cast<char>(v & 0xFF);
    }
  };
  auto u32 = [&](std::uint32_t v) {
    if (little) {
      u16(v & 0xFFFF), u16(v >> 16);
    } else {
      u16(v >> 16), u16(v & 0xFFFF);
    }
  };
  t += little ? "II" : "MM";
  u16(42);
  u32(8);
  u16(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    // A SHORT sits at the front of the four-byte value field. Big-endian 6 must be 00 06 00 00;
    // written as a 32-bit number it would be 00 00 00 06 and read back as 0.
    if (e.type == 3) {
      u16(e.value);
      u16(0);
    } else {
      u32(e.value);
    }
  }
  u32(0);  // no next directory
  return t;
}

pixelImage readJpeg(const std::string& jpeg) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&c, TRUE);
  // Must be set after the header is read, which picks a default, and before decompression starts,
  // which fixes the output format and size.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  pixelImage img{static_cast<int>(c.output_width), static_cast<int>(c.output_height), 3, {}};
  img.pix.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {&img.pix[c.output_scanline * static_cast<std::size_t>(img.width) * 3]};
    jpeg_read_scanlines(&c, rows, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return img;
}

}  // namespace mirevo::blobserve::testing

// x265, behind libheif's encoder, keeps a few allocations for the life of the process; they
// are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
