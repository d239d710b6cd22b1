#pragma once

// What the stand-in backend keeps of the account's library for the sync pass: the set of
// content hashes each runner has announced (kept per runner, across connections), the pause
// rule for removals, and the account's event diary with each runner's acknowledgements.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo::devcloud {

// A time as the backend writes it in its answers: RFC 3339 in UTC, whole seconds.
std::string RFC3339UTC(std::chrono::system_clock::time_point t);

struct CallContext;
struct CallResult;
struct ControlResponse;
class Backend;

// One hash as a runner announced it.
struct HeldBlob {
  std::int64_t size = 0;
  std::string kind;
  std::string rel_path;

  bool operator==(const HeldBlob&) const = default;
};

struct DiaryEntry {
  std::int64_t seq = 0;
  std::string kind;
  std::string subject;
  nlohmann::json payload;
  std::string at;
};

struct Library {
  // Runner id → hash → what it announced.
  std::map<std::string, std::map<std::string, HeldBlob>> held;
  // An announce whose removals of held hashes exceed this is refused ("paused") and applies
  // nothing; 0 never pauses. The web app's confirmation is played by raising it.
  std::int64_t pause_threshold = 0;
  // Announce requests answered, paused ones included.
  std::int64_t announces = 0;
  // The account's diary, by seq ascending (1, 2, 3, ...).
  std::vector<DiaryEntry> diary;
  // Runner id → every sequence it acknowledged, in order.
  std::map<std::string, std::vector<std::int64_t>> acks;

  // The highest diary sequence, 0 when the diary is empty.
  std::int64_t FinalSeq() const { return diary.empty() ? 0 : diary.back().seq; }
};

// Handlers of runner:announce, diary:since and diary:ack (operations.cpp lists them).
CallResult AnnounceOp(CallContext& c);
CallResult DiarySinceOp(CallContext& c);
CallResult DiaryAckOp(CallContext& c);

// The control routes of the library, or nullopt for any other route:
//   GET  /control/library   {"pauseThreshold","announces","final","runners":{id:{"held":[...],
//                            "acks":[...]}}}
//   POST /control/announce  {"pauseThreshold"}
//   POST /control/diary     {"events":[{"kind","subject","payload","at"}]} and/or
//                            {"count": n, "kind", "subject"}: appended with the next sequences
//                            -> {"final"}
std::optional<ControlResponse> HandleLibraryControl(Backend& b, const std::string& method,
                                                    const std::string& path,
                                                    const nlohmann::json& body);

}  // namespace mirevo::devcloud
