/*
 * Receives uploads on a loopback HTTP endpoint and records them beside the answers that runners
 * send as calls, so that the control API can show both. The endpoint starts when its address is
 * first asked for. For each PUT it hashes the body, picks the status to answer, stores the upload
 * and only then responds. Answers arrive through the operations built by AnswerOp. Both lists and
 * the status override are guarded by a mutex of their own, separate from the backend's state lock.
 */
#include "devcloud/blobs.h"

#include <sys/socket.h>

#include <charconv>

#include <openssl/evp.h>

#include "devcloud/loopback.h"

namespace mirevo::devcloud {

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep a byte above 127 from being sign-extended into the other
    // bits. "Man" becomes 0x4D616E and yields "TWFu".
    const auto v = (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // One byte left over gives two symbols and "==", two give three symbols and "=". "M" alone
  // becomes "TQ==".
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const auto v =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
        (two ? static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 : 0);
    out +=
        {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], two ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

std::string Hex(const unsigned char* p, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// The header lines of a request head, in order, names as sent.
std::vector<std::pair<std::string, std::string>> HeaderLines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  // The first line break ends the request line, so the scan starts with the first header.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    // On a last line without a break, `end` is npos; substr clamps the length and the loop then
    // stops.
    const std::string_view line = head.substr(start, end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      out.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    pos = end;
  }
  return out;
}

void Respond(int fd, int status) {
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                  " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

// The upload endpoint: one PUT per connection, body read to its declared length.
struct Blobs::Endpoint {
  static void Serve(Blobs& owner, const LoopbackEndpoint& ep, int fd) {
    std::string head, rest;
    if (!ep.ReadHead(fd, head, rest)) return;
    // If there is no first space, sp1 + 1 wraps to 0 and the second search fails too, so the test
    // below covers both.
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || head.substr(0, sp1) != "PUT") {
      return Respond(fd, 405);
    }
    Upload u;
    // In "PUT /uploads/a HTTP/1.1" the spaces are at 3 and 14, which gives the 10 characters from
    // 4.
    u.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    u.headers = HeaderLines(head);
    u.content_type = HeaderValue(head, "Content-Type");
    const std::string length_text = HeaderValue(head, "Content-Length");
    std::int64_t length = -1;
    const auto [p, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    // from_chars stops at the first bad character and accepts a minus sign, so "12x" and "-1" need
    // the last two tests. A missing length is refused as well, as the body has no other end mark
    // here.
    if (length_text.empty() || ec != std::errc() || p != length_text.data() + length_text.size() ||
        length < 0) {
      return Respond(fd, 411);
    }
    // A client that sends this header may hold the body back until it gets the interim answer.
    if (HeaderValue(head, "Expect") == "100-continue" &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }

    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    // A longer body is still hashed and counted, but `body` stays unset and UploadJSON leaves it
    // out.
    const bool keep = length <= kKeptBodyBytes;
    if (keep) u.body.emplace();
    auto take = [&](std::string_view piece) {
      // Bytes past the declared length are ignored: with length 10 and 8 already taken, a piece of
      // 5 adds 2.
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), length - u.size));
      EVP_DigestUpdate(digest, piece.data(), n);
      if (keep) u.body->append(piece.substr(0, n));
      u.size += static_cast<std::int64_t>(n);
    };
    // The read of the head may already have brought in the start of the body.
    take(rest);
    std::string buf(256 * 1024, '\0');
    while (u.size < length && ep.WaitReadable(fd)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest, sum, &len);
    // Freed before the length test, so that giving up early does not leak the context.
    EVP_MD_CTX_free(digest);
    if (u.size < length) return;  // the sender gave up: nothing was uploaded
    u.sha256 = Hex(sum, len);
    // Taken only for a complete body, so an aborted upload does not use up a status override.
    // Uploads answered with an error status are stored too.
    u.status = owner.takeStatus();
    const int status = u.status;
    // Stored before the answer, so whatever the sender does next sees the upload.
    owner.store(std::move(u));
    Respond(fd, status);
  }
};

Blobs::Blobs() = default;
Blobs::~Blobs() = default;

std::string Blobs::UploadBase(std::string* error) {
  std::lock_guard lock(mu_);
  // Later calls reuse the running endpoint, so the address stays the same. After a failed start
  // the next call tries again.
  if (!endpoint_) {
    endpoint_ = LoopbackEndpoint::Start(
        [this](const LoopbackEndpoint& ep, int fd) { Endpoint::Serve(*this, ep, fd); },
        "upload endpoint", error);
    if (!endpoint_) return {};
  }
  return "http://127.0.0.1:" + std::to_string(endpoint_->Port()) + "/uploads/";
}

void Blobs::SetStatus(int status, int times) {
  std::lock_guard lock(mu_);
  status_ = status;
  status_times_ = times;
}

int Blobs::takeStatus() {
  std::lock_guard lock(mu_);
  if (status_ == 0) return 200;
  const int s = status_;
  // With times 2 the next two uploads get the status and the third gets 200; with times 0 it holds
  // until it is changed or cleared.
  if (status_times_ > 0 && --status_times_ == 0) status_ = 0;
  return s;
}

