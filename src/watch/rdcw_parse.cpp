/*
 * Turns the raw byte buffer of a directory change notification into UTF-8 paths.
 * parseNotifications steps from record to record by byte offset, reads the header fields with
 * readU32, decodes the name with utf16LeToUtf8 and hands the joined path to the callback. No state
 * outlives a call, and lengths taken from the buffer are bounded before use.
 */
#include "watch/rdcw_parse.h"

#include <algorithm>

namespace mirevo::watch {

namespace {

// Built byte by byte, so neither alignment nor host byte order matters. The caller must ensure
// that at + 4 bytes exist.
std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::size_t kHeader = 12;  // NextEntryOffset, Action, FileNameLength
constexpr std::size_t kMinRecord = 16;

}  // namespace

std::string utf16LeToUtf8(std::span<const std::uint8_t> bytes, std::size_t units) {
  // Bounds a length the record claims; an odd trailing byte is dropped.
  units = std::min(units, bytes.size() / 2);
  auto unit = [&](std::size_t i) -> char16_t {
    return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  };
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate uses up one unit only, so the unit after it is still decoded.
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

void parseNotifications(std::span<const std::uint8_t> buf, std::string_view root,
                        const std::function<bool(std::string path)>& emit) {
  std::string prefix(root);
  if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != '/') prefix += '\\';
  std::size_t off = 0;
  while (buf.size() - off >= kMinRecord) {
    std::uint32_t next = readU32(buf, off);
    std::uint32_t name_len = readU32(buf, off + 8);
    auto name = utf16LeToUtf8(buf.subspan(off + kHeader), name_len / 2);
    if (!emit(prefix + name)) return;
    // Checking against the bytes left keeps off within buf.size(), so the unsigned subtraction in
    // the loop condition cannot wrap. With 64 bytes and off 40, a next of 24 ends the loop and 25
    // returns here.
    if (next == 0 || next > buf.size() - off) return;
    off += next;
  }
}

}  // namespace mirevo::watch
