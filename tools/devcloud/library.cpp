/*
 * Keeps a model of each runner's held blobs and of a diary of numbered events. Runner operations
 * announce blobs, page through the diary and acknowledge it, working directly on the backend's
 * library, while the control routes read a copy from LibrarySnapshot and change it through
 * EditLibrary. The diary must stay in ascending seq order, because DiarySinceOp finds its start by
 * binary search; the control route keeps that order by appending after FinalSeq().
 */
#include "devcloud/library.h"

#include <algorithm>
#include <ctime>

#include "devcloud/backend.h"
#include "devcloud/control.h"

namespace mirevo::devcloud {

namespace {

// Gives an empty string for a missing member, a wrong type or a value that is not an object, so
// callers need no checks of their own.
std::string Str(const Json& obj, const char* key) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  return obj.is_object() && it != obj.end() && it->is_string() ? it->get<std::string>()
                                                               : std::string();
}

// Accepts floats as well and cuts them toward zero, so 3.9 reads as 3. nullopt keeps a missing
// number apart from 0.
std::optional<std::int64_t> Int(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                               : it->get<std::int64_t>();
}

Json EventJSON(const DiaryEntry& e) {
  return {{"seq", e.seq},
          {"kind", e.kind},
          {"subject", e.subject},
          {"payload", e.payload},
          {"at", e.at}};
}

ControlResponse Reply(int status, Json body) {
  ControlResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string RFC3339UTC(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // A four-digit year gives 20 characters plus the terminator. Fractions of a second are not
  // written.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Validates both lists in full before touching the library, so one bad entry leaves everything as
// it was.
CallResult AnnounceOp(CallContext& c) {
  const Json* added = c.data.is_object() && c.data.contains("added") ? &c.data["added"] : nullptr;
  const Json* lost = c.data.is_object() && c.data.contains("lost") ? &c.data["lost"] : nullptr;
  if (!added || !lost || !added->is_array() || !lost->is_array()) {
    return CallResult::Err("invalid request", "\"added\" and \"lost\" must be arrays");
  }
  for (const Json& e : *added) {
    // Checks the length only, not that the characters are hex digits.
    if (Str(e, "sha256").size() != 64) return CallResult::Err("invalid request", "bad sha256");
  }
  for (const Json& h : *lost) {
    if (!h.is_string()) return CallResult::Err("invalid request", "\"lost\" holds digests");
  }
  Library& lib = c.backend.library();
  // Creates the runner's entry if needed, so a runner that announced nothing still appears in GET
  // /control/library.
  auto& held = lib.held[c.runner->id];
  // Counted before the pause test, so paused announces are included.
  ++lib.announces;
  c.backend.BumpLocked();

  // Counts only digests the runner is known to hold; losing an unknown one does not add to the
  // total.
  const std::int64_t pending = std::count_if(lost->begin(), lost->end(), [&](const Json& h) {
    return held.contains(h.get<std::string>());
  });
  // A threshold of 0 turns pausing off. With 10, ten pending losses go through and eleven pause,
  // and then neither the additions nor the losses are applied.
  if (lib.pause_threshold > 0 && pending > lib.pause_threshold) {
    return CallResult::Ok({{"paused", true},
                           {"pending", pending},
                           {"threshold", lib.pause_threshold},
                           {"added", 0},
                           {"lost", 0},
                           {"events", 0}});
  }
  for (const Json& e : *added) {
    held[Str(e, "sha256")] =
        HeldBlob{Int(e, "size").value_or(0), Str(e, "kind"), Str(e, "relPath")};
  }
  // Runs after the additions, so a digest in both lists ends up not held. The counts in the reply
  // are the list lengths, not the number of entries changed.
  for (const Json& h : *lost) held.erase(h.get<std::string>());
  return CallResult::Ok({{"paused", false},
                         {"pending", 0},
                         {"threshold", lib.pause_threshold},
                         {"added", added->size()},
                         {"lost", lost->size()},
                         {"events", 0}});
}

CallResult DiarySinceOp(CallContext& c) {
  const std::int64_t seq = Int(c.data, "seq").value_or(0);
  std::int64_t limit = Int(c.data, "limit").value_or(500);
  // Out-of-range limits become 500 rather than the nearest bound: 0 and 1000 both give 500.
  if (limit < 1 || limit > 500) limit = 500;
  const Library& lib = c.backend.library();
  Json events = Json::array();
  // Finds the first entry with a greater seq: in a diary of 1 to 5, seq 3 starts at 4. "final" in
  // the reply tells the runner whether more remains.
  auto it = std::upper_bound(lib.diary.begin(), lib.diary.end(), seq,
                             [](std::int64_t s, const DiaryEntry& e) { return s < e.seq; });
  for (; it != lib.diary.end() && std::ssize(events) < limit; ++it)
    events.push_back(EventJSON(*it));
  return CallResult::Ok({{"events", std::move(events)}, {"final", lib.FinalSeq()}});
}

CallResult DiaryAckOp(CallContext& c) {
  auto seq = Int(c.data, "seq");
  if (!seq) return CallResult::Err("invalid request", "\"seq\" is required");
  Library& lib = c.backend.library();
  // Every acknowledgement is logged as it came, but diary_seq never moves back: 7 then 5 logs both
  // and leaves 7.
  lib.acks[c.runner->id].push_back(*seq);
  c.runner->diary_seq = std::max(c.runner->diary_seq, *seq);
  c.backend.BumpLocked();
  return CallResult::Ok({{"diarySeq", c.runner->diary_seq}});
}

std::optional<ControlResponse> HandleLibraryControl(Backend& b, const std::string& method,
                                                    const std::string& path, const Json& body) {
  if (method == "GET" && path == "/control/library") {
    const Library lib = b.LibrarySnapshot();
    Json runners = Json::object();
    for (const auto& [id, held] : lib.held) {
      Json list = Json::array();
      for (const auto& [sha, blob] : held) {
        list.push_back({{"sha256", sha},
                        {"size", blob.size},
                        {"kind", blob.kind},
                        {"relPath", blob.rel_path}});
      }
      runners[id]["held"] = std::move(list);
    }
    // A runner may have acknowledged without announcing; its object then has "acks" but no "held".
    for (const auto& [id, acks] : lib.acks) runners[id]["acks"] = acks;
    return Reply(200, {{"pauseThreshold", lib.pause_threshold},
                       {"announces", lib.announces},
                       {"final", lib.FinalSeq()},
                       {"runners", std::move(runners)}});
  }
  if (method != "POST") return std::nullopt;
  if (path == "/control/announce") {
    auto t = Int(body, "pauseThreshold");
    if (!t || *t < 0) return Reply(400, {{"error", "\"pauseThreshold\" (>= 0) is required"}});
    b.EditLibrary([&](Library& lib) { lib.pause_threshold = *t; });
    return Reply(200, Json::object());
  }
  if (path == "/control/diary") {
    const Json events = body.value("events", Json::array());
    const std::int64_t count = Int(body, "count").value_or(0);
    if (!events.is_array() || count < 0) {
      return Reply(400, {{"error", "\"events\" must be an array, \"count\" not negative"}});
    }
    std::int64_t final_seq = 0;
    // Taken once, so all entries of this request without their own "at" share one time.
    const std::string now = RFC3339UTC(b.Now());
    b.EditLibrary([&](Library& lib) {
      auto append = [&](const Json& e) {
        std::string at = Str(e, "at");
        lib.diary.push_back(DiaryEntry{lib.FinalSeq() + 1, Str(e, "kind"), Str(e, "subject"),
                                       e.value("payload", Json::object()), at.empty() ? now : at});
      };
      for (const Json& e : events) append(e);
      // The request body itself serves as the template for the repeated entries. Two "events" with
      // "count" 3 append five entries, the listed ones first.
      for (std::int64_t i = 0; i < count; ++i) append(body);
      final_seq = lib.FinalSeq();
    });
    return Reply(200, {{"final", final_seq}});
  }
  return std::nullopt;
}

// Returns a copy, so the caller can build its reply after the lock is released.
Library Backend::LibrarySnapshot() const {
  std::lock_guard lock(mu_);
  return library_;
}

void Backend::EditLibrary(const std::function<void(Library&)>& edit) {
  mutate([&] {
    // The bump belongs to the same mutation as the edit, so a change made this way can wake a
    // waiting GET.
    edit(library_);
    BumpLocked();
  });
}

}  // namespace mirevo::devcloud
