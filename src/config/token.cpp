#include "config/token.h"

#include "base/dirs.h"
#include "config/file_io.h"
#include "config/locations.h"

namespace mirevo::config {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

base::Result<std::string> LoadToken() {
  auto path = TokenPath();
  if (!path) return base::Fail(path.error());
  auto text = readFile(*path);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::string();
    return base::Fail(text.error());
  }
  return std::string(trimSpace(*text));
}

base::Status SaveToken(std::string_view token) {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  auto path = TokenPath();
  if (!path) return base::Fail(path.error());
  // The directory holds the credential, so it is created private to the user.
  if (auto s = base::MkdirAll(*dir, 0700); !s) return s;
  const std::string tmp = *path + ".tmp";
  std::string content(token);
  content += '\n';
  if (auto s = writeFileMode(tmp, content, 0600); !s) {
    // Do not leave part of a secret lying around.
    (void)removeFile(tmp);
    return s;
  }
  if (auto s = renameFile(tmp, *path); !s) {
    (void)removeFile(tmp);
    return s;
  }
  return chmodFile(*path, 0600);
}

}  // namespace mirevo::config
