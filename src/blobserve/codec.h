#pragma once

// The decoders and the encoder behind derivation, each containing its library's errors: a
// libjpeg or libpng error unwinds (longjmp) only through frames that hold no C++ objects, and
// every libheif call is checked. All return errors as values.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "blobserve/derive.h"
#include "blobserve/orientation.h"
#include "blobserve/source.h"

namespace mirevo::blobserve {

enum class imageFormat { jpeg, png, heic };

// The format of a file from its first 12 bytes (fewer when the file is shorter), by content
// only; nullopt for anything not decodable.
std::optional<imageFormat> sniffFormat(std::span<const std::uint8_t> head);

struct imageSize {
  int width = 0;
  int height = 0;
};

// Width and height from the JPEG frame header, without decoding pixels.
base::Result<imageSize> probeJpeg(byteSource& src);
// Width and height from the PNG IHDR chunk.
base::Result<imageSize> probePng(byteSource& src);

// Decodes the whole image and resamples it to w x h (3 channels, colour premultiplied by alpha
// so that transparent areas come out black). A JPEG may be decoded at a reduced DCT scale when
// `dct` allows, never below twice the target in either dimension. Gives up when `ctx` ends.
base::Result<pixelImage> scaleJpeg(const base::Context& ctx, byteSource& src, int w, int h,
                                   dctScaling dct);
base::Result<pixelImage> scalePng(const base::Context& ctx, byteSource& src, int w, int h);

// A HEIC file read into libheif: the primary image's size is known without decoding.
class heicFile {
 public:
  static base::Result<std::unique_ptr<heicFile>> Open(byteSource& src, std::int64_t size);
  ~heicFile();
  heicFile(const heicFile&) = delete;
  heicFile& operator=(const heicFile&) = delete;

  imageSize Size() const { return size_; }
  // Decodes the primary image and resamples it as scaleJpeg does.
  base::Result<pixelImage> Scale(int w, int h);

 private:
  heicFile() = default;
  std::string bytes_;  // libheif reads from these without copying
  struct heif_context* ctx_ = nullptr;
  struct heif_image_handle* handle_ = nullptr;
  imageSize size_;
};

// Baseline JPEG of a 3-channel image at `quality` (1-100), 4:2:0 chroma subsampling, with no
// marker segments besides the ones the image data needs (no JFIF, EXIF or Adobe segment).
base::Result<std::string> encodeJpeg(const pixelImage& rgb, int quality);

}  // namespace mirevo::blobserve
