/*
 * Builds the JSON bodies of the pairing, runner, diary, blob and thumbnail requests, sends them
 * through a Client, and turns the replies into typed records. Pairing requests go straight to
 * Client::Call, while Session's requests first pass through Session::call, which merges the runner
 * token into the body. For replies that fill a record, callFor wraps a list of field reads into a
 * decoder that Call runs on the payload, so a member of the wrong type fails that attempt instead
 * of yielding a half-filled record. The acknowledgement-style requests at the end return just a
 * status.
 */
#include "cloud/operations.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace mirevo::cloud {
namespace {

using base::Json;

// Reads the members of one result object into a record, the way the backend's replies are
// decoded everywhere: exact key first, then without regard to letter case; missing and null
// members keep the zero value; a member of the wrong type fails the whole decoding.
class recordReader {
 public:
  // Keeps a reference to `obj` but copies `record`, so the JSON value must outlive the reader.
  recordReader(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}

  // On a mismatch `out` keeps its previous value; the error surfaces later through Done().
  void Str(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, *v, "string");
    out = v->get<std::string>();
  }
  void Int(std::string_view key, std::int64_t& out) {
    const Json* v = find(key);
    if (!v) return;
    // is_number_integer() is also true for unsigned values, so those are split off and
    // range-checked below: 9223372036854775807 is accepted, 9223372036854775808 is a mismatch. A
    // value held as floating point is a mismatch too, even when it is whole.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      mismatch(key, *v, "int64");
    }
  }
  void Bool(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(key, *v, "bool");
    out = v->get<bool>();
  }
  // The member's JSON text as it would be written again; empty when absent.
  void Raw(std::string_view key, std::string& out) {
    // Looks the key up directly instead of through find(), so an explicit null is kept as JSON
    // text rather than treated as missing, and an earlier error does not stop the read. There is
    // no type check: the member may have any shape.
    if (const Json* v = base::FindKey(obj_, key)) out = base::DumpJSON(*v, -1);
  }
  // An object member, read by `fn(recordReader&)`.
  template <typename F>
  void Object(std::string_view key, std::string_view record, F&& fn) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_object()) return mismatch(key, *v, "object");
    // The nested reader carries its own record name, so a bad member is reported against the inner
    // record, as in "RunnerInfo.id".
    recordReader inner(*v, record);
    fn(inner);
    // Without this step an error inside the nested object would be lost with `inner`, and Done()
    // would report success.
    if (!err_) err_ = inner.err_;
  }
  // An array member of objects, each read into a new T by `fn(recordReader&, T&)`.
  template <typename T, typename F>
  void Array(std::string_view key, std::string_view record, std::vector<T>& out, F&& fn) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, *v, "array");
    // Reached only once the member is known to be an array; a missing or null one leaves `out` as
    // it was.
    out.clear();
    for (const Json& item : *v) {
      T t{};
      // A null element still adds a default T, so the result keeps the length and positions of the
      // JSON array.
      if (!item.is_null()) {
        // Here the wanted type is the element's record: a string inside "items" gives "json:
        // cannot unmarshal string into field WantedResponse.items of type WantedItem".
        if (!item.is_object()) return mismatch(key, item, record);
        recordReader inner(item, record);
        fn(inner, t);
        // The first bad element ends the loop; `out` then holds just the elements before it.
        if (inner.err_) {
          if (!err_) err_ = inner.err_;
          return;
        }
      }
      out.push_back(std::move(t));
    }
  }

  // Has to be called after the reads, since they return nothing themselves and a failure is
  // visible only here.
  base::Status Done() const {
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  // Once an error is recorded this returns null, which turns the later Str, Int, Bool, Object and
  // Array reads into no-ops. Field lists can therefore run straight through without checking after
  // each read.
  const Json* find(std::string_view key) {
    if (err_) return nullptr;
    const Json* v = base::FindKey(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  // Keeps the first error only. A "runnerId" of 7 gives "json: cannot unmarshal number into field
  // PairStartResponse.runnerId of type string".
  void mismatch(std::string_view key, const Json& v, std::string_view want) {
    if (!err_) {
      err_ = base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", v.type_name(),
                          record_, key, want);
    }
  }

  const Json& obj_;
  std::string record_;
  std::optional<base::Error> err_;
};

// A result payload that is not an object (the client hands over the outer reply then, or a
// bare value) cannot fill a record.
base::Status expectObject(const Json& payload, std::string_view record) {
  // Null passes here and leaves the record at its defaults, because decodeInto returns before it
  // builds a reader.
  if (payload.is_object() || payload.is_null()) return {};
  return base::Fail(base::Errorf("json: cannot unmarshal {} into {}", payload.type_name(), record));
}

// A Call decoder that fills `*out` from the payload, so that a reply that does not fit counts
// as a failed attempt (and is retried) like any other unreadable reply.
template <typename T, typename F>
ResultDecoder decodeInto(T* out, std::string_view record, F fill) {
  // Captures the `out` pointer and the `record` view, not copies of what they refer to, so both
  // must stay valid until the last attempt has run. The record is reset on every run, because an
  // earlier attempt may have filled part of it before failing.
  return [out, record, fill](const Json& payload) -> base::Status {
    if (auto s = expectObject(payload, record); !s) return s;
    *out = T{};
    if (payload.is_null()) return {};
    recordReader r(payload, record);
    fill(r, *out);
    return r.Done();
  };
}

// Runs one call whose reply fills a record of type T.
template <typename T, typename Caller, typename F>
base::Result<T> callFor(Caller&& call, std::string_view record, F fill) {
  // The decoder writes into this local, which works because the call blocks until it is done with
  // the decoder. It is returned only on success, so a partly filled record does not reach the
  // caller.
  T out{};
  if (auto s = call(decodeInto(&out, record, std::move(fill))); !s) return base::Fail(s.error());
  return out;
}

// Every object of `j`, at any depth, with its keys in ascending byte order.
Json sortedKeys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    // Array elements keep their order; only objects inside them are rearranged.
    for (const Json& v : j) out.push_back(sortedKeys(v));
    return out;
  }
  if (!j.is_object()) return j;
  // Points at the members of `j` instead of copying them. Inserting from the ordered map yields
  // sorted keys: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  std::map<std::string, const Json*> members;
  for (auto it = j.begin(); it != j.end(); ++it) members[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = sortedKeys(*v);
  return out;
}

}  // namespace

