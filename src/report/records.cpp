/*
 * Turns the report records into JSON and reads a watch status back from text. The ToJSON overloads
 * build on each other, from a status down to its roots, cloud and watch parts, and small helpers
 * decide whether an empty value becomes null or is left out. ParseWatchStatus goes the other way
 * for the watch record: one reader per key writes straight into the record, and the first failure
 * in field order is returned instead of it. Both directions use the same keys, so a key changed in
 * one must change in the other.
 */
#include "report/records.h"

#include <fmt/format.h>

namespace mirevo::report {
namespace {

using base::Json;

// A list that is written as null when it has no elements.
template <typename T>
Json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& it : items) a.push_back(ToJSON(it));
  return a;
}

// A floating-point member. Whole values are written without a fraction ("0", not "0.0"),
// the way other producers of these reports write them.
Json number(double v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every integer below is exact
  // The range tests must come first: casting a double that int64 cannot hold is undefined, and NaN
  // fails them too. 12.0 becomes 12, while 12.5 falls through and stays a double.
  if (v > -kExact && v < kExact && v == static_cast<double>(static_cast<std::int64_t>(v))) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

// Member setters for omit-when-empty fields.
void putNonZero(Json& j, const char* key, std::int64_t v) {
  // A reader of the JSON cannot tell 0 from a value that was not set. readKey fits this, as it
  // accepts a missing key.
  if (v != 0) j[key] = v;
}
void putNonEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void putPresent(Json& j, const char* key, const std::optional<T>& v) {
  // An absent part leaves out its key, where listOrNull would write a null.
  if (v) j[key] = ToJSON(*v);
}

// ---- Reading

// Looks up `key` and, when present and not null, converts it with `read`.
template <typename F>
base::Status readKey(const Json& obj, const char* key, F read) {
  const Json* v = base::FindKey(obj, key);
  // The target keeps the value it had, so a state that lacks some keys still parses.
  if (v == nullptr || v->is_null()) return {};
  // Only the key given here is named. When a nested reader fails its own message is dropped, so a
  // bad "at" inside "paused" is reported as field "paused".
  if (!read(*v))
    return base::Fail(fmt::format("watch status: field \"{}\" has the wrong type", key));
  return {};
}

auto intInto(std::int64_t& out) {
  return [&out](const Json& v) {
    // The JSON type decides and not the value, so 5.0 is refused although it is whole. The
    // returned reader keeps a reference to `out`, which must outlive it.
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return true;
    }
    return false;
  };
}
auto textInto(std::string& out) {
  return [&out](const Json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}

}  // namespace

Json ToJSON(const index::KindStat& k) {
  Json j = Json::object();
  // These keys begin with a capital, unlike those of the other records, and readers of the output
  // match them exactly.
  j["Kind"] = k.Kind;
  j["Files"] = k.Files;
  j["Bytes"] = k.Bytes;
  return j;
}

Json ToJSON(const ScanResult& r) {
  Json j = Json::object();
  j["root"] = r.Root;
  j["status"] = r.Status;
  j["files_seen"] = r.FilesSeen;
  j["bytes_seen"] = r.BytesSeen;
  j["hashed"] = r.Hashed;
  j["skipped"] = r.Skipped;
  j["marked_missing"] = r.MarkedMissing;
  // Two seconds sharp is written as 2, and 2.5 stays 2.5.
  j["elapsed_seconds"] = number(r.ElapsedSecs);
  j["by_kind"] = listOrNull(r.ByKind);
  return j;
}

Json ToJSON(const RootStatus& r) {
  Json j = Json::object();
  j["path"] = r.Path;
  j["last_scan_at"] = r.LastScanAt;
  j["missing"] = r.Missing;
  j["by_kind"] = listOrNull(r.ByKind);
  j["total_files"] = r.TotalFiles;
  j["total_bytes"] = r.TotalBytes;
  return j;
}