// Does not advance the backend's version, so an upload by itself wakes no waiter.
void Blobs::store(Upload u) {
  std::lock_guard lock(mu_);
  uploads_.push_back(std::move(u));
}

std::vector<Upload> Blobs::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

void Blobs::ClearUploads() {
  std::lock_guard lock(mu_);
  uploads_.clear();
  // Clearing also ends a status override, so it cannot reach into the next test.
  status_ = 0;
  status_times_ = 0;
}

void Blobs::RecordAnswer(BlobAnswer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(a));
}

std::vector<BlobAnswer> Blobs::Answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

void Blobs::ClearAnswers() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

std::shared_ptr<Blobs> MakeBlobs() { return std::make_shared<Blobs>(); }

namespace {

std::string Text(const Json& obj, const char* key) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  return obj.is_object() && it != obj.end() && it->is_string() ? it->get<std::string>()
                                                               : std::string();
}

// An answer operation: checks the fields the runner must send, then records the answer.
Operation AnswerOp(std::string plugin, std::string action, bool by_hash, bool done) {
  auto handler = [action, by_hash, done](CallContext& c) -> CallResult {
    BlobAnswer a;
    // Never null here: the operation is registered with Auth::token, so calls without a valid
    // runner do not get this far.
    a.runner_id = c.runner->id;
    a.op = action;
    const char* id_key = by_hash ? "sha256" : "requestId";
    const std::string id = Text(c.data, id_key);
    if (id.empty()) return CallResult::Err("invalid request", std::string(id_key) + " is required");
    (by_hash ? a.sha256 : a.request_id) = id;
    if (done) {
      // Finding the id has already shown that the body is an object.
      auto size = c.data.find("size");
      if (size == c.data.end() || !size->is_number_integer()) {
        return CallResult::Err("invalid request", "size is required");
      }
      a.size = size->get<std::int64_t>();
      a.content_type = Text(c.data, "contentType");
    } else {
      a.reason = Text(c.data, "reason");
    }
    // Recorded only after every check, so a rejected answer leaves nothing behind. Handlers run
    // under the backend's state lock, hence the Locked variant of the bump.
    c.backend.blobs().RecordAnswer(std::move(a));
    c.backend.BumpLocked();
    return CallResult::Ok(Json::object());
  };
  return {std::move(plugin), action, Auth::token, handler};
}

Json UploadJSON(const Upload& u) {
  Json headers = Json::array();
  // Each header is a two-element array rather than an object member, which keeps the order and any
  // repeated names.
  for (const auto& [name, value] : u.headers) headers.push_back({name, value});
  Json out = {{"path", u.path},     {"contentType", u.content_type}, {"size", u.size},
              {"sha256", u.sha256}, {"headers", std::move(headers)}, {"status", u.status}};
  // The body can be arbitrary bytes, which a JSON string cannot carry.
  if (u.body) out["body"] = Base64(*u.body);
  return out;
}

Json AnswerJSON(const BlobAnswer& a) {
  return {{"runnerId", a.runner_id}, {"op", a.op},     {"requestId", a.request_id},
          {"sha256", a.sha256},      {"size", a.size}, {"contentType", a.content_type},
          {"reason", a.reason}};
}

}  // namespace

std::vector<Operation> BlobAnswerOperations() {
  // The flags choose the id field, "sha256" or "requestId", and whether a size or a reason is
  // read.
  return {AnswerOp("blob", "fetchDone", false, true), AnswerOp("blob", "fetchFailed", false, false),
          AnswerOp("runner", "thumbDone", true, true),
          AnswerOp("runner", "thumbFailed", true, false)};
}

std::optional<ControlResponse> HandleBlobsControl(Backend& b, const ControlRequest& req,
                                                  const Json& body) {
  // Without a query, find gives npos and the whole target is kept.
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (path != "/control/uploads" && path != "/control/answers") return std::nullopt;
  ControlResponse r;
  Blobs& blobs = b.blobs();
  if (path == "/control/answers") {
    if (req.method == "DELETE") {
      blobs.ClearAnswers();
    } else if (req.method == "GET") {
      r.body["answers"] = Json::array();
      for (const auto& a : blobs.Answers()) r.body["answers"].push_back(AnswerJSON(a));
    } else {
      return std::nullopt;
    }
    return r;
  }
  if (req.method == "DELETE") {
    blobs.ClearUploads();
    return r;
  }
  std::string error;
  // A GET or POST starts the endpoint if needed, so a test can learn the address before anything
  // was uploaded.
  const std::string base = blobs.UploadBase(&error);
  if (base.empty()) {
    r.status = 500;
    r.body = {{"error", error}};
    return r;
  }
  r.body["url"] = base;
  if (req.method == "GET") {
    r.body["uploads"] = Json::array();
    for (const auto& u : blobs.Uploads()) r.body["uploads"].push_back(UploadJSON(u));
    return r;
  }
  if (req.method != "POST") return std::nullopt;
  auto num = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  // A missing or non-integer field counts as 0. {"status": 503, "times": 2} fails the next two
  // uploads, while an empty object restores 200.
  blobs.SetStatus(num("status"), num("times"));
  return r;
}

}  // namespace mirevo::devcloud
