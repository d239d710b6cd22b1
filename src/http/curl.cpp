/*
 * Drives one libcurl easy handle through a private multi handle on the calling thread, so that a
 * cancelled context can interrupt the wait for the network.
 */
#include "http/curl.h"

#include <mutex>
#include <optional>

namespace mirevo::http {

namespace {

struct multiHandle {
  CURLM* p = curl_multi_init();
  ~multiHandle() { curl_multi_cleanup(p); }
};

}  // namespace

CurlEasy::CurlEasy() {
  // The global setup runs once per process, before the first easy handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  p = curl_easy_init();
}

CurlEasy::~CurlEasy() { curl_easy_cleanup(p); }

// A non-zero return makes libcurl abort the transfer.
int StopWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

base::Result<CURLcode> Perform(const base::Context& ctx, CURL* easy) {
  multiHandle multi;
  if (multi.p == nullptr) return base::Fail("curl: cannot create a transfer");
  curl_multi_add_handle(multi.p, easy);
  auto wake = ctx.OnCancel([m = multi.p] { curl_multi_wakeup(m); });
  std::optional<base::Error> failed;
  int running = 1;
  // Starting running at 1 guarantees a first perform call unless the context is already done.
  while (running > 0 && !ctx.Done()) {
    CURLMcode mc = curl_multi_perform(multi.p, &running);
    if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi.p, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      failed = base::Errorf("curl: {}", curl_multi_strerror(mc));
      break;
    }
  }
  // The callback holds the raw multi handle, so it is dropped before that handle is cleaned up.
  wake = {};
  int left = 0;
  std::optional<CURLcode> result;
  while (CURLMsg* msg = curl_multi_info_read(multi.p, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.p, easy);
  // A transfer that completed counts, even when the context ended right after it.
  if (result == CURLE_OK) return *result;
  // The context's error comes before the transfer's code, so an abort caused by cancellation is
  // reported as the cancellation.
  if (auto c = ctx.Err()) return base::Fail(*c);
  if (failed) return base::Fail(*failed);
  if (!result) return base::Fail("curl: transfer did not finish");
  return *result;
}

}  // namespace mirevo::http
