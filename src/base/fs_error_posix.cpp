#include "base/fs_error.h"

namespace mirevo::base {

// Both categories carry errno values here.
Error FsError(std::string_view context, const std::error_code& ec) {
  return Error::Os(context, ec.value());
}

}  // namespace mirevo::base
