#include "posix_compat.h"

#include <cstring>

extern "C" char* strerror_r(int err, char* buf, std::size_t len) {
  // strerror_s always terminates the text, cutting it to fit.
  if (strerror_s(buf, len, err) != 0 && len > 0) buf[0] = '\0';
  return buf;
}
