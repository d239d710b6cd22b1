/*
 * Reports whether a step's Delta counts as an index change and renders it as JSON, with the list
 * elements converted by the record overloads.
 */
#include "watch/delta.h"

namespace mirevo::watch {

// A Scanned entry counts by its presence, so a rescan with all counts zero still gives true.
bool Delta::Dirty() const {
  return !Entered.empty() || !Left.empty() || !Changed.empty() || !Moved.empty() ||
         !Scanned.empty();
}

void to_json(base::Json& j, const Change& c) {
  j = base::Json::object();
  j["root"] = c.Root;
  j["rel_path"] = c.RelPath;
  j["sha256"] = c.SHA256;
  j["size"] = c.Size;
}

void to_json(base::Json& j, const Move& m) {
  j = base::Json::object();
  j["root"] = m.Root;
  // May lie below another root than "root", because commit pairs renames by hash across roots.
  j["from"] = m.From;
  j["to"] = m.To;
  j["sha256"] = m.SHA256;
}

void to_json(base::Json& j, const ScanSummary& s) {
  j = base::Json::object();
  j["root"] = s.Root;
  j["hashed"] = s.Hashed;
  j["skipped"] = s.Skipped;
  j["marked_missing"] = s.MarkedMissing;
}

void to_json(base::Json& j, const RootError& e) {
  j = base::Json::object();
  j["root"] = e.Root;
  j["error"] = e.Err;
}

void to_json(base::Json& j, const Delta& d) {
  // Set first so that a Delta with nothing to report becomes {} and not null.
  j = base::Json::object();
  auto list = [&j](const char* key, const auto& v) {
    if (!v.empty()) j[key] = v;
  };
  list("entered", d.Entered);
  list("left", d.Left);
  list("changed", d.Changed);
  list("moved", d.Moved);
  list("scanned", d.Scanned);
  list("aborted", d.Aborted);
  list("recovered", d.Recovered);
  if (d.Unstable != 0) j["unstable"] = d.Unstable;
  if (d.Held != 0) j["held"] = d.Held;
}

}  // namespace mirevo::watch
