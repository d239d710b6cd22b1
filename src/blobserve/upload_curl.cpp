#include <algorithm>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "blobserve/upload.h"

namespace mirevo::blobserve {
namespace {

// Bytes libcurl asks for at a time: fewer, larger reads of the file and sends.
constexpr long kUploadBufferSize = 512 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* p = curl_easy_init();
  ~Easy() { curl_easy_cleanup(p); }
};

struct Multi {
  CURLM* p = curl_multi_init();
  ~Multi() { curl_multi_cleanup(p); }
};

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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class curlUploader final : public Uploader {
 public:
  explicit curlUploader(CurlOptions opts) : opts_(opts) { globalInit(); }

  base::Result<int> Put(const base::Context& ctx, const std::string& url, byteSource& body,
                        std::int64_t length, std::string_view content_type) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (length < 0) return base::Fail("negative body length");
    Easy easy;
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
    if (auto st = perform(ctx, easy.p, t); !st) return base::Fail(st.error());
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
    ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
    if (opts_.ConnectTimeout.count() > 0) {
      ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                                  static_cast<long>(opts_.ConnectTimeout.count())) == CURLE_OK;
    }
    return ok;
  }

  // Runs the transfer until it ends or the context does; a cancellation wakes the wait at once.
  static base::Status perform(const base::Context& ctx, CURL* easy, Transfer& t) {
    Multi multi;
    if (multi.p == nullptr) return base::Fail("curl: cannot create a transfer");
    curl_multi_add_handle(multi.p, easy);
    auto wake = ctx.OnCancel([m = multi.p] { curl_multi_wakeup(m); });
    std::optional<base::Error> failed;
    int running = 1;
    while (running > 0 && !ctx.Done()) {
      CURLMcode mc = curl_multi_perform(multi.p, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi.p, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        failed = base::Errorf("curl: {}", curl_multi_strerror(mc));
        break;
      }
    }
    wake = {};
    int left = 0;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.p, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    curl_multi_remove_handle(multi.p, easy);
    if (auto c = ctx.Err()) return base::Fail(*c);
    if (t.err) return base::Fail(*t.err);
    if (failed) return base::Fail(*failed);
    if (!finished) return base::Fail("curl: transfer did not finish");
    if (result != CURLE_OK) return base::Fail(base::Errorf("curl: {}", curl_easy_strerror(result)));
    return {};
  }

  const CurlOptions opts_;
};

}  // namespace

std::unique_ptr<Uploader> NewCurlUploader(CurlOptions opts) {
  return std::make_unique<curlUploader>(opts);
}

}  // namespace mirevo::blobserve
