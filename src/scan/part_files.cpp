/*
 * Tells a scan which files are unfinished downloads: LoadPartFiles reads the journal, the
 * constructor turns its paths and the inbox into root-relative ones, and Contains then compares
 * text without touching the disk.
 */
#include <filesystem>
#include <system_error>

#include "scan/scan.h"

namespace mirevo::scan {
namespace {

// `path` below `root` as a "/"-separated relative path, both with their links resolved as
// far as they exist; nullopt when it lies elsewhere. The root itself gives "".
std::optional<std::string> relativeTo(const std::filesystem::path& root, std::string_view path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  const std::string r = root.generic_string();
  const std::string s = p.generic_string();
  if (s == r) return std::string();
  // The closing slash keeps siblings out: below root "/data", "/data/x" gives "x" while
  // "/database/x" gives nullopt. A root like "/" already ends in one.
  const std::string prefix = r.ends_with('/') ? r : r + "/";
  if (!s.starts_with(prefix)) return std::nullopt;
  return s.substr(prefix.size());
}

}  // namespace

PartFiles::PartFiles(std::string_view root_path, std::string_view inbox,
                     const std::vector<std::string>& journal) {
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(std::filesystem::path(root_path), ec);
  // With a root that cannot be resolved nothing is recorded, and Contains is false for every path.
  if (ec) return;
  if (!inbox.empty()) inbox_ = relativeTo(root, inbox);
  for (const auto& p : journal) {
    if (auto rel = relativeTo(root, p)) journal_.insert(std::move(*rel));
  }
}

bool PartFiles::Contains(std::string_view rel) const {
  if (journal_.contains(std::string(rel))) return true;
  if (!inbox_ || !rel.ends_with(".part")) return false;
  // An inbox that is the root itself covers every ".part" file; inbox "in" covers "in/a/b.part"
  // but not "inner/b.part".
  return inbox_->empty() ||
         (rel.size() > inbox_->size() && rel.starts_with(*inbox_) && rel[inbox_->size()] == '/');
}

base::Result<PartFiles> LoadPartFiles(const base::Context& ctx, index::DB& db,
                                      std::string_view root_path, std::string_view inbox) {
  auto journal = db.PullParts(ctx);
  if (!journal) return base::Fail(base::Wrapf(journal.error(), "reading the download journal"));
  return PartFiles(root_path, inbox, *journal);
}

}  // namespace mirevo::scan
