#pragma once

#include <string_view>
#include <system_error>

#include "base/error.h"

namespace mirevo::base {

// The error for a failed std::filesystem call: "context: <text>". Codes of the generic
// category are errno values and read like strerror, errno kept. On Windows, codes of the
// system category are Win32 error codes, which strerror does not know: they read as the
// system describes them (WinError), with an errno kept where one fits.
Error FsError(std::string_view context, const std::error_code& ec);

}  // namespace mirevo::base