// Carries no runner token. Empty optional strings are left out of the body, whereas the device id
// and both byte counts are sent even when empty or zero.
base::Result<PairStartResponse> PairStart(Client& client, const base::Context& ctx,
                                          const PairStartRequest& req) {
  Json body = Json::object();
  body["deviceId"] = req.DeviceID;
  if (!req.Name.empty()) body["name"] = req.Name;
  if (!req.Platform.empty()) body["platform"] = req.Platform;
  if (!req.Role.empty()) body["role"] = req.Role;
  if (!req.Version.empty()) body["version"] = req.Version;
  body["capacityBytes"] = req.CapacityBytes;
  body["freeBytes"] = req.FreeBytes;
  return callFor<PairStartResponse>(
      [&](const ResultDecoder& d) { return client.Call(ctx, "runner", "pairStart", body, d); },
      "PairStartResponse",
      [](recordReader& r, PairStartResponse& o) {
        r.Str("runnerId", o.RunnerID);
        r.Str("pairCode", o.PairCode);
        r.Str("expiresAt", o.ExpiresAt);
      });
}

// Also sent without a token: the reply's runnerToken is the member that withToken later puts into
// each Session request.
base::Result<PairClaimResponse> PairClaim(Client& client, const base::Context& ctx,
                                          const PairClaimRequest& req) {
  Json body = Json::object();
  body["deviceId"] = req.DeviceID;
  body["code"] = req.Code;
  body["capacityBytes"] = req.CapacityBytes;
  body["freeBytes"] = req.FreeBytes;
  return callFor<PairClaimResponse>(
      [&](const ResultDecoder& d) { return client.Call(ctx, "runner", "pairClaim", body, d); },
      "PairClaimResponse",
      [](recordReader& r, PairClaimResponse& o) { r.Str("runnerToken", o.RunnerToken); });
}

// A null body yields an object with just the token; any other non-object is refused, since it has
// no members to merge.
base::Result<Json> withToken(std::string_view token, const Json& body) {
  Json merged = Json::object();
  merged["runnerToken"] = std::string(token);
  if (!body.is_null()) {
    if (!body.is_object()) {
      return base::Fail(
          base::Errorf("json: cannot unmarshal {} into map of request members", body.type_name()));
    }
    // Copied after the token, so a body member that is itself named "runnerToken" replaces the
    // session's value.
    for (auto it = body.begin(); it != body.end(); ++it) merged[it.key()] = it.value();
  }
  return sortedKeys(merged);
}

