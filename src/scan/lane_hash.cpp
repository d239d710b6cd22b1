#include "scan/lane_hash.h"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/hex.h"
#include "scan/run_internal.h"
#include "scan/sha256_lanes.h"

namespace mirevo::scan {
namespace {

constexpr std::size_t kBlock = 64;

// One lane: the file it hashes and the bytes read but not yet hashed.
struct Lane {
  std::optional<LaneFile> file;  // empty while idle
  std::optional<InputFile> in;
  std::span<std::byte> room;  // this lane's part of the buffer
  std::size_t begin = 0;      // [begin, end) of room: read, not yet hashed
  std::size_t end = 0;
  std::int64_t left = 0;  // bytes still to read

  std::span<const std::byte> inHand() const { return room.subspan(begin, end - begin); }
};

}  // namespace

void HashInLanes(const base::Context& ctx, std::span<std::byte> buf,
                 const std::function<std::optional<LaneFile>()>& next, bool together) {
  constexpr int kLanes = Sha256Lanes::kLanes;
  // Lanes need room for more than a few blocks to run together well; a small buffer is
  // replaced.
  constexpr std::size_t kLeast = kLanes * 16 * 1024;
  std::unique_ptr<std::byte[]> own;
  if (buf.size() < kLeast) {
    own = std::make_unique_for_overwrite<std::byte[]>(kLeast);
    buf = std::span<std::byte>(own.get(), kLeast);
  }
  const std::size_t part = buf.size() / kLanes / kBlock * kBlock;
  std::array<Lane, kLanes> lanes;
  for (int l = 0; l < kLanes; ++l) lanes[l].room = buf.subspan(l * part, part);
  Sha256Lanes digest(together);

  const auto finish = [&](int l, base::Result<std::string> outcome) {
    LaneFile f = std::move(*lanes[l].file);
    lanes[l].file.reset();
    lanes[l].in.reset();
    digest.Reset(l);
    f.finished(std::move(outcome));
  };
  // Gives an idle lane its next file; false when there is none for now.
  const auto start = [&](int l) {
    for (;;) {
      if (ctx.Done()) return false;
      std::optional<LaneFile> f = next();
      if (!f) return false;
      auto in = f->open();
      if (!in) {
        f->finished(base::Fail(in.error()));
        continue;
      }
      if (auto st = checkBeforeHashing(*in, f->seen); !st) {
        f->finished(base::Fail(st.error()));
        continue;
      }
      Lane& lane = lanes[l];
      lane.left = f->seen.size;
      lane.begin = lane.end = 0;
      lane.in.emplace(std::move(*in));
      lane.file.emplace(std::move(*f));
      return true;
    }
  };
  // Reads more into a lane holding less than a block, keeping that part-block in front.
  const auto refill = [&](int l) -> base::Status {
    Lane& lane = lanes[l];
    const std::size_t kept = lane.end - lane.begin;
    if (kept > 0) std::memmove(lane.room.data(), lane.room.data() + lane.begin, kept);
    lane.begin = 0;
    lane.end = kept;
    // Never more than was seen: a file growing meanwhile is caught at the end, not read for
    // ever.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(lane.left, static_cast<std::int64_t>(lane.room.size() - kept)));
    const auto into = lane.room.subspan(kept, want);
    auto n = lane.file->read ? lane.file->read(*lane.in, into) : lane.in->Read(into);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrChanged());  // truncated meanwhile
    lane.end += *n;
    lane.left -= static_cast<std::int64_t>(*n);
    if (lane.file->after_read) lane.file->after_read(lane.file->seen.size - lane.left);
    return {};
  };
  // A lane whose bytes are all read and all but the last part-block hashed: checks the file
  // once more and hands over its digest.
  const auto complete = [&](int l) {
    Lane& lane = lanes[l];
    digest.Absorb(l, lane.inHand());
    lane.begin = lane.end;
    if (auto st = checkAfterHashing(*lane.in, lane.file->seen); !st) {
      finish(l, base::Fail(st.error()));
      return;
    }
    auto sum = digest.Finish(l);
    if (!sum) {
      finish(l, base::Fail("sha256: digest failed"));
      return;
    }
    finish(l, base::HexEncode(
                  std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size())));
  };

  for (;;) {
    // Idle lanes ask again every round: files queued while a long one is read join it.
    bool more = true;
    bool busy = false;
    for (int l = 0; l < kLanes; ++l) {
      if (!lanes[l].file && more) more = start(l);
      busy = busy || lanes[l].file.has_value();
    }
    if (!busy) return;
    // A file of many gigabytes must not hold up an interrupted scan until its last byte.
    if (auto st = ctx.Check(); !st) {
      for (int l = 0; l < kLanes; ++l) {
        if (lanes[l].file) finish(l, base::Fail(st.error()));
      }
      return;
    }
    bool ended = false;  // a lane went idle: it takes its next file before hashing goes on
    for (int l = 0; l < kLanes && !ctx.Done(); ++l) {
      if (!lanes[l].file || lanes[l].inHand().size() >= kBlock) continue;
      if (lanes[l].left > 0) {
        if (auto st = refill(l); !st) {
          finish(l, base::Fail(st.error()));
          ended = true;
          continue;
        }
      }
      // Still less than a block: the end of the file, or a short read to follow up.
      if (lanes[l].inHand().size() < kBlock) {
        if (lanes[l].left == 0) complete(l);
        ended = true;
      }
    }
    if (ended || ctx.Done()) continue;
    // Every busy lane holds at least a block; idle lanes offer nothing.
    Sha256Lanes::Spans hand;
    for (int l = 0; l < kLanes; ++l) {
      if (lanes[l].file) hand[l] = lanes[l].inHand();
    }
    const Sha256Lanes::Taken taken = digest.AbsorbTogether(hand);
    for (int l = 0; l < kLanes; ++l) lanes[l].begin += taken[l];
  }
}

}  // namespace mirevo::scan
