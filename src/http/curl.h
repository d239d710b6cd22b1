#pragma once

// One libcurl transfer run under a Context: the easy handle is driven through a multi handle
// whose wait a cancellation wakes at once, so a cancelled download or upload ends without
// waiting on the network. Used by the downloads and the blob uploads.

#include <curl/curl.h>

#include "base/context.h"
#include "base/error.h"

namespace mirevo::http {

// An easy handle, with libcurl's global state set up first; p is null when libcurl cannot
// make one. Cleaned up when destroyed.
struct CurlEasy {
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* p = nullptr;
};

// Runs the configured transfer on `easy` until it ends or `ctx` does, on the calling thread.
// Returns the transfer's own result code; fails with the context's error when it ended before
// the transfer completed, and with "curl: ..." when libcurl cannot run the transfer.
base::Result<CURLcode> Perform(const base::Context& ctx, CURL* easy);

// A CURLOPT_XFERINFOFUNCTION that stops the transfer once the Context given as its
// CURLOPT_XFERINFODATA is done.
int StopWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace mirevo::http