// A body that cannot be merged fails here, before the client is asked to send anything.
base::Status Session::call(const base::Context& ctx, std::string_view plugin,
                           std::string_view action, const Json& body, const ResultDecoder& into) {
  auto data = withToken(token_, body);
  if (!data) return base::Fail(data.error());
  return client_->Call(ctx, plugin, action, *data, into);
}

// Client cannot be copied, so the session works on the caller's object, which must outlive it.
Session Authenticated(Client& client, std::string token) {
  return Session(client, std::move(token));
}

base::Result<HelloResponse> Session::Hello(const base::Context& ctx, const HelloRequest& req) {
  Json body = Json::object();
  body["version"] = req.Version;
  body["role"] = req.Role;
  body["capacityBytes"] = req.CapacityBytes;
  body["freeBytes"] = req.FreeBytes;
  auto out = callFor<HelloResponse>(
      [&](const ResultDecoder& d) { return call(ctx, "runner", "hello", body, d); },
      "HelloResponse",
      [](recordReader& r, HelloResponse& o) {
        // The nested lambdas write straight into `o` by reference; if "runner" is missing or null,
        // o.Runner simply keeps its defaults.
        r.Object("runner", "RunnerInfo", [&](recordReader& in) {
          in.Str("id", o.Runner.ID);
          in.Str("name", o.Runner.Name);
          in.Str("platform", o.Runner.Platform);
          in.Str("role", o.Runner.Role);
          in.Str("version", o.Runner.Version);
          in.Int("diarySeq", o.Runner.DiarySeq);
        });
        r.Int("seq", o.Seq);
        r.Str("pushChannel", o.Channel);
        r.Str("channel", o.LegacyChannel);
        r.Object("capacity", "Capacity", [&](recordReader& in) {
          in.Int("libraryBytes", o.Capacity.LibraryBytes);
          in.Int("requiredBytes", o.Capacity.RequiredBytes);
          in.Int("freeBytes", o.Capacity.FreeBytes);
          in.Bool("fits", o.Capacity.Fits);
        });
      });
  // "pushChannel" wins when it is non-empty, otherwise "channel" is used: a reply with only
  // "channel":"r1" gives Channel "r1". Callers can read Channel alone, though it stays empty when
  // the reply has neither.
  if (out && out->Channel.empty()) out->Channel = out->LegacyChannel;
  return out;
}

base::Result<AnnounceResponse> Session::Announce(const base::Context& ctx,
                                                 const AnnounceRequest& req) {
  // Created explicitly as an array so that an empty list is sent as [] and not as null; the same
  // holds for `lost`.
  Json added = Json::array();
  for (const AnnounceEntry& e : req.Added) {
    Json entry = Json::object();
    entry["sha256"] = e.SHA256;
    entry["size"] = e.Size;
    entry["kind"] = e.Kind;
    entry["relPath"] = e.RelPath;
    added.push_back(std::move(entry));
  }
  Json lost = Json::array();
  for (const std::string& h : req.Lost) lost.push_back(h);
  Json body = Json::object();
  body["added"] = std::move(added);
  body["lost"] = std::move(lost);
  return callFor<AnnounceResponse>(
      [&](const ResultDecoder& d) { return call(ctx, "runner", "announce", body, d); },
      "AnnounceResponse",
      [](recordReader& r, AnnounceResponse& o) {
        r.Bool("paused", o.Paused);
        r.Int("pending", o.Pending);
        r.Int("threshold", o.Threshold);
        r.Int("added", o.Added);
        r.Int("lost", o.Lost);
        r.Int("events", o.Events);
      });
}

base::Result<WantedResponse> Session::Wanted(const base::Context& ctx, std::int64_t limit,
                                             std::string_view cursor) {
  // Zero and negative limits become 100, and larger ones are capped at 200: 0 gives 100, 150
  // stays, 250 gives 200.
  if (limit <= 0) limit = 100;
  if (limit > 200) limit = 200;
  Json body = Json::object();
  body["limit"] = limit;
  if (!cursor.empty()) body["cursor"] = std::string(cursor);
  return callFor<WantedResponse>(
      [&](const ResultDecoder& d) { return call(ctx, "runner", "wanted", body, d); },
      "WantedResponse",
      [](recordReader& r, WantedResponse& o) {
        r.Array("items", "WantedItem", o.Items, [](recordReader& in, WantedItem& it) {
          in.Str("sha256", it.SHA256);
          in.Int("size", it.Size);
          in.Str("kind", it.Kind);
          in.Str("name", it.Name);
          in.Str("nodeId", it.NodeID);
          in.Str("capturedAt", it.CapturedAt);
          in.Str("url", it.URL);
          in.Str("expiresAt", it.ExpiresAt);
        });
        r.Str("nextCursor", o.NextCursor);
      });
}

