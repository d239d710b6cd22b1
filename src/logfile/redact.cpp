#include <re2/re2.h>

#include "logfile/logfile.h"

namespace mirevo::logfile {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// An http(s) address up to its "?" (kept), then the query string (hidden). RE2 runs in time
// linear in the text, so a long or hostile line cannot stall the log.
const RE2& signedURL() {
  static const RE2 re(R"((https?://[^\s?"']+)\?[^\s"']*)");
  return re;
}

}  // namespace

std::string Redact(std::string_view p, const std::vector<std::string>& secrets) {
  std::string text(p);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string::npos;
         from = at + secret.size()) {
      out.append(text, from, at - from).append(kRedacted);
    }
    if (from == 0) continue;
    out.append(text, from);
    text = std::move(out);
  }
  RE2::GlobalReplace(&text, signedURL(), R"(\1?[redacted])");
  return text;
}

base::Result<std::size_t> Redactor::Write(std::string_view p) {
  const std::string text = Redact(p);
  auto n = w_.Write(text);
  if (!n) return base::Fail(n.error());
  if (*n < text.size()) return base::Fail(base::Error("short write"));
  return p.size();
}

}  // namespace mirevo::logfile
