#pragma once

// SHA-256 of several messages side by side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace mirevo::scan {

// Up to kLanes SHA-256 digests computed together. On processors with the SHA extensions the
// blocks the messages have in hand are compressed in one pass: a single message leaves the SHA
// unit waiting for each round's result most of the time, and the other messages' rounds fill
// those waits (measured on one core: 1.5 times the bytes per second of one message with two
// lanes, 1.7 times with four). Elsewhere each lane is an ordinary OpenSSL digest.
class Sha256Lanes {
 public:
  static constexpr int kLanes = 4;
  using Digest = std::array<unsigned char, 32>;
  using Spans = std::array<std::span<const std::byte>, kLanes>;
  using Taken = std::array<std::size_t, kLanes>;

  // `together` false keeps the lanes apart even where the processor could run them together.
  explicit Sha256Lanes(bool together = Together());
  ~Sha256Lanes();
  Sha256Lanes(const Sha256Lanes&) = delete;
  Sha256Lanes& operator=(const Sha256Lanes&) = delete;

  // Whether this processor compresses several lanes in one pass.
  static bool Together();

  // Starts a new, empty message in `lane`.
  void Reset(int lane);
  // Absorbs data from the front of each lane's span: at least one block from each span that
  // holds one, and as many blocks as those lanes all have in common. Returns the bytes taken
  // from each; the rest stays with the caller for a later call, so the caller does best to
  // offer every lane about as much. A span shorter than a block may be left whole.
  Taken AbsorbTogether(const Spans& data);
  // Absorbs all of `data` into `lane`, without the other lanes.
  void Absorb(int lane, std::span<const std::byte> data);
  // The digest of the message in `lane`, which then starts a new, empty message. Empty when
  // OpenSSL failed on any step of that message (out of memory).
  std::optional<Digest> Finish(int lane);

 private:
  struct Lane;
  bool together_;
  std::array<std::unique_ptr<Lane>, kLanes> lanes_;
};

}  // namespace mirevo::scan