base::Result<DiarySinceResponse> Session::DiarySince(const base::Context& ctx, std::int64_t seq,
                                                     std::int64_t limit) {
  // Unlike Wanted, both ends fall back to the maximum: 0 and 501 each become 500, while 1 to 500
  // are kept.
  if (limit < 1 || limit > 500) limit = 500;
  Json body = Json::object();
  body["seq"] = seq;
  body["limit"] = limit;
  return callFor<DiarySinceResponse>(
      [&](const ResultDecoder& d) { return call(ctx, "diary", "since", body, d); },
      "DiarySinceResponse",
      [](recordReader& r, DiarySinceResponse& o) {
        r.Array("events", "DiaryEvent", o.Events, [](recordReader& in, DiaryEvent& e) {
          in.Int("seq", e.Seq);
          in.Str("kind", e.Kind);
          in.Str("subject", e.Subject);
          // Kept as JSON text because its shape is not checked here; whoever uses the event has to
          // parse it.
          in.Raw("payload", e.Payload);
          in.Str("at", e.At);
        });
        r.Int("final", o.Final);
      });
}

// `seq` is sent as given, with no range check; the result carries the sequence number from the
// reply, which callers should not assume equals the one they sent.
base::Result<DiaryAckResponse> Session::DiaryAck(const base::Context& ctx, std::int64_t seq) {
  Json body = Json::object();
  body["seq"] = seq;
  return callFor<DiaryAckResponse>(
      [&](const ResultDecoder& d) { return call(ctx, "diary", "ack", body, d); },
      "DiaryAckResponse",
      [](recordReader& r, DiaryAckResponse& o) { r.Int("diarySeq", o.DiarySeq); });
}

// Passes no decoder, so the reply's payload is not examined and only the status comes back. Call
// may make a second attempt after a lost reply, so the backend can receive the same report twice.
base::Status Session::BlobFetchDone(const base::Context& ctx, std::string_view request_id,
                                    std::int64_t size, std::string_view content_type) {
  Json body = Json::object();
  body["requestId"] = std::string(request_id);
  body["size"] = size;
  body["contentType"] = std::string(content_type);
  return call(ctx, "blob", "fetchDone", body);
}

base::Status Session::BlobFetchFailed(const base::Context& ctx, std::string_view request_id,
                                      std::string_view reason) {
  Json body = Json::object();
  body["requestId"] = std::string(request_id);
  body["reason"] = std::string(reason);
  return call(ctx, "blob", "fetchFailed", body);
}

// Identified by content hash, where the blob reports use a request id.
base::Status Session::ThumbDone(const base::Context& ctx, std::string_view sha256,
                                std::int64_t size, std::string_view content_type) {
  Json body = Json::object();
  body["sha256"] = std::string(sha256);
  body["size"] = size;
  body["contentType"] = std::string(content_type);
  return call(ctx, "runner", "thumbDone", body);
}

base::Status Session::ThumbFailed(const base::Context& ctx, std::string_view sha256,
                                  std::string_view reason) {
  Json body = Json::object();
  body["sha256"] = std::string(sha256);
  body["reason"] = std::string(reason);
  return call(ctx, "runner", "thumbFailed", body);
}

// Matches only errors the backend reported: a timeout or dial failure has no APIError in its chain
// and gives false. Only the message is lowercased, so needles must be written in lower case to
// match; an empty list gives false.
bool APIErrorContains(const base::Error& err, std::initializer_list<std::string_view> needles) {
  const auto* api = err.As<APIError>();
  if (!api) return false;
  std::string msg = api->Message;
  // Taking each byte as unsigned char matters for non-ASCII text, because std::tolower is
  // undefined for negative values other than EOF.
  std::ranges::transform(msg, msg.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(needles, [&](std::string_view n) { return msg.contains(n); });
}

// Any backend message that mentions the token member counts, whatever it says about it: "Invalid
// runnerToken" is lowercased to "invalid runnertoken" and matches.
bool IsCredential(const base::Error& err) { return APIErrorContains(err, {"runnertoken"}); }

}  // namespace mirevo::cloud
