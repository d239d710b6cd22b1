// JPEG through libjpeg(-turbo). libjpeg reports errors by calling error_exit, which must not
// return; ours longjmps back to the setjmp of the function that called into libjpeg. Those
// functions (marked "longjmp target") hold no C++ objects, and the libjpeg state lives in a
// struct owned by their caller, whose destructor frees it on every way out.

// jpeglib.h uses size_t and FILE without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "blobserve/codec.h"
#include "blobserve/resample.h"

namespace mirevo::blobserve {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// A progressive file may hold many scans, each costing a pass over the image; real encoders
// write about a dozen.
constexpr int kMaxScans = 256;

struct jpegError {
  jpeg_error_mgr mgr;  // first: libjpeg's pointer to it is a pointer to this
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void onOutputMessage(j_common_ptr) {}  // warnings are not printed

void useErrors(jpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = onError;
  e.mgr.output_message = onOutputMessage;
  e.message[0] = '\0';
}

struct jpegSource {
  jpeg_source_mgr mgr;  // first, as above
  byteSource* src;
  std::int64_t pos;
  bool truncated;  // the data ended (or failed to read) before the decoder was done
  JOCTET buf[kReadBuffer];
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr c) {
  auto* s = reinterpret_cast<jpegSource*>(c->src);
  std::size_t n = 0;
  if (auto r = s->src->ReadAt(s->pos, std::span(s->buf, kReadBuffer)); r) n = *r;
  if (n == 0) {
    // Hand the decoder an end-of-image marker so that it stops; the flag makes the decode fail
    // afterwards (no longjmp from here, where a C++ object lives).
    s->truncated = true;
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
  } else {
    s->pos += static_cast<std::int64_t>(n);
  }
  s->mgr.next_input_byte = s->buf;
  s->mgr.bytes_in_buffer = n;
  return TRUE;
}

void skipInput(j_decompress_ptr c, long count) {
  auto* s = reinterpret_cast<jpegSource*>(c->src);
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  if (n <= s->mgr.bytes_in_buffer) {
    s->mgr.next_input_byte += n;
    s->mgr.bytes_in_buffer -= n;
    return;
  }
  s->pos += static_cast<std::int64_t>(n - s->mgr.bytes_in_buffer);
  s->mgr.bytes_in_buffer = 0;
}

struct jpegProgress {
  jpeg_progress_mgr mgr;  // first, as above
  const base::Context* ctx;
  bool cancelled;
  bool too_many_scans;
};

void onProgress(j_common_ptr c) {
  auto* p = reinterpret_cast<jpegProgress*>(c->progress);
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    p->too_many_scans = true;
    (*c->err->error_exit)(c);
  }
  if (p->ctx->Done()) {
    p->cancelled = true;
    (*c->err->error_exit)(c);
  }
}

struct jpegDecoder {
  jpeg_decompress_struct cinfo{};
  jpegError err{};
  jpegSource source{};
  jpegProgress progress{};
  bool created = false;

  jpegDecoder(byteSource& src, const base::Context* ctx) {
    useErrors(err);
    cinfo.err = &err.mgr;
    source.mgr.init_source = initSource;
    source.mgr.fill_input_buffer = fillInput;
    source.mgr.skip_input_data = skipInput;
    source.mgr.resync_to_restart = jpeg_resync_to_restart;
    source.mgr.term_source = termSource;
    source.src = &src;
    progress.mgr.progress_monitor = onProgress;
    progress.ctx = ctx;
  }
  ~jpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  jpegDecoder(const jpegDecoder&) = delete;
  jpegDecoder& operator=(const jpegDecoder&) = delete;