Json ToJSON(const DiskStatus& d) {
  Json j = Json::object();
  j["path"] = d.Path;
  j["capacity_bytes"] = d.CapacityBytes;
  j["free_bytes"] = d.FreeBytes;
  return j;
}

Json ToJSON(const CloudFit& c) {
  Json j = Json::object();
  j["library_bytes"] = c.LibraryBytes;
  j["required_bytes"] = c.RequiredBytes;
  j["free_bytes"] = c.FreeBytes;
  j["fits"] = c.Fits;
  return j;
}

Json ToJSON(const PullStatus& p) {
  Json j = Json::object();
  j["inbox"] = p.Inbox;
  j["last_at"] = p.LastAt;
  j["downloaded"] = p.Downloaded;
  j["hash_mismatch"] = p.HashMismatch;
  j["size_mismatch"] = p.SizeMismatch;
  j["failed"] = p.Failed;
  j["remaining"] = p.Remaining;
  j["complete"] = p.Complete;
  j["disk_full"] = p.DiskFull;
  return j;
}

Json ToJSON(const CloudStatus& c) {
  Json j = Json::object();
  j["paired"] = c.Paired;
  j["server"] = c.Server;
  putNonEmpty(j, "project", c.Project);
  j["role"] = c.Role;
  j["device_id"] = c.DeviceID;
  putNonEmpty(j, "runner_id", c.RunnerID);
  j["last_hello_at"] = c.LastHelloAt;
  j["local_diary_seq"] = c.LocalDiarySeq;
  // Left out at 0, whereas local_diary_seq above is written even then.
  putNonZero(j, "server_diary_seq", c.ServerDiarySeq);
  j["pending_added"] = c.PendingAdded;
  j["pending_lost"] = c.PendingLost;
  j["announced"] = c.Announced;
  putPresent(j, "disk", c.Disk);
  j["offline"] = c.Offline;
  putNonEmpty(j, "offline_reason", c.OfflineReason);
  putPresent(j, "capacity", c.Capacity);
  putPresent(j, "pull", c.Pull);
  return j;
}

Json ToJSON(const WatchRootError& e) {
  Json j = Json::object();
  j["root"] = e.Root;
  j["error"] = e.Error;
  return j;
}

Json ToJSON(const WatchPaused& p) {
  Json j = Json::object();
  j["pending"] = p.Pending;
  j["threshold"] = p.Threshold;
  j["at"] = p.At;
  return j;
}

// Gone has no key here and ParseWatchStatus does not read one, so it is lost on a round trip and
// has to be set anew.
Json ToJSON(const WatchStatus& w) {
  Json j = Json::object();
  j["state"] = w.State;
  putNonZero(j, "pid", w.PID);
  j["started_at"] = w.StartedAt;
  j["updated_at"] = w.UpdatedAt;
  j["backend"] = w.Backend;
  j["mode"] = w.Mode;
  putNonEmpty(j, "reason", w.Reason);
  putNonZero(j, "watched_dirs", w.WatchedDirs);
  putNonZero(j, "total_dirs", w.TotalDirs);
  putNonZero(j, "limit", w.Limit);
  putNonZero(j, "budget", w.Budget);
  // Strings convert to JSON directly, without a ToJSON overload. An empty list is left out, not
  // written as null like by_kind.
  if (!w.Unwatched.empty()) j["unwatched"] = w.Unwatched;
  putNonZero(j, "unwatched_count", w.UnwatchedCount);
  // The test comes first because listOrNull would otherwise add the key with a null.
  if (!w.UnavailableRoots.empty()) j["unavailable_roots"] = listOrNull(w.UnavailableRoots);
  putNonZero(j, "last_batch_at", w.LastBatchAt);
  putPresent(j, "paused", w.Paused);
  putNonEmpty(j, "cloud_error", w.CloudError);
  return j;
}

