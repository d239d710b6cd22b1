#pragma once

// EXIF orientation of JPEG files and turning pixels upright.

#include <cstdint>
#include <span>
#include <vector>

#include "blobserve/source.h"

namespace mirevo::blobserve {

// Interleaved 8-bit pixels, `channels` bytes each, rows without padding.
struct pixelImage {
  int width = 0;
  int height = 0;
  int channels = 4;
  std::vector<std::uint8_t> pix;
};

// The orientation (1-8) of the first EXIF APP1 segment within the first MiB of a JPEG file;
// 1 when there is none, it lies further in, or anything is malformed or unreadable.
int jpegOrientation(byteSource& src);

// The orientation (1-8) in the first directory of a TIFF structure; 1 when there is none or
// anything is malformed.
int exifOrientation(std::span<const std::uint8_t> tiff);

// `img` turned upright for orientation `o`: mirrored, turned or transposed as the EXIF value
// says; the image itself when `o` is outside 2-8.
pixelImage applyOrientation(pixelImage img, int o);

}  // namespace mirevo::blobserve
