// Downloads one file and exits: a process that tests can kill in the middle of a download.
// Arguments: URL PART_PATH FINAL_PATH SHA256 SIZE.

#include <cstdlib>
#include <iostream>
#include <string>

#include "pull/download.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: download_child URL PART FINAL SHA256 SIZE\n";
    return 2;
  }
  auto r = mirevo::pull::Download(mirevo::base::Context::Background(), nullptr, argv[1], argv[2],
                                  argv[3], argv[4], std::atoll(argv[5]));
  if (!r) {
    std::cerr << r.error().Text() << '\n';
    return 1;
  }
  return 0;
}
