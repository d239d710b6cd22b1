#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace mirevo::watch {

// A file that entered, left or changed at a path.
struct Change {
  std::string Root{};     // root path as registered
  std::string RelPath{};  // "/"-separated path below the root
  std::string SHA256{};   // lower-case hex
  std::int64_t Size = 0;

  bool operator==(const Change&) const = default;
};

// A vanished path and a new path recognised as one file that moved.
struct Move {
  std::string Root{};  // root of the new path
  std::string From{};  // old relative path
  std::string To{};    // new relative path
  std::string SHA256{};

  bool operator==(const Move&) const = default;
};

// A root rescanned in full during a step; counts copied from the scan result.
struct ScanSummary {
  std::string Root{};
  std::int64_t Hashed = 0;
  std::int64_t Skipped = 0;
  std::int64_t MarkedMissing = 0;

  bool operator==(const ScanSummary&) const = default;
};

// A root whose check or rescan failed, with the error text.
struct RootError {
  std::string Root{};
  std::string Err{};

  bool operator==(const RootError&) const = default;
};

// What one engine step did.
struct Delta {
  std::vector<Change> Entered{};
  std::vector<Change> Left{};
  std::vector<Change> Changed{};
  std::vector<Move> Moved{};
  std::vector<ScanSummary> Scanned{};
  std::vector<RootError> Aborted{};
  std::vector<std::string> Recovered{};
  std::int64_t Unstable = 0;  // pending paths still changing at the end of the step
  std::int64_t Held = 0;      // disappearances held back during the step

  // True when the step changed the index: something entered, left, changed, moved or was
  // rescanned. Aborted, Recovered, Unstable and Held alone never make a delta dirty.
  bool Dirty() const;

  bool operator==(const Delta&) const = default;
};

// JSON forms. A Delta leaves out empty lists and zero counts; the records keep every member.
void to_json(base::Json& j, const Change& c);
void to_json(base::Json& j, const Move& m);
void to_json(base::Json& j, const ScanSummary& s);
void to_json(base::Json& j, const RootError& e);
void to_json(base::Json& j, const Delta& d);

}  // namespace mirevo::watch
