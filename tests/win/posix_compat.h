#pragma once

// POSIX pieces that portable sources use and MinGW's C runtime lacks. Force-included (-include)
// into the portable sources that the Win32 test programs link; never part of the product.

#include <cstddef>

// The GNU form: returns the message, which may or may not be written into buf.
extern "C" char* strerror_r(int err, char* buf, std::size_t len);
