// Portable pieces of the path examination.

#include "watch/stat.h"

namespace mirevo::watch {

bool sameNameOnDisk(std::string_view rel, std::string_view on_disk) {
  // Compared element by element from the end, so the root's own spelling never matters.
  while (!rel.empty()) {
    const std::size_t rs = rel.rfind('/');
    const std::string_view want = rel.substr(rs == std::string_view::npos ? 0 : rs + 1);
    while (!on_disk.empty() && (on_disk.back() == '/' || on_disk.back() == '\\'))
      on_disk.remove_suffix(1);
    const std::size_t ds = on_disk.find_last_of("/\\");
    const std::string_view have = on_disk.substr(ds == std::string_view::npos ? 0 : ds + 1);
    if (want != have) return false;
    rel = rs == std::string_view::npos ? std::string_view() : rel.substr(0, rs);
    on_disk = ds == std::string_view::npos ? std::string_view() : on_disk.substr(0, ds);
  }
  return true;
}

}  // namespace mirevo::watch
