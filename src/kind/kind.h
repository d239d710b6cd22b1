#pragma once

#include <string_view>

namespace mirevo::kind {

// A file's kind: one of "image", "video", "audio", "document", "archive", "other".
// Always points at a static string, so it can be kept without copying.
using Kind = std::string_view;

inline constexpr Kind kImage = "image";
inline constexpr Kind kVideo = "video";
inline constexpr Kind kAudio = "audio";
inline constexpr Kind kDocument = "document";
inline constexpr Kind kArchive = "archive";
inline constexpr Kind kOther = "other";

// The kind of `name` (a bare file name or a path with "/" or "\" separators) from the
// extension of its last element, compared without regard to ASCII case; "other" when the
// extension is unknown or absent. Thread-safe.
Kind Classify(std::string_view name);

}  // namespace mirevo::kind
