#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace mirevo::base {

// Path helpers with the rules of Go's path/filepath. The unsuffixed functions use the rules
// of the system the program runs on (POSIX here: '/' only, no volume names); the *Windows
// functions apply Windows rules anywhere, so code that decides things about Windows paths
// can be tested on any system.

// The shortest lexically equivalent path: repeated separators collapsed, "." elements
// dropped, "x/.." pairs removed, ".." at the root dropped; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with the separator and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// True when the path begins at the root.
bool IsAbs(std::string_view path);

// The cleaned absolute form of `path`, relative paths taken against the current directory
// ($PWD of `env` when it names the current directory, else getcwd). Fails when the current
// directory cannot be determined.
Result<std::string> Abs(std::string_view path, const Env& env);

// A relative path that, joined to `base`, names the same place as `target`, computed
// lexically. Fails with "Rel: can't make <target> relative to <base>" when there is none
// (one is absolute and the other not, or it would have to climb out through a "..").
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing separators ignored; "." for "", "/" for a path of separators.
std::string Base(std::string_view path);

// All but the last element, cleaned; "." when there is no directory part.
std::string Dir(std::string_view path);

// The file name extension from the last "." of the last element, dot included; "" if none.
std::string Ext(std::string_view path);

// The path with every symbolic link resolved (relative paths stay relative), cleaned.
// Errors: an element that does not exist gives "lstat <path so far>: No such file or
// directory" (IsNotExist holds); a non-directory in the middle gives "not a directory";
// more than 255 links "EvalSymlinks: too many links".
Result<std::string> EvalSymlinks(std::string_view path);

// The path with the system separator replaced by '/' (unchanged on POSIX).
std::string ToSlash(std::string_view path);
// The path with '/' replaced by the system separator (unchanged on POSIX).
std::string FromSlash(std::string_view path);

// Windows rules: '\' and '/' both separate, results use '\'; volume names are drive letters
// ("C:") and UNC shares ("\\host\share").

// The leading volume name, or "".
std::string VolumeNameWindows(std::string_view path);
// True for paths with a volume and a root ("C:\x", "\\host\share\x"); "\x" and "C:x" are not.
bool IsAbsWindows(std::string_view path);
// Clean with Windows rules; the volume name is kept as written.
std::string CleanWindows(std::string_view path);
// Join with Windows rules.
std::string JoinWindows(std::initializer_list<std::string_view> elems);
// Rel with Windows rules: volumes and elements compare without regard to letter case; fails
// as Rel does, and also when the volumes differ.
Result<std::string> RelWindows(std::string_view base, std::string_view target);

// The form of an absolute Windows path that lifts the MAX_PATH limit: "C:\a" becomes
// "\\?\C:\a" and "\\server\share\a" becomes "\\?\UNC\server\share\a"; a path already in
// that form, or a relative one, is returned unchanged.
std::string ExtendedLengthPathWindows(std::string_view path);

// True for Windows file attributes that mark a file whose content lives elsewhere (offline,
// recall on open, recall on data access): reading it would fetch it over the network.
bool IsPlaceholderAttributesWindows(std::uint32_t attrs);

// True for Windows file attributes and reparse tag of an entry that stands for another name (a
// symbolic link, a junction: a reparse point whose tag is a name surrogate). Other reparse
// points (cloud-file placeholders, deduplicated files) are the entry itself.
bool IsNameSurrogateWindows(std::uint32_t attrs, std::uint32_t reparse_tag);

}  // namespace mirevo::base
