/*
 * Reports the capacity and free space of the volume behind a path that may not exist yet. The path
 * is made absolute and cleaned, then shortened one parent at a time until an entry exists, and
 * that entry goes to the volume query.
 */
#include "disk/disk.h"

#include <filesystem>
#include <system_error>

#include "base/fs_path.h"
#include "disk/platform.h"

namespace mirevo::disk {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

// The absolute, lexically cleaned form of `p` without a trailing separator.
Result<fs::path> absoluteClean(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(base::PathFromUTF8(p), ec);
  if (ec) return Fail(Error::Os("abs " + std::string(p), ec.default_error_condition().value()));
  abs = abs.lexically_normal();
  // A trailing separator leaves an empty file name, so "/a/b/" becomes "/a/b"; a bare root has no
  // relative part and is kept.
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
    // Only a missing entry moves the search upwards; a denied access, for example, ends it with an
    // error.
    if (ec != std::errc::no_such_file_or_directory) {
      return Fail(Error::Os("stat " + base::UTF8FromPath(p), ec.default_error_condition().value()));
    }
    fs::path parent = p.parent_path();
    // A root is its own parent, which ends the climb.
    if (parent == p) {
      return Fail(
          base::Errorf("nenhum diretório existente em {} ou acima", base::UTF8FromPath(*abs)));
    }
    p = std::move(parent);
  }
  const std::string measured = base::UTF8FromPath(p);
  auto vol = query(measured);
  if (!vol) return Fail(base::Wrapf(vol.error(), "medindo {}", measured));
  return Usage{measured, vol->capacity, vol->free};
}

}  // namespace mirevo::disk
