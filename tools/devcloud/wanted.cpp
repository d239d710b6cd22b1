/*
 * Keeps a list of downloadable items in memory, pages through it, and serves their bytes over a
 * small HTTP endpoint with faults chosen per item. Add turns each request object into an immutable
 * blob stored under a new id and a JSON entry whose url normally points at that blob. Page reads
 * the entries, while connections find the blobs through a lookup that takes the same mutex. The
 * endpoint starts with the first Add, so until then there is no port and the request count is
 * zero. The functions at the end connect this to the operation table and the control API.
 */
#include "devcloud/wanted.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include <openssl/evp.h>

#include "devcloud/backend.h"
#include "devcloud/control.h"
#include "devcloud/loopback.h"

namespace mirevo::devcloud {

// Filled in by Add and then shared as const, so a connection can read it without holding the
// mutex.
struct WantedBlob {
  std::string content;  // given bytes, or empty for pseudo-random ones
  // Zero or more selects generated bytes, even if content is set too; -1 means content is used. 0
  // gives an empty file.
  std::int64_t random_size = -1;
  std::uint64_t seed = 0;
  // Any value but 200 is answered with that status and an empty body, and the fields below then
  // have no effect.
  int status = 200;
  bool no_length = false;
  std::int64_t drop = 0;
  std::string append;
  bool corrupt = false;
  bool slow = false;

  std::int64_t Size() const {
    return random_size >= 0 ? random_size : static_cast<std::int64_t>(content.size());
  }
  // Calls `out` with the content in order, in pieces; stops when `out` returns false.
  void Produce(const std::function<bool(std::string_view)>& out) const {
    // Given content goes out as one piece, so the callback runs once even when it is empty.
    if (random_size < 0) {
      out(content);
      return;
    }
    std::uint64_t state = seed;
    std::string buf(256 * 1024, '\0');
    for (std::int64_t left = random_size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      // A last piece that is not a multiple of 8 takes part of a word: for 20 bytes, i is 0, 8 and
      // 16, and the final copy is 4 bytes. The full buffer is a multiple of 8, so the split into
      // pieces doesn't alter the byte stream.
      for (std::size_t i = 0; i < n; i += 8) {
        // splitmix64: quick, and the same bytes for the same seed.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::memcpy(buf.data() + i, &z, std::min<std::size_t>(8, n - i));
      }
      if (!out(std::string_view(buf.data(), n))) return;
      left -= static_cast<std::int64_t>(n);
    }
  }
};

namespace {

std::string Sha256Hex(const WantedBlob& b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Hashing piece by piece means a large generated blob is never held in memory whole.
  b.Produce([&](std::string_view s) {
    EVP_DigestUpdate(ctx, s.data(), s.size());
    return true;
  });
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, sum, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

}  // namespace

// The download endpoint: answers a single GET per connection, then closes it.
struct Wanted::Endpoint {
  // Atomic because connections increment it without the mutex that Requests() holds.
  std::atomic<std::int64_t> requests{0};
  std::function<std::shared_ptr<const WantedBlob>(std::string_view id)> lookup;
  std::unique_ptr<LoopbackEndpoint> http;  // last: stopped first, while the above still exist

