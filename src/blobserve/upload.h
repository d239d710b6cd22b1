#pragma once

// The PUT that hands a payload to the upload address of a request: the body streamed from a
// byte source with its exact length declared, so a file of gigabytes never sits in memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "blobserve/source.h"

namespace mirevo::blobserve {

// Sends one PUT. Implementations are safe for concurrent use.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // PUTs the first `length` bytes of `body` to `url` with Content-Length `length` and the one
  // header Content-Type: `content_type`; reads and discards the response body. Returns the
  // status code; fails on a transport error, an invalid address, a body shorter than
  // `length`, or when `ctx` ends first (with the context's error).
  virtual base::Result<int> Put(const base::Context& ctx, const std::string& url, byteSource& body,
                                std::int64_t length, std::string_view content_type) = 0;
};

// Settings of the libcurl uploader. Zero means no limit.
struct CurlOptions {
  std::chrono::seconds ConnectTimeout{30};
};

// The uploader over libcurl: no overall timeout (the request context bounds it), no
// "Expect: 100-continue", no "Accept", no redirects followed.
std::unique_ptr<Uploader> NewCurlUploader(CurlOptions opts = {});

}  // namespace mirevo::blobserve
