#pragma once

// Image derivation: whether an image already fits a bound, or an upright, scaled JPEG of it.
// Used by the blob request server's workers for thumbnails and "view" renditions.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/log_sink.h"
#include "base/task_group.h"
#include "blobserve/source.h"

namespace mirevo::blobserve {

enum deriveState : int {
  deriveFailed = 0,   // no rendition: unreadable, undecodable, over a limit, cancelled, crashed
  deriveFits = 1,     // the longer displayed edge is within the bound: send the file unchanged
  deriveEncoded = 2,  // payload holds a JPEG rendition
};

struct deriveResult {
  std::string payload;      // the JPEG bytes; empty unless encoded
  std::string contentType;  // "image/jpeg" when encoded, else empty
  deriveState state = deriveFailed;
};

// Whether a JPEG far larger than the target may be decoded at a reduced DCT scale (never below
// twice the target in either dimension) before resampling.
enum class dctScaling { allowed, off };

// The limits and shared state one derivation runs under; the server owns one for all workers.
struct deriveEnv {
  std::int64_t max_decode_bytes = 268'435'456;
  std::int64_t max_decode_pixels = 80'000'000;
  std::int64_t max_heic_decode_pixels = 50'000'000;
  int jpeg_quality = 82;
  dctScaling dct_scaling = dctScaling::allowed;
  base::Semaphore* heic_slots = nullptr;  // permits for HEIC decodes; must be set
  base::LogSink* log = nullptr;           // where a decoder crash is reported; may be null
};

// Derives a rendition of the image in `file` (of `size` bytes) whose longer displayed edge is
// at most `bound` pixels (at least 1). Never fails otherwise than through deriveFailed: decoder
// errors, hostile headers and exceptions inside a decoder are contained. Waits for a HEIC
// permit only as long as `ctx` lives. Safe to call from several threads at once.
deriveResult derive(const base::Context& ctx, byteSource& file, std::int64_t size, int bound,
                    const deriveEnv& env);

}  // namespace mirevo::blobserve
