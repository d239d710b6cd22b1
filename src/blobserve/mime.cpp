/*
 * Maps file-name extensions to content types. Keys are stored lower-case with a leading dot, and
 * look-ups bring the name's extension into the same form. Overrides go through Set, which
 * normalises them and replaces earlier entries; AddMimeTypes only splits text into calls to it.
 * The built-in entries bypass Set, so they have to be written in normal form already.
 */
#include "blobserve/mime.h"

#include <utility>

namespace mirevo::blobserve {

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of a UTF-8 name pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Newline is absent because lines are split before words are; carriage return is included so that
// files with CRLF endings parse the same way.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

MimeTable MimeTable::BuiltIn() {
  // Copied into the map as they stand: a key with a capital or without its dot would never be
  // found, and a text type must carry its own charset. On a duplicate key the first entry would
  // win, as emplace does not overwrite.
  static constexpr std::pair<std::string_view, std::string_view> kEntries[] = {
      {".jfif", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".pjp", "image/jpeg"},
      {".pjpeg", "image/jpeg"},
      {".png", "image/png"},
      {".apng", "image/apng"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".xbm", "image/x-xbitmap"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".rtf", "application/rtf"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".ai", "application/postscript"},
      {".eps", "application/postscript"},
      {".ps", "application/postscript"},
      {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".apk", "application/vnd.android.package-archive"},
      {".bin", "application/octet-stream"},
      {".com", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".rdf", "application/rdf+xml"},
      {".xht", "application/xhtml+xml"},
      {".xhtml", "application/xhtml+xml"},
      {".eml", "message/rfc822"},
      {".ehtml", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".shtml", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".ics", "text/calendar; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".xbl", "text/xml; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
  };
  MimeTable t;
  for (const auto& [ext, type] : kEntries) t.by_ext_.emplace(ext, type);
  return t;
}

// Empty arguments are ignored. For example, "TXT" with "text/plain" is stored as ".txt" with
// "text/plain; charset=utf-8".
void MimeTable::Set(std::string_view ext, std::string type) {
  if (ext.empty() || type.empty()) return;
  std::string key = lower(ext);
  if (key.front() != '.') key.insert(0, 1, '.');
  // Text without a declared charset is taken as UTF-8, as the built-in text types say.
  if (type.starts_with("text/") && lower(type).find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  // Replaces an existing entry, which is what lets later registrations override the built-in ones;
  // the last call for an extension wins.
  by_ext_.insert_or_assign(std::move(key), std::move(type));
}

// A line "image/jpeg jpg jpeg" leads to two Set calls with the same type. A line holding a type
// alone changes nothing.
void MimeTable::AddMimeTypes(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the text empty, which ends the loop after that line is
    // handled.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);

    std::string_view type;
    bool first = true;
    while (!line.empty()) {
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !isSpace(line[n])) ++n;
      // Only blanks were left at the end of the line.
      if (n == 0) break;
      const std::string_view word = line.substr(0, n);
      line.remove_prefix(n);
      if (first) {
        // A view into the caller's text, so it stays valid while the line is shortened from the
        // front.
        type = word;
        first = false;
      } else {
        Set(word, std::string(type));
      }
    }
  }
}

// Only the last extension counts: "a.tar.gz" is looked up as ".gz". In "v1.2/readme" the dot comes
// before the separator and belongs to a directory, so the name gets the default type.
std::string MimeTable::ForName(std::string_view name) const {
  const auto dot = name.rfind('.');
  const auto sep = name.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    if (auto it = by_ext_.find(lower(name.substr(dot))); it != by_ext_.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace mirevo::blobserve
