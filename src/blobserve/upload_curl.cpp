#include <algorithm>
#include <optional>

#include "blobserve/upload.h"
#include "http/curl.h"

namespace mirevo::blobserve {
namespace {

// Bytes libcurl asks for at a time: fewer, larger reads of the file and sends.
constexpr long kUploadBufferSize = 512 * 1024;

struct Headers {
  curl_slist* p = nullptr;
  ~Headers() { curl_slist_free_all(p); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(p, line.c_str());
    if (next == nullptr) return false;
    p = next;
    return true;
  }
};

// State of one upload, shared with libcurl's callbacks (all on the calling thread).
struct Transfer {
  const base::Context* ctx = nullptr;
  byteSource* body = nullptr;
  std::int64_t length = 0;
  std::int64_t sent = 0;
  std::optional<base::Error> err;  // why a callback stopped the transfer
};

size_t onRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto room = static_cast<std::uint64_t>(t->length - t->sent);
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * n, room));
  if (want == 0) return 0;
  auto got = t->body->ReadAt(t->sent, std::span(reinterpret_cast<std::uint8_t*>(data), want));
  if (!got) {
    t->err = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    // The declared length cannot be honoured: end the request rather than send a short body.
    t->err = base::Errorf("body ended after {} of {} bytes", t->sent, t->length);
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<std::int64_t>(*got);
  return *got;
}

// The response body is read to its end and dropped.
size_t onBody(char*, size_t size, size_t n, void*) { return size * n; }

class curlUploader final : public Uploader {
 public:
  explicit curlUploader(CurlOptions opts) : opts_(opts) {}

  base::Result<int> Put(const base::Context& ctx, const std::string& url, byteSource& body,
                        std::int64_t length, std::string_view content_type) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (length < 0) return base::Fail("negative body length");
    http::CurlEasy easy;
    if (easy.p == nullptr) return base::Fail("curl: cannot create a transfer");
    Transfer t;
    t.ctx = &ctx;
    t.body = &body;
    t.length = length;
    Headers headers;
    // libcurl's own "Expect: 100-continue" and "Accept: */*" are switched off by naming them
    // empty: the one header of the request is its content type.
    bool ok = headers.Add(fmt::format("Content-Type: {}", content_type)) &&
              headers.Add("Expect:") && headers.Add("Accept:");
    ok = ok && configure(easy.p, url, headers.p, t);
    if (!ok) return base::Fail("curl: cannot configure the transfer");
    auto result = http::Perform(ctx, easy.p);
    if (!result) return base::Fail(result.error());
    if (t.err) return base::Fail(*t.err);
    if (*result != CURLE_OK) {
      return base::Fail(base::Errorf("curl: {}", curl_easy_strerror(*result)));
    }
    long status = 0;
    curl_easy_getinfo(easy.p, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

 private:
  bool configure(CURL* easy, const std::string& url, curl_slist* headers, Transfer& t) const {
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                                static_cast<curl_off_t>(t.length)) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_READDATA, &t) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, http::StopWhenDone) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.ctx) == CURLE_OK;
    if (opts_.ConnectTimeout.count() > 0) {
      ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                                  static_cast<long>(opts_.ConnectTimeout.count())) == CURLE_OK;
    }
    return ok;
  }

  const CurlOptions opts_;
};

}  // namespace

std::unique_ptr<Uploader> NewCurlUploader(CurlOptions opts) {
  return std::make_unique<curlUploader>(opts);
}

}  // namespace mirevo::blobserve
