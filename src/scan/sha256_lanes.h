#pragma once

// SHA-256 of two messages side by side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace mirevo::scan {

// Two SHA-256 digests computed together. On processors with the SHA extensions the blocks
// both messages have in hand are compressed in one pass: a single message leaves the SHA unit
// waiting for each round's result most of the time, and the second message's rounds fill those
// waits (about 1.5 times the bytes per second of one message). Elsewhere each lane is an
// ordinary OpenSSL digest and nothing is shared.
class Sha256Lanes {
 public:
  using Digest = std::array<unsigned char, 32>;

  // `together` false keeps the lanes apart even where the processor could run them together.
  explicit Sha256Lanes(bool together = Together());
  ~Sha256Lanes();
  Sha256Lanes(const Sha256Lanes&) = delete;
  Sha256Lanes& operator=(const Sha256Lanes&) = delete;

  // Whether this processor compresses two lanes in one pass.
  static bool Together();

  // Starts a new, empty message in `lane` (0 or 1).
  void Reset(int lane);
  // Absorbs data from the front of `a` into lane 0 and of `b` into lane 1: at least one block
  // from each that holds one. Returns the bytes taken from each; the rest stays with the
  // caller for a later call. Whole blocks are taken in pairs, so the caller does best to
  // offer both lanes about as much.
  std::pair<std::size_t, std::size_t> AbsorbBoth(std::span<const std::byte> a,
                                                 std::span<const std::byte> b);
  // Absorbs all of `data` into `lane`, without the other lane.
  void Absorb(int lane, std::span<const std::byte> data);
  // The digest of the message in `lane`, which then starts a new, empty message. Empty when
  // OpenSSL failed on any step of that message (out of memory).
  std::optional<Digest> Finish(int lane);

 private:
  struct Lane;
  bool together_;
  std::array<std::unique_ptr<Lane>, 2> lanes_;
};

}  // namespace mirevo::scan