  base::Error failure(const char* what) const {
    if (progress.cancelled) return *progress.ctx->Err();
    if (progress.too_many_scans) return base::Errorf("{}: more than {} scans", what, kMaxScans);
    if (source.truncated) return base::Errorf("{}: truncated JPEG data", what);
    return base::Errorf("{}: {}", what, err.message);
  }
};

// longjmp target.
bool readHeader(jpegDecoder& d) {
  if (setjmp(d.err.jump)) return false;
  d.created = true;  // jpeg_destroy_decompress copes with a half-made struct
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.src = &d.source.mgr;
  d.cinfo.progress = &d.progress.mgr;
  jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

// Picks the output colour space and the smallest DCT scale M/8 that keeps the decoded image
// at least twice `w` x `h`. longjmp target.
bool chooseOutput(jpegDecoder& d, int w, int h, bool scale) {
  if (setjmp(d.err.jump)) return false;
  auto& c = d.cinfo;
  bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  c.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  c.scale_denom = 8;
  for (unsigned m = scale ? 1 : 8; m <= 8; ++m) {
    c.scale_num = m;
    jpeg_calc_output_dimensions(&c);
    if (c.output_width >= 2 * static_cast<JDIMENSION>(w) &&
        c.output_height >= 2 * static_cast<JDIMENSION>(h)) {
      break;
    }
  }
  return true;
}

// Decodes every row, turns it into RGB and hands it to the scaler. longjmp target: the scaler
// is only called between libjpeg calls, never from inside one.
bool decodeRows(jpegDecoder& d, rowScaler* scaler, JSAMPLE* row, std::uint8_t* rgb) {
  if (setjmp(d.err.jump)) return false;
  auto& c = d.cinfo;
  jpeg_start_decompress(&c);
  const bool cmyk = c.out_color_space == JCS_CMYK;
  const bool inverted = c.saw_Adobe_marker;  // Adobe writes CMYK inverted
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&c, rows, 1) != 1) break;
    if (cmyk) {
      for (JDIMENSION x = 0; x < c.output_width; ++x) {
        const JSAMPLE* p = row + 4 * x;
        unsigned k = inverted ? p[3] : 255u - p[3];
        for (int ch = 0; ch < 3; ++ch) {
          unsigned v = inverted ? p[ch] : 255u - p[ch];
          rgb[3 * x + ch] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
      }
      scaler->Push(rgb);
    } else {
      scaler->Push(row);
    }
  }
  jpeg_finish_decompress(&c);
  return true;
}

struct jpegEncoder {
  jpeg_compress_struct cinfo{};
  jpegError err{};
  unsigned char* out = nullptr;  // allocated by jpeg_mem_dest with malloc
  unsigned long out_size = 0;
  bool created = false;

  jpegEncoder() {
    useErrors(err);
    cinfo.err = &err.mgr;
  }
  ~jpegEncoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;
};

// longjmp target.
bool encodeRows(jpegEncoder& e, const pixelImage& rgb, int quality) {
  if (setjmp(e.err.jump)) return false;
  auto& c = e.cinfo;
  e.created = true;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &e.out, &e.out_size);
  c.image_width = static_cast<JDIMENSION>(rgb.width);
  c.image_height = static_cast<JDIMENSION>(rgb.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // 4:2:0: luma sampled 2x2, both chroma components 1x1.
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = static_cast<std::size_t>(rgb.width) * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(&rgb.pix[c.next_scanline * stride])};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

base::Result<imageSize> probeJpeg(byteSource& src) {
  base::Context never = base::Context::Background();
  auto d = std::make_unique<jpegDecoder>(src, &never);
  if (!readHeader(*d) || d->source.truncated) return base::Fail(d->failure("JPEG header"));
  return imageSize{static_cast<int>(d->cinfo.image_width), static_cast<int>(d->cinfo.image_height)};
}

base::Result<pixelImage> scaleJpeg(const base::Context& ctx, byteSource& src, int w, int h,
                                   dctScaling dct) {
  auto d = std::make_unique<jpegDecoder>(src, &ctx);
  if (!readHeader(*d)) return base::Fail(d->failure("JPEG header"));
  if (!chooseOutput(*d, w, h, dct == dctScaling::allowed)) {
    return base::Fail(d->failure("JPEG decode"));
  }
  const auto& c = d->cinfo;
  rowScaler scaler(static_cast<int>(c.output_width), static_cast<int>(c.output_height), w, h);
  const int components = c.out_color_space == JCS_CMYK ? 4 : 3;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(c.output_width) * components);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(c.output_width) * 3);
  if (!decodeRows(*d, &scaler, row.data(), rgb.data()) || d->source.truncated) {
    return base::Fail(d->failure("JPEG decode"));
  }
  return scaler.Take();
}

base::Result<std::string> encodeJpeg(const pixelImage& rgb, int quality) {
  if (rgb.channels != 3 || rgb.width < 1 || rgb.height < 1) {
    return base::Fail("JPEG encode: not a 3-channel image");
  }
  jpegEncoder e;
  if (!encodeRows(e, rgb, quality))
    return base::Fail(base::Errorf("JPEG encode: {}", e.err.message));
  return std::string(reinterpret_cast<const char*>(e.out), e.out_size);
}

}  // namespace mirevo::blobserve
