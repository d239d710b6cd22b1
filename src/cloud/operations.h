#pragma once

// The named requests the runner makes of the realtime backend. Pairing goes straight through a
// Client and carries no credential; everything else goes through a Session, which adds the
// runner token to every request body. Every operation returns the Client's errors unchanged
// (ErrNoProject, dial, timeout, lost connection, unreadable reply, APIError) or the error of
// decoding its result record.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/client.h"

namespace mirevo::cloud {

// ---- Request records (members are written in this order) ----

struct PairStartRequest {
  std::string DeviceID;            // "deviceId", always written
  std::string Name;                // "name", left out when empty
  std::string Platform;            // "platform", left out when empty
  std::string Role;                // "role", left out when empty
  std::string Version;             // "version", left out when empty
  std::int64_t CapacityBytes = 0;  // "capacityBytes", always written
  std::int64_t FreeBytes = 0;      // "freeBytes", always written
};

struct PairClaimRequest {
  std::string DeviceID;  // "deviceId"
  std::string Code;      // "code"
  std::int64_t CapacityBytes = 0;
  std::int64_t FreeBytes = 0;
};

struct HelloRequest {
  std::string Version;  // "version"
  std::string Role;     // "role"
  std::int64_t CapacityBytes = 0;
  std::int64_t FreeBytes = 0;
};

struct AnnounceEntry {
  std::string SHA256;  // "sha256"
  std::int64_t Size = 0;
  std::string Kind;
  std::string RelPath;  // "relPath"
};

struct AnnounceRequest {
  std::vector<AnnounceEntry> Added;  // "added", an empty array when empty
  std::vector<std::string> Lost;     // "lost", an empty array when empty
};

// ---- Result records (missing members keep their zero value; unknown ones are ignored) ----

struct PairStartResponse {
  std::string RunnerID;   // "runnerId"
  std::string PairCode;   // "pairCode"
  std::string ExpiresAt;  // "expiresAt", RFC 3339 as sent
};

struct PairClaimResponse {
  std::string RunnerToken;  // "runnerToken"; empty while not approved
};

struct RunnerInfo {
  std::string ID, Name, Platform, Role, Version;
  std::int64_t DiarySeq = 0;  // "diarySeq"
};

struct Capacity {
  std::int64_t LibraryBytes = 0;
  std::int64_t RequiredBytes = 0;
  std::int64_t FreeBytes = 0;
  bool Fits = false;
};

struct HelloResponse {
  RunnerInfo Runner;
  std::int64_t Seq = 0;
  std::string Channel;        // "pushChannel"; takes LegacyChannel when empty
  std::string LegacyChannel;  // "channel"
  cloud::Capacity Capacity;
};

struct AnnounceResponse {
  bool Paused = false;
  std::int64_t Pending = 0;
  std::int64_t Threshold = 0;
  std::int64_t Added = 0;
  std::int64_t Lost = 0;
  std::int64_t Events = 0;
};

struct WantedItem {
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Kind, Name, NodeID, CapturedAt, URL, ExpiresAt;
};

struct WantedResponse {
  std::vector<WantedItem> Items;
  std::string NextCursor;  // empty on the last page
};

struct DiaryEvent {
  std::int64_t Seq = 0;
  std::string Kind;
  std::string Subject;
  std::string Payload;  // the member's JSON text; empty when absent
  std::string At;
};

struct DiarySinceResponse {
  std::vector<DiaryEvent> Events;
  std::int64_t Final = 0;
};

struct DiaryAckResponse {
  std::int64_t DiarySeq = 0;
};

// ---- Pairing, on a Client, without a credential ----

// runner:pairStart with the record as "data".
base::Result<PairStartResponse> PairStart(Client& client, const base::Context& ctx,
                                          const PairStartRequest& req);
// runner:pairClaim with the record as "data".
base::Result<PairClaimResponse> PairClaim(Client& client, const base::Context& ctx,
                                          const PairClaimRequest& req);

// ---- Token-bearing operations ----

// The token-bearing view of a Client; the client must outlive it. Safe for concurrent use as
// far as the Client is.
class Session {
 public:
  Session(Client& client, std::string token) : client_(&client), token_(std::move(token)) {}

  // runner:hello. An empty "pushChannel" is filled from "channel".
  base::Result<HelloResponse> Hello(const base::Context& ctx, const HelloRequest& req);
  // runner:announce; absent lists go out as empty arrays.
  base::Result<AnnounceResponse> Announce(const base::Context& ctx, const AnnounceRequest& req);
  // runner:wanted; a limit of 0 or less becomes 100, above 200 becomes 200; an empty cursor is
  // not sent.
  base::Result<WantedResponse> Wanted(const base::Context& ctx, std::int64_t limit,
                                      std::string_view cursor);
  // diary:since; a limit outside 1..500 becomes 500.
  base::Result<DiarySinceResponse> DiarySince(const base::Context& ctx, std::int64_t seq,
                                              std::int64_t limit);
  // diary:ack.
  base::Result<DiaryAckResponse> DiaryAck(const base::Context& ctx, std::int64_t seq);
  // blob:fetchDone, blob:fetchFailed, runner:thumbDone, runner:thumbFailed; no result.
  base::Status BlobFetchDone(const base::Context& ctx, std::string_view request_id,
                             std::int64_t size, std::string_view content_type);
  base::Status BlobFetchFailed(const base::Context& ctx, std::string_view request_id,
                               std::string_view reason);
  base::Status ThumbDone(const base::Context& ctx, std::string_view sha256, std::int64_t size,
                         std::string_view content_type);
  base::Status ThumbFailed(const base::Context& ctx, std::string_view sha256,
                           std::string_view reason);

  // One call with the token added to `body` (an object or null); the reply's payload goes to
  // `into` when given. For operations this file does not name yet.
  base::Status call(const base::Context& ctx, std::string_view plugin, std::string_view action,
                    const base::Json& body, const ResultDecoder& into = nullptr);

  Client& client() const { return *client_; }

 private:
  Client* client_;
  std::string token_;
};

// A Session of `client` with `token`.
Session Authenticated(Client& client, std::string token);

// The "data" of a token-bearing call: {"runnerToken": token} merged with the members of `body`
// (a body member of the same name wins), every object's keys in ascending byte order, numbers
// exact. A body that is neither an object nor null gives an error and nothing is sent.
base::Result<base::Json> withToken(std::string_view token, const base::Json& body);

// True when the error, or one it wraps, is an APIError whose message, in lower case, contains
// one of `needles` (given in lower case). Transport and local errors never match.
bool APIErrorContains(const base::Error& err, std::initializer_list<std::string_view> needles);

// True when the error, or one it wraps, is an APIError whose message contains "runnertoken" in
// any letter case: the backend no longer accepts this runner's credential.
bool IsCredential(const base::Error& err);

}  // namespace mirevo::cloud
