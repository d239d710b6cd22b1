#pragma once

#include "base/fs_path.h"

namespace mirevo::watch {

// The platform's path separator.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

}  // namespace mirevo::watch
