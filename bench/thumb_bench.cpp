// Thumbnails from the command line, for timing against vipsthumbnail (see thumb_compare.sh),
// and the test images it runs on.
//
//   thumb_bench derive IN OUT BOUND [--full-decode]   derive IN, write the JPEG to OUT
//   thumb_bench make jpeg|png|heic W H OUT            write a photograph-like test image
//   thumb_bench psnr A.jpg B.jpg                       PSNR of two JPEGs of one size, in dB

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "blobserve/derive.h"
#include "images.h"

namespace bs = mirevo::blobserve;

namespace {

int derive(const char* in, const char* out, int bound, bool full) {
  mirevo::base::UniqueFd fd(::open(in, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    std::perror(in);
    return 1;
  }
  mirevo::base::Semaphore heic(1);
  bs::deriveEnv env;
  env.heic_slots = &heic;
  if (full) env.dct_scaling = bs::dctScaling::off;
  bs::fdSource src(fd);
  bs::deriveResult r = bs::derive(mirevo::base::Context::Background(), src, st.st_size, bound, env);
  if (r.state != bs::deriveEncoded) {
    std::fprintf(stderr, "%s: state %d\n", in, static_cast<int>(r.state));
    return 1;
  }
  std::ofstream(out, std::ios::binary) << r.payload;
  return 0;
}

int make(const std::string& kind, int w, int h, const char* out) {
  bs::pixelImage img = bs::testing::photoLike(w, h);
  std::string bytes = kind == "jpeg"  ? bs::testing::writeJpeg(img, {}, 90)
                      : kind == "png" ? bs::testing::writePng(img)
                                      : bs::testing::writeHeic(img);
  if (bytes.empty()) return 1;
  std::ofstream(out, std::ios::binary) << bytes;
  return 0;
}

int psnr(const char* a, const char* b) {
  auto read = [](const char* p) {
    std::ostringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return bs::testing::readJpeg(s.str());
  };
  bs::pixelImage x = read(a), y = read(b);
  if (x.width != y.width || x.height != y.height) {
    std::fprintf(stderr, "sizes differ\n");
    return 1;
  }
  double se = 0;
  for (std::size_t i = 0; i < x.pix.size(); ++i) {
    double d = static_cast<double>(x.pix[i]) - y.pix[i];
    se += d * d;
  }
  double mse = se / static_cast<double>(x.pix.size());
  std::printf("%.2f\n", mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "derive" && (argc == 5 || argc == 6)) {
    return derive(argv[2], argv[3], std::atoi(argv[4]),
                  argc == 6 && std::strcmp(argv[5], "--full-decode") == 0);
  }
  if (cmd == "make" && argc == 6)
    return make(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (cmd == "psnr" && argc == 4) return psnr(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: thumb_bench derive IN OUT BOUND [--full-decode] | make jpeg|png|heic W H OUT"
               " | psnr A B\n");
  return 2;
}