  void serve(const LoopbackEndpoint& ep, int fd) {
    std::string req, ignored;
    if (!ep.ReadHead(fd, req, ignored)) return;
    // Counted once the head has been read, so requests that end in 404 or a chosen error status
    // count too.
    ++requests;
    // "GET /blobs/<id> HTTP/1.1"
    const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string_view method(req.data(), sp1 == std::string::npos ? 0 : sp1);
    std::string_view target;
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      target = std::string_view(req).substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::shared_ptr<const WantedBlob> blob;
    // The returned shared_ptr keeps the blob alive through the download, even if Clear() removes
    // it from the map meanwhile.
    if (method == "GET" && target.starts_with("/blobs/")) blob = lookup(target.substr(7));
    if (!blob || blob->status != 200) {
      const int status = blob ? blob->status : 404;
      SendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                      " Not OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::int64_t size = blob->Size();
    // Dropped bytes come off the end, and dropping more than there are leaves 0. With 10 bytes,
    // drop 3 and a 2-byte append, keep is 7 and total is 9.
    const std::int64_t keep = std::max<std::int64_t>(0, size - blob->drop);
    const std::int64_t total = keep + static_cast<std::int64_t>(blob->append.size());
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (!blob->no_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!SendAll(fd, head)) return;
    // In slow mode a keep of 7 stops after 3 bytes, while the header still announces the full
    // total, so the client goes on waiting.
    const std::int64_t stop_at = blob->slow ? keep / 2 : keep;
    std::int64_t sent = 0;
    bool ok = true;
    blob->Produce([&](std::string_view piece) {
      // Declared outside the if because piece may point into it until the send below is done.
      std::string copy;
      if (sent == 0 && blob->corrupt && !piece.empty()) {
        copy.assign(piece);
        copy[0] = static_cast<char>(copy[0] ^ 0xFF);
        piece = copy;
      }
      // Cuts the piece that crosses stop_at; returning false then ends Produce early.
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), stop_at - sent));
      ok = SendAll(fd, piece.substr(0, n));
      sent += static_cast<std::int64_t>(n);
      return ok && sent < stop_at;
    });
    if (!ok) return;
    if (blob->slow) {
      // Hold the rest back until the runner gives up (or the endpoint stops).
      char buf[4096];
      // Incoming bytes are discarded; recv returning 0 or less means the client closed or the
      // connection failed. The appended bytes are not sent in this mode.
      while (ep.WaitReadable(fd)) {
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    }
    SendAll(fd, blob->append);
    ::shutdown(fd, SHUT_WR);
  }
};

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// Endpoint type. That member is declared last in the class, so it is destroyed first, while the
// mutex and map its lookup uses still exist.
Wanted::Wanted() = default;
Wanted::~Wanted() = default;

// The caller must hold mu_. Returns the base URL, or an empty string if the endpoint could not
// start.
std::string Wanted::startLocked(std::string* error) {
  if (!endpoint_) {
    auto ep = std::make_unique<Endpoint>();
    ep->lookup = [this](std::string_view id) -> std::shared_ptr<const WantedBlob> {
      std::lock_guard lock(mu_);
      auto it = blobs_.find(std::string(id));
      return it == blobs_.end() ? nullptr : it->second;
    };
    // The handler captures the plain pointer, which stays valid when ownership moves to endpoint_
    // below.
    Endpoint* raw = ep.get();
    ep->http = LoopbackEndpoint::Start(
        [raw](const LoopbackEndpoint& http, int fd) { raw->serve(http, fd); }, "download endpoint",
        error);
    if (!ep->http) return {};
    // Stored only after a successful start, so a later Add tries again after a failure.
    endpoint_ = std::move(ep);
  }
  return "http://127.0.0.1:" + std::to_string(endpoint_->http->Port());
}

Json Wanted::Add(const Json& req, std::string* error) {
  auto items = req.find("items");
  if (items == req.end() || !items->is_array()) {
    *error = "\"items\" must be an array";
    return {};
  }
  auto str = [](const Json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const Json& j, const char* k, std::int64_t def) {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : def;
  };
  auto flag = [](const Json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  std::lock_guard lock(mu_);
  const std::string base = startLocked(error);
  if (base.empty()) return {};
  Json out = Json::array();
  for (const Json& request : *items) {
    if (!request.is_object()) {
      *error = "each item must be an object";
      return {};
    }
    auto blob = std::make_shared<WantedBlob>();
    blob->content = str(request, "content");
    blob->random_size = num(request, "randomSize", -1);
    blob->seed = static_cast<std::uint64_t>(num(request, "seed", 0));
    blob->status = static_cast<int>(num(request, "status", 200));
    blob->no_length = flag(request, "noLength");
    blob->drop = num(request, "dropBytes", 0);
    blob->append = str(request, "appendBytes");
    blob->corrupt = flag(request, "corrupt");
    blob->slow = flag(request, "slow");
    const std::string id = Backend::NewId("b_", 12);
    // Digest and size describe the intact bytes, not the faults: 10 bytes with drop 3 and append 2
    // are listed as size 10 but served as 9. Values in the request replace the derived ones, which
    // lets a test list a wrong digest or another url.
    Json item = {
        {"sha256", request.contains("sha256") ? str(request, "sha256") : Sha256Hex(*blob)},
        {"size", num(request, "size", blob->Size())},
        {"kind", str(request, "kind")},
        {"name", str(request, "name")},
        {"nodeId", request.contains("nodeId") ? str(request, "nodeId") : "n_" + id.substr(2)},
        {"capturedAt", str(request, "capturedAt")},
        {"url", request.contains("url") ? str(request, "url") : base + "/blobs/" + id},
        {"expiresAt", "2099-01-01T00:00:00Z"},
    };
    blobs_[id] = std::move(blob);
    items_.push_back(item);
    out.push_back(std::move(item));
  }
  return Json{{"items", std::move(out)}};
}

void Wanted::Clear() {
  // The endpoint keeps its port and request count; URLs handed out earlier now get 404.
  std::lock_guard lock(mu_);
  items_.clear();
  blobs_.clear();
}

Json Wanted::Page(std::int64_t limit, std::string_view cursor, std::string* error) const {
  if (limit <= 0) limit = 100;
  if (limit > 200) limit = 200;
  std::size_t from = 0;
  if (!cursor.empty()) {
    auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), from);
    // The whole cursor must be a decimal index: "12x", "-1" and values too large for size_t are
    // refused.
    if (ec != std::errc() || p != cursor.data() + cursor.size()) {
      *error = "invalid cursor";
      return {};
    }
  }
  std::lock_guard lock(mu_);
  Json items = Json::array();
  // With 250 items and a limit of 100, the cursors returned are "100", "200" and then empty. A
  // start beyond the end gives an empty last page.
  std::size_t i = from;
  for (; i < items_.size() && items.size() < static_cast<std::size_t>(limit); ++i) {
    items.push_back(items_[i]);
  }
  return Json{{"items", std::move(items)},
              {"nextCursor", i < items_.size() ? std::to_string(i) : std::string()}};
}

