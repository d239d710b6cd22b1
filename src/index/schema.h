#pragma once

// The schema of index.db, one block of statements per version. Other runner versions open
// the same file, so names, types and constraints here must not change; new versions append.

#include <span>
#include <string_view>

namespace mirevo::index {

struct Migration {
  int version;
  std::string_view sql;  // executed as a whole inside the version's transaction
};

// All known migrations, by version ascending (1, 2, 3).
std::span<const Migration> Migrations();

}  // namespace mirevo::index
