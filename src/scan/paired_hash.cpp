#include "scan/paired_hash.h"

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
  std::optional<PairedFile> file;  // empty while idle
  std::optional<InputFile> in;
  std::span<std::byte> room;  // this lane's half of the buffer
  std::size_t begin = 0;      // [begin, end) of room: read, not yet hashed
  std::size_t end = 0;
  std::int64_t left = 0;  // bytes still to read

  std::span<const std::byte> inHand() const { return room.subspan(begin, end - begin); }
};

}  // namespace

void HashPaired(const base::Context& ctx, std::span<std::byte> buf,
                const std::function<std::optional<PairedFile>()>& next) {
  // Lanes need room for more than a few blocks to pair well; a small buffer is replaced.
  std::unique_ptr<std::byte[]> own;
  if (buf.size() < 64 * 1024) {
    own = std::make_unique_for_overwrite<std::byte[]>(64 * 1024);
    buf = std::span<std::byte>(own.get(), 64 * 1024);
  }
  const std::size_t half = buf.size() / 2 / kBlock * kBlock;
  std::array<Lane, 2> lanes;
  lanes[0].room = buf.first(half);
  lanes[1].room = buf.subspan(half, half);
  Sha256Lanes digest;

  const auto finish = [&](int l, base::Result<std::string> outcome) {
    PairedFile f = std::move(*lanes[l].file);
    lanes[l].file.reset();
    lanes[l].in.reset();
    digest.Reset(l);
    f.finished(std::move(outcome));
  };
  // Gives an idle lane its next file; false when there is none for now.
  const auto start = [&](int l) {
    for (;;) {
      if (ctx.Done()) return false;
      std::optional<PairedFile> f = next();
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
    auto n = lane.in->Read(lane.room.subspan(kept, want));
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
    finish(l, base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum->data()),
                                                sum->size())));
  };

  bool more = true;  // `next` may still give files
  for (;;) {
    for (int l = 0; l < 2; ++l) {
      if (!lanes[l].file && more) more = start(l);
    }
    const bool busy[2] = {lanes[0].file.has_value(), lanes[1].file.has_value()};
    if (!busy[0] && !busy[1]) return;
    // A file of many gigabytes must not hold up an interrupted scan until its last byte.
    if (auto st = ctx.Check(); !st) {
      for (int l = 0; l < 2; ++l) {
        if (busy[l]) finish(l, base::Fail(st.error()));
      }
      return;
    }
    bool ended = false;  // a lane went idle: it takes its next file before hashing goes on
    for (int l = 0; l < 2; ++l) {
      if (!busy[l] || lanes[l].inHand().size() >= kBlock) continue;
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
    if (ended) continue;
    if (busy[0] && busy[1]) {
      const auto [a, b] = digest.AbsorbBoth(lanes[0].inHand(), lanes[1].inHand());
      lanes[0].begin += a;
      lanes[1].begin += b;
    } else {
      const int l = busy[0] ? 0 : 1;
      // Alone, the lane hashes all it holds but a last part-block, which stays in front for
      // the next read as it would beside another lane.
      const auto hand = lanes[l].inHand();
      const std::size_t whole = hand.size() / kBlock * kBlock;
      digest.Absorb(l, hand.first(whole));
      lanes[l].begin += whole;
    }
  }
}

}  // namespace mirevo::scan