std::int64_t Wanted::Requests() const {
  std::lock_guard lock(mu_);
  return endpoint_ ? endpoint_->requests.load() : 0;
}

std::shared_ptr<Wanted> MakeWanted() { return std::make_shared<Wanted>(); }

namespace {

CallResult WantedPage(CallContext& c) {
  // A missing or non-integer limit stays 0, which Page turns into its default; a cursor that is
  // not a string likewise means the first page.
  std::int64_t limit = 0;
  std::string cursor;
  if (auto it = c.data.find("limit"); it != c.data.end() && it->is_number_integer()) {
    limit = it->get<std::int64_t>();
  }
  if (auto it = c.data.find("cursor"); it != c.data.end() && it->is_string()) {
    cursor = it->get<std::string>();
  }
  std::string error;
  Json page = c.backend.wanted().Page(limit, cursor, &error);
  if (!error.empty()) return CallResult::Err("invalid request", error);
  return CallResult::Ok(std::move(page));
}

}  // namespace

Operation WantedOperation() { return {"runner", "wanted", Auth::token, WantedPage}; }

std::optional<ControlResponse> HandleWantedControl(Backend& b, const ControlRequest& req,
                                                   const Json& body) {
  // Without a '?', find returns npos and substr keeps the whole target.
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (path != "/control/wanted") return std::nullopt;
  ControlResponse r;
  if (req.method == "DELETE") {
    b.wanted().Clear();
    return r;
  }
  if (req.method != "POST") return std::nullopt;
  std::string error;
  Json out = b.wanted().Add(body, &error);
  // Failure is told by the error text, not by the returned JSON.
  if (!error.empty()) {
    r.status = 400;
    r.body = {{"error", error}};
    return r;
  }
  r.body = std::move(out);
  return r;
}

}  // namespace mirevo::devcloud
