/*
 * Builds an Error from an error_code, reading generic codes as errno and others as Win32 codes.
 */
#include "base/fs_error.h"

#include "base/win_util_win.h"

namespace mirevo::base {

Error FsError(std::string_view context, const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return Error::Os(context, ec.value());
  return WinError(context, static_cast<DWORD>(ec.value()));
}

}  // namespace mirevo::base
