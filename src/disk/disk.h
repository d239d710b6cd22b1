#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace mirevo::disk {

// A measurement as written into JSON reports.
struct Usage {
  std::string Path;                // the path actually measured
  std::int64_t CapacityBytes = 0;  // total size of the volume
  std::int64_t FreeBytes = 0;      // bytes available to this user (quotas honoured)
};

// {"path", "capacity_bytes", "free_bytes"} in that order.
base::Json ToJSON(const Usage& u);

// Measures the volume behind `path`, which need not exist: its nearest existing ancestor is
// measured and returned as Usage::Path. Errors: "caminho vazio" for an empty path; status
// errors other than "does not exist" unchanged; "nenhum diretório existente em %s ou acima"
// when nothing up to the top exists; "medindo %s: <cause>" when the query fails.
base::Result<Usage> Measure(std::string_view path);

// Capacity and space available to the calling user of the volume holding an existing path.
struct Volume {
  std::int64_t capacity = 0;
  std::int64_t free = 0;
};
using VolumeQuery = std::function<base::Result<Volume>(const std::string& path)>;

// Measure with another volume query: callers that are handed one, and tests.
base::Result<Usage> Measure(std::string_view path, const VolumeQuery& query);

}  // namespace mirevo::disk
