// Downloads every file of a manifest ("URL SHA256 SIZE NAME" per line) into a folder with
// up to 3 verified downloads at once, as the pull pass does. Used by bench/pull_compare.sh.

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pull/download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pull_fetch MANIFEST OUTDIR\n";
    return 2;
  }
  struct Item {
    std::string url, sha256, name;
    std::int64_t size = 0;
  };
  std::vector<Item> items;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Item it;
    if (fields >> it.url >> it.sha256 >> it.size >> it.name) items.push_back(std::move(it));
  }
  const std::string out = argv[2];
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&] {
      for (std::size_t i; (i = next++) < items.size();) {
        const Item& it = items[i];
        const std::string final_path = out + "/" + it.name;
        auto r = mirevo::pull::Download(mirevo::base::Context::Background(), nullptr, it.url,
                                        final_path + ".part", final_path, it.sha256, it.size);
        if (!r) {
          std::cerr << it.url << ": " << r.error().Text() << '\n';
          ++failed;
        }
      }
    });
  }
  tasks.clear();
  return failed == 0 ? 0 : 1;
}
