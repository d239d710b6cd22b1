/*
 * Classifies a file by the last extension in its name, without touching the file itself. Classify
 * scans back to the final dot, lowercases that suffix into a stack buffer and looks it up in a
 * process-wide table that is only read once built.
 */
#include "kind/kind.h"

#include <unordered_map>

namespace mirevo::kind {
namespace {

using Table = std::unordered_map<std::string_view, Kind>;

// Built once on first use; the keys point into string literals.
const Table& table() {
  static const Table t = [] {
    struct Group {
      Kind kind;
      std::initializer_list<std::string_view> exts;
    };
    const Group groups[] = {
        {kImage,
         {".jpg", ".jpeg", ".png", ".heic", ".heif", ".gif", ".webp", ".tif", ".tiff", ".bmp",
          ".dng", ".cr2", ".cr3", ".nef", ".arw", ".raf", ".orf", ".rw2"}},
        {kVideo,
         {".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm", ".mpg", ".mpeg", ".3gp", ".mts",
          ".m2ts"}},
        {kAudio, {".mp3", ".m4a", ".aac", ".wav", ".flac", ".ogg", ".opus", ".wma", ".aiff"}},
        {kDocument,
         {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".txt", ".md", ".csv", ".rtf",
          ".odt"}},
        {kArchive, {".zip", ".tar", ".gz", ".tgz", ".7z", ".rar"}},
    };
    Table m;
    for (const auto& g : groups) {
      // emplace keeps the first entry, so an extension listed in two groups would stay with the
      // earlier one.
      for (auto e : g.exts) m.emplace(e, g.kind);
    }
    return m;
  }();
  return t;
}

// Longer than any extension in the table: such an extension cannot match.
constexpr std::size_t kMaxExt = 8;

}  // namespace

Kind Classify(std::string_view name) {
  std::size_t i = name.size();
  while (i > 0) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') return kOther;
    // Leaves i one past the dot: for "a.tar.gz" i is 6, so ext starts at index 5 and is ".gz".
    if (c == '.') break;
    --i;
  }
  if (i == 0) return kOther;
  const std::string_view ext = name.substr(i - 1);
  // Also keeps the loop below from writing past the end of lower.
  if (ext.size() > kMaxExt) return kOther;
  char lower[kMaxExt];
  for (std::size_t k = 0; k < ext.size(); ++k) {
    const char c = ext[k];
    lower[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto it = table().find(std::string_view(lower, ext.size()));
  return it == table().end() ? kOther : it->second;
}

}  // namespace mirevo::kind
