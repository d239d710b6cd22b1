#pragma once

// Separable Catmull-Rom (Keys, a = -0.5) resampling of 3-channel rows streamed in from a
// decoder, so that no full-size decode has to be held: only a window of horizontally scaled
// rows as tall as the vertical kernel.

#include <cstdint>
#include <vector>

#include "blobserve/orientation.h"

namespace mirevo::blobserve {

// The Keys cubic convolution kernel with a = -0.5 (support radius 2).
double catmullRom(double x);

// Weights of the source samples that make one destination sample.
struct tapSpan {
  int first = 0;               // index of the first source sample
  std::vector<float> weights;  // normalised: they sum to 1
};

// The taps of destination sample `i` when `src_len` samples become `dst_len`. When shrinking,
// the kernel is widened by the shrink factor so that every source sample contributes.
tapSpan tapsFor(int i, int src_len, int dst_len);

// One row of `width` pixels of `channels` (3 or 4) bytes as RGB, colour premultiplied by alpha:
// composited over black, which is how transparent areas of a transparent canvas encode.
void premultipliedRgb(const std::uint8_t* in, int channels, unsigned width, std::uint8_t* out);

// Scales an image given row by row (3 channels, 8 bits, top to bottom) to dst_w x dst_h.
class rowScaler {
 public:
  // Allocates the row window and, when small, the horizontal weight table (may throw
  // std::bad_alloc).
  rowScaler(int src_w, int src_h, int dst_w, int dst_h);

  // Takes the next source row of src_w * 3 bytes. Call exactly src_h times.
  void Push(const std::uint8_t* row);
  // The scaled image (3 channels); valid once every row has been pushed.
  pixelImage Take() { return std::move(out_); }

 private:
  void horizontal(const std::uint8_t* row, float* out);
  void emitReady();

  // Constant after construction.
  int src_w_, src_h_, dst_w_, dst_h_;
  int window_ = 0;               // rows of horizontally scaled data kept
  std::vector<tapSpan> h_taps_;  // per destination column, when the table is small enough
  std::vector<tapSpan> v_taps_;  // per destination row

  std::vector<float> ring_;  // window_ rows of dst_w_ * 3 floats; source row r in slot r % window_
  std::vector<float> acc_;
  int pushed_ = 0;    // source rows seen
  int next_out_ = 0;  // next destination row to produce
  pixelImage out_;
};

}  // namespace mirevo::blobserve
