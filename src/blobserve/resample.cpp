#include "blobserve/resample.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace mirevo::blobserve {

namespace {

// Above this many weights, the horizontal taps are worked out for each row instead of kept:
// a source thousands of times wider than its target would otherwise need a table several
// times the size of its pixels.
constexpr std::size_t kMaxTableWeights = std::size_t{1} << 22;

std::uint8_t clampByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

tapSpan tapsFor(int i, int src_len, int dst_len) {
  const double scale = static_cast<double>(src_len) / dst_len;
  const double widen = std::max(scale, 1.0);
  const double support = 2.0 * widen;
  const double center = (i + 0.5) * scale;  // in source coordinates, pixel centres at j + 0.5
  int lo = std::max(0, static_cast<int>(std::floor(center - support)));
  int hi = std::min(src_len - 1, static_cast<int>(std::ceil(center + support)));
  tapSpan t;
  t.first = lo;
  double sum = 0;
  std::vector<double> w;
  w.reserve(static_cast<std::size_t>(hi - lo + 1));
  for (int j = lo; j <= hi; ++j) {
    double k = catmullRom((j + 0.5 - center) / widen);
    w.push_back(k);
    sum += k;
  }
  if (sum == 0) {
    // Cannot happen for a kernel this wide; keep the nearest sample rather than divide by 0.
    t.first = std::clamp(static_cast<int>(center), 0, src_len - 1);
    t.weights = {1.0f};
    return t;
  }
  for (double k : w) t.weights.push_back(static_cast<float>(k / sum));
  return t;
}

void premultipliedRgb(const std::uint8_t* in, int channels, unsigned width, std::uint8_t* out) {
  if (channels == 3) {
    std::copy(in, in + 3 * static_cast<std::size_t>(width), out);
    return;
  }
  for (unsigned x = 0; x < width; ++x) {
    unsigned a = in[4 * x + 3];
    for (int c = 0; c < 3; ++c) {
      out[3 * x + c] = static_cast<std::uint8_t>((in[4 * x + c] * a + 127) / 255);
    }
  }
}

rowScaler::rowScaler(int src_w, int src_h, int dst_w, int dst_h)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h) {
  v_taps_.reserve(static_cast<std::size_t>(dst_h));
  for (int y = 0; y < dst_h; ++y) {
    v_taps_.push_back(tapsFor(y, src_h, dst_h));
    window_ = std::max(window_, static_cast<int>(v_taps_.back().weights.size()));
  }
  const double widen = std::max(1.0, static_cast<double>(src_w) / dst_w);
  const double table = static_cast<double>(dst_w) * (4.0 * widen + 3.0);
  if (table <= kMaxTableWeights) {
    h_taps_.reserve(static_cast<std::size_t>(dst_w));
    for (int x = 0; x < dst_w; ++x) h_taps_.push_back(tapsFor(x, src_w, dst_w));
  }
  const std::size_t row = static_cast<std::size_t>(dst_w) * 3;
  ring_.assign(static_cast<std::size_t>(window_) * row, 0.0f);
  acc_.assign(row, 0.0f);
  out_ = pixelImage{dst_w, dst_h, 3, {}};
  out_.pix.resize(row * static_cast<std::size_t>(dst_h));
}

void rowScaler::horizontal(const std::uint8_t* row, float* out) {
  auto apply = [&](const tapSpan& t, float* o) {
    float r = 0, g = 0, b = 0;
    const std::uint8_t* p = row + static_cast<std::size_t>(t.first) * 3;
    for (float w : t.weights) {
      r += w * p[0];
      g += w * p[1];
      b += w * p[2];
      p += 3;
    }
    o[0] = r;
    o[1] = g;
    o[2] = b;
  };
  if (!h_taps_.empty()) {
    for (int x = 0; x < dst_w_; ++x) apply(h_taps_[static_cast<std::size_t>(x)], out + 3 * x);
  } else {
    for (int x = 0; x < dst_w_; ++x) apply(tapsFor(x, src_w_, dst_w_), out + 3 * x);
  }
}

void rowScaler::Push(const std::uint8_t* row) {
  if (pushed_ >= src_h_) return;
  const std::size_t width = static_cast<std::size_t>(dst_w_) * 3;
  horizontal(row, &ring_[static_cast<std::size_t>(pushed_ % window_) * width]);
  ++pushed_;
  emitReady();
}

// Produces every destination row whose source rows have all arrived. A row's taps end no
// later than the next row's, and no span is taller than the window, so its rows are all
// still in the ring.
void rowScaler::emitReady() {
  const std::size_t width = static_cast<std::size_t>(dst_w_) * 3;
  while (next_out_ < dst_h_) {
    const tapSpan& t = v_taps_[static_cast<std::size_t>(next_out_)];
    const int last = t.first + static_cast<int>(t.weights.size()) - 1;
    if (last >= pushed_) return;
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* src =
          &ring_[static_cast<std::size_t>((t.first + static_cast<int>(k)) % window_) * width];
      for (std::size_t i = 0; i < width; ++i) acc_[i] += w * src[i];
    }
    std::uint8_t* out = &out_.pix[static_cast<std::size_t>(next_out_) * width];
    for (std::size_t i = 0; i < width; ++i) out[i] = clampByte(acc_[i]);
    ++next_out_;
  }
}

}  // namespace mirevo::blobserve
