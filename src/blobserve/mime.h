#pragma once

// Content types by file-name extension: a built-in table, overridden by the system's own
// registrations (/etc/mime.types on Unix-like systems, the registry's classes root on Windows).

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::blobserve {

class MimeTable {
 public:
  // The built-in entries only.
  static MimeTable BuiltIn();
  // The built-in entries overridden by the system's registrations, where they can be read.
  static const MimeTable& System();

  // Adds the lines of a mime.types file ("type ext ext ..."; '#' starts a comment): each
  // listed extension takes that type, text/* types gaining "; charset=utf-8".
  void AddMimeTypes(std::string_view text);
  // Sets the type of one extension (".jpg"; lower-cased here).
  void Set(std::string_view ext, std::string type);

  // The type for a file name: the extension from the last '.' after the last '/' or '\',
  // lower-cased; "application/octet-stream" when there is none or it is unknown.
  std::string ForName(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> by_ext_;
};

}  // namespace mirevo::blobserve
