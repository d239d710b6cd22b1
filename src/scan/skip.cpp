#include <algorithm>
#include <array>

#include "scan/scan.h"

namespace mirevo::scan {
namespace {

// Housekeeping of version control, package managers, NAS indexers, trash folders and
// desktop shells: never the user's own files.
constexpr std::array<std::string_view, 7> kSkipDirs = {
    ".git", "node_modules", "@eaDir", ".Trash", "$RECYCLE.BIN", "#recycle", ".Trashes"};
constexpr std::array<std::string_view, 3> kSkipFiles = {".DS_Store", "Thumbs.db", "desktop.ini"};

}  // namespace

bool SkipDir(std::string_view name) {
  return std::ranges::find(kSkipDirs, name) != kSkipDirs.end();
}

bool SkipFile(std::string_view name) {
  return std::ranges::find(kSkipFiles, name) != kSkipFiles.end();
}

}  // namespace mirevo::scan
