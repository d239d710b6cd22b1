#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace mirevo::watch {

// Decodes `units` UTF-16LE code units from `bytes` into UTF-8, stopping early at a NUL unit
// or at the end of `bytes`. Unpaired surrogates become U+FFFD.
std::string utf16LeToUtf8(std::span<const std::uint8_t> bytes, std::size_t units);

// Walks a chain of FILE_NOTIFY_INFORMATION records (NextEntryOffset, Action, FileNameLength,
// then the UTF-16LE name) as ReadDirectoryChangesW leaves them in its buffer. For each record
// it calls `emit` with the record's name joined to `root` by a backslash; parsing stops when
// `emit` returns false, at a record whose NextEntryOffset is 0, or when fewer than 16 bytes
// remain. A name that runs past the end of the buffer is cut at the buffer's end.
void parseNotifications(std::span<const std::uint8_t> buf, std::string_view root,
                        const std::function<bool(std::string path)>& emit);

}  // namespace mirevo::watch