Json ToJSON(const Status& s) {
  Json j = Json::object();
  // With no roots the key is still there, as null; "cloud" and "watch" below disappear when unset.
  j["roots"] = listOrNull(s.Roots);
  j["total_files"] = s.TotalFiles;
  j["total_bytes"] = s.TotalBytes;
  j["total_missing"] = s.TotalMissing;
  putPresent(j, "cloud", s.Cloud);
  putPresent(j, "watch", s.Watch);
  return j;
}

Json ToJSON(const Estimate& e) {
  Json j = Json::object();
  j["eligible_items"] = e.EligibleItems;
  j["per_item_bytes"] = e.PerItemBytes;
  j["cloud_bytes"] = e.CloudBytes;
  j["local_bytes"] = e.LocalBytes;
  j["reduction_percent"] = number(e.ReductionPercent);
  return j;
}

base::Result<WatchStatus> ParseWatchStatus(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(base::Error::Wrap("watch status", parsed.error()));
  const Json& j = *parsed;
  // Valid JSON of another shape, such as a list or a number, stops here, since the key lookups
  // below are meant for an object.
  if (!j.is_object()) return base::Fail("watch status: not a JSON object");

  WatchStatus w;
  const auto strings = [](std::vector<std::string>& out) {
    return [&out](const Json& v) {
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
        // Items are added as they are read, so a bad one leaves the list half filled. That does
        // not reach the caller, because the whole record is dropped on failure.
        out.push_back(e.get<std::string>());
      }
      return true;
    };
  };
  const auto rootErrors = [](std::vector<WatchRootError>& out) {
    return [&out](const Json& v) {
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_object()) return false;
        WatchRootError r;
        // Either key may be missing, which leaves that text as it was; an entry that is not an
        // object fails the whole list.
        if (!readKey(e, "root", textInto(r.Root)) || !readKey(e, "error", textInto(r.Error))) {
          return false;
        }
        out.push_back(std::move(r));
      }
      return true;
    };
  };
  const auto paused = [](std::optional<WatchPaused>& out) {
    return [&out](const Json& v) {
      if (!v.is_object()) return false;
      WatchPaused p;
      if (!readKey(v, "pending", intInto(p.Pending)) ||
          !readKey(v, "threshold", intInto(p.Threshold)) || !readKey(v, "at", intInto(p.At))) {
        return false;
      }
      // Assigned only after all three numbers were read, so a failure leaves the optional empty.
      out = p;
      return true;
    };
  };
  // The braces run all the readers, in the order written, before the loop looks at the first
  // result. With both "pid" and "mode" of a wrong type, the error names "pid". Keys not listed
  // here are ignored, so a state with extra fields still parses.
  for (auto st : {
           readKey(j, "state", textInto(w.State)),
           readKey(j, "pid", intInto(w.PID)),
           readKey(j, "started_at", intInto(w.StartedAt)),
           readKey(j, "updated_at", intInto(w.UpdatedAt)),
           readKey(j, "backend", textInto(w.Backend)),
           readKey(j, "mode", textInto(w.Mode)),
           readKey(j, "reason", textInto(w.Reason)),
           readKey(j, "watched_dirs", intInto(w.WatchedDirs)),
           readKey(j, "total_dirs", intInto(w.TotalDirs)),
           readKey(j, "limit", intInto(w.Limit)),
           readKey(j, "budget", intInto(w.Budget)),
           readKey(j, "unwatched", strings(w.Unwatched)),
           readKey(j, "unwatched_count", intInto(w.UnwatchedCount)),
           readKey(j, "unavailable_roots", rootErrors(w.UnavailableRoots)),
           readKey(j, "last_batch_at", intInto(w.LastBatchAt)),
           readKey(j, "paused", paused(w.Paused)),
           readKey(j, "cloud_error", textInto(w.CloudError)),
       }) {
    if (!st) return base::Fail(st.error());
  }
  return w;
}

}  // namespace mirevo::report
