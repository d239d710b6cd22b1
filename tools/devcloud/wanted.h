#pragma once

// Files the account wants on a runner, and the loopback HTTP endpoint that serves their
// bytes. Tests add items through the control API (POST /control/wanted) with their content
// and how it is to be served, faults included; runners page through them with runner:wanted
// and download each item's "url".
//
// An item added to /control/wanted is an object:
//   "name", "kind", "nodeId", "capturedAt"   listed as given
//   "content"                                the bytes, as text
//   "randomSize", "seed"                     or that many pseudo-random bytes from the seed
//   "sha256", "size"                         listed instead of the content's own digest and size
//   "status"                                 HTTP status of the download (200)
//   "noLength"                               no Content-Length: the body ends with the connection
//   "dropBytes", "appendBytes"               serve fewer bytes, or these extra bytes at the end
//   "corrupt"                                serve the first byte changed (same size)
//   "slow"                                   send half the body, then wait for the runner to go

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/backend.h"
#include "devcloud/control.h"

namespace mirevo::devcloud {

struct WantedBlob;

class Wanted {
 public:
  Wanted();
  // Stops the HTTP endpoint and waits for its connections.
  ~Wanted();
  Wanted(const Wanted&) = delete;
  Wanted& operator=(const Wanted&) = delete;

  // Adds the items of a control request ({"items":[...]}); returns {"items":[as listed]} or
  // sets `error`. Starts the HTTP endpoint on 127.0.0.1 the first time.
  Json Add(const Json& req, std::string* error);
  void Clear();
  // One page of runner:wanted: at most `limit` items (0 or less: 100, above 200: 200) from
  // the opaque `cursor`; "nextCursor" is empty on the last page. Sets `error` for a bad cursor.
  Json Page(std::int64_t limit, std::string_view cursor, std::string* error) const;
  // Number of download requests answered so far.
  std::int64_t Requests() const;

 private:
  struct Endpoint;
  std::string startLocked(std::string* error);

  mutable std::mutex mu_;
  std::vector<Json> items_;                                         // guarded by mu_
  std::map<std::string, std::shared_ptr<const WantedBlob>> blobs_;  // by id; guarded by mu_
  std::unique_ptr<Endpoint> endpoint_;                              // guarded by mu_ once started
};

// The runner:wanted operation, for the table of operations.
Operation WantedOperation();

// Serves /control/wanted (POST adds items, DELETE removes them all); nullopt for other routes.
std::optional<ControlResponse> HandleWantedControl(Backend& b, const ControlRequest& req,
                                                   const Json& body);

}  // namespace mirevo::devcloud
