#include "disk/disk.h"

#include <filesystem>
#include <system_error>

namespace mirevo::disk {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

fs::path fsPath(std::string_view p) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The absolute, lexically cleaned form of `p` without a trailing separator.
Result<fs::path> absoluteClean(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fsPath(p), ec);
  if (ec) return Fail(Error::Os("abs " + std::string(p), ec.default_error_condition().value()));
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

base::Json ToJSON(const Usage& u) {
  base::Json j = base::Json::object();
  j["path"] = u.Path;
  j["capacity_bytes"] = u.CapacityBytes;
  j["free_bytes"] = u.FreeBytes;
  return j;
}

Result<Usage> Measure(std::string_view path) { return Measure(path, QueryVolume); }

Result<Usage> Measure(std::string_view path, const VolumeQuery& query) {
  if (path.empty()) return Fail("caminho vazio");
  auto abs = absoluteClean(path);
  if (!abs) return Fail(abs.error());
  fs::path p = *abs;
  for (;;) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (!ec) break;
    if (ec != std::errc::no_such_file_or_directory) {
      return Fail(Error::Os("stat " + utf8(p), ec.default_error_condition().value()));
    }
    fs::path parent = p.parent_path();
    if (parent == p) {
      return Fail(base::Errorf("nenhum diretório existente em {} ou acima", utf8(*abs)));
    }
    p = std::move(parent);
  }
  const std::string measured = utf8(p);
  auto vol = query(measured);
  if (!vol) return Fail(base::Wrapf(vol.error(), "medindo {}", measured));
  return Usage{measured, vol->capacity, vol->free};
}

}  // namespace mirevo::disk
