#include "config/token.h"

#include <chrono>

#include "base/atomic_file.h"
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

base::Result<std::string> LoadToken(const base::Env& env) {
  auto path = TokenPath(env);
  if (!path) return base::Fail(path.error());
  auto text = readRegularFile(*path);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::string();
    return base::Fail(text.error());
  }
  return std::string(trimSpace(*text));
}

base::Status SaveToken(const base::Env& env, const base::Clock& clock, std::string_view token) {
  auto dir = Dir(env);
  if (!dir) return base::Fail(dir.error());
  auto path = TokenPath(env);
  if (!path) return base::Fail(path.error());
  auto config_path = Path(env);
  if (!config_path) return base::Fail(config_path.error());
  // The directory holds the credential, so it is created private to the user.
  if (auto s = base::MkdirAll(*dir, 0700); !s) return s;
  // Two savers would share runner.token.tmp; the configuration lock keeps them apart.
  auto lock = lockFile(*config_path + ".lock", std::chrono::seconds(10), clock);
  if (!lock) return base::Fail(lock.error());
  std::string content(token);
  content += '\n';
  // Written to runner.token.tmp with bits 0600, flushed, renamed over runner.token; the
  // temporary file is removed when anything fails, so no part of the secret is left lying.
  return base::WriteFileAtomic(*path, content, 0600);
}

}  // namespace mirevo::config
