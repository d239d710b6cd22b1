// HEIC through libheif, whose C API returns every error as a value.

#include <algorithm>

#include <libheif/heif.h>

#include "blobserve/codec.h"
#include "blobserve/resample.h"

namespace mirevo::blobserve {

namespace {

base::Error heifError(const char* what, const heif_error& e) {
  return base::Errorf("{}: {}", what, e.message ? e.message : "unknown libheif error");
}

struct heifImage {
  heif_image* img = nullptr;
  ~heifImage() {
    if (img) heif_image_release(img);
  }
};

}  // namespace

base::Result<std::unique_ptr<heicFile>> heicFile::Open(byteSource& src, std::int64_t size) {
  // Once per process, before any concurrent use: libheif registers its decoders here.
  static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
  if (!initialised) return base::Fail("HEIC: libheif did not initialise");
  std::unique_ptr<heicFile> f(new heicFile());
  f->bytes_.resize(static_cast<std::size_t>(size));
  auto n = ReadFull(src, 0,
                    std::span(reinterpret_cast<std::uint8_t*>(f->bytes_.data()), f->bytes_.size()));
  if (!n) return base::Fail(base::Error::Wrap("HEIC header", n.error()));
  f->bytes_.resize(*n);
  f->ctx_ = heif_context_alloc();
  if (!f->ctx_) return base::Fail("HEIC header: out of memory");
  heif_error e = heif_context_read_from_memory_without_copy(f->ctx_, f->bytes_.data(),
                                                            f->bytes_.size(), nullptr);
  if (e.code != heif_error_Ok) return base::Fail(heifError("HEIC header", e));
  e = heif_context_get_primary_image_handle(f->ctx_, &f->handle_);
  if (e.code != heif_error_Ok) return base::Fail(heifError("HEIC header", e));
  f->size_ = {heif_image_handle_get_width(f->handle_), heif_image_handle_get_height(f->handle_)};
  // The limits are checked against the size the file declares; the coded image may claim
  // another. libheif refuses to decode one wider or taller than this, and Scale refuses one of
  // any other size, so an image never costs more than the size that was checked.
  const int declared = std::max(heif_image_handle_get_ispe_width(f->handle_),
                                heif_image_handle_get_ispe_height(f->handle_));
  if (declared > 0) heif_context_set_maximum_image_size_limit(f->ctx_, declared);
  return f;
}

heicFile::~heicFile() {
  if (handle_) heif_image_handle_release(handle_);
  if (ctx_) heif_context_free(ctx_);
}

base::Result<pixelImage> heicFile::Scale(int w, int h) {
  const bool alpha = heif_image_handle_has_alpha_channel(handle_) != 0;
  heifImage decoded;
  heif_error e = heif_decode_image(
      handle_, &decoded.img, heif_colorspace_RGB,
      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (e.code != heif_error_Ok) return base::Fail(heifError("HEIC decode", e));
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(decoded.img, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(decoded.img, heif_channel_interleaved);
  const int height = heif_image_get_height(decoded.img, heif_channel_interleaved);
  if (!plane || width < 1 || height < 1) return base::Fail("HEIC decode: no pixels");
  if (width != size_.width || height != size_.height) {
    return base::Fail(base::Errorf("HEIC decode: {}x{} pixels where the file declares {}x{}", width,
                                   height, size_.width, size_.height));
  }
  const int channels = alpha ? 4 : 3;
  if (stride < width * channels) return base::Fail("HEIC decode: bad row stride");
  rowScaler scaler(width, height, w, h);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    premultipliedRgb(plane + static_cast<std::size_t>(y) * stride, channels,
                     static_cast<unsigned>(width), rgb.data());
    scaler.Push(rgb.data());
  }
  return scaler.Take();
}

}  // namespace mirevo::blobserve
