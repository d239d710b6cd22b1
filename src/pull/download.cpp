#include "pull/download.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/hex.h"
#include "http/curl.h"
#include "pull/platform.h"

namespace mirevo::pull {
namespace {

// Bytes libcurl hands over at a time: fewer, larger writes into the part file.
constexpr long kBufferSize = 512 * 1024;

struct Digest {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(p); }
};

// State of one transfer, shared with libcurl's callbacks (all on the calling thread).
struct Transfer {
  CURL* easy = nullptr;
  const base::Context* ctx = nullptr;
  const base::UniqueFd* file = nullptr;
  const std::string* part_path = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::int64_t want = 0;
  std::int64_t limit = 0;  // bytes that may be read: want + 1, so a longer body is seen
  std::int64_t got = 0;
  bool over_limit = false;         // reading stopped at the limit: the size check tells the rest
  std::optional<base::Error> err;  // why a callback stopped the transfer
};

// At the end of the final response's headers, before any of its body is read: the status
// and the announced length decide whether the body is wanted at all.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!(len == 2 && data[0] == '\r' && data[1] == '\n') && !(len == 1 && data[0] == '\n')) {
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 == 1) return len;  // an interim response; the real one follows
  char* location = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
  if (status / 100 == 3 && location != nullptr) return len;  // followed
  if (status != 200) {
    t->err = MakeHTTPError(static_cast<int>(status));
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && announced != t->want) {
    t->err = MakeSizeMismatchError({t->want, static_cast<std::int64_t>(announced), false});
    return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const auto room = static_cast<std::uint64_t>(t->limit - t->got);
  const size_t take = len > room ? static_cast<size_t>(room) : len;
  if (take > 0) {
    if (auto w = base::WriteAll(*t->file, std::string_view(data, take), *t->part_path); !w) {
      t->err = w.error();
      return 0;
    }
    if (EVP_DigestUpdate(t->digest, data, take) != 1) {
      t->err = base::Error("sha256: digest failed");
      return 0;
    }
    t->got += static_cast<std::int64_t>(take);
  }
  if (take == len) return len;
  // Past the limit the body is already known to be too long: stop reading it.
  t->over_limit = true;
  return 0;
}

// The context's error once it has ended, else `err`.
base::Error orContext(const base::Context& ctx, base::Error err) {
  if (auto c = ctx.Err()) return *c;
  return err;
}

// Runs the transfer; an error a callback stopped it with comes before libcurl's code.
base::Status perform(const base::Context& ctx, Transfer& t) {
  auto result = http::Perform(ctx, t.easy);
  if (!result) return base::Fail(result.error());
  if (t.err) return base::Fail(*t.err);
  if (*result != CURLE_OK && !(*result == CURLE_WRITE_ERROR && t.over_limit)) {
    return base::Fail(base::Errorf("curl: {}", curl_easy_strerror(*result)));
  }
  return {};
}

base::Status configure(CURL* easy, const HTTPClient& client, const std::string& url, Transfer& t) {
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, http::StopWhenDone) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.ctx) == CURLE_OK;
  if (client.ConnectTimeout.count() > 0) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                                static_cast<long>(client.ConnectTimeout.count())) == CURLE_OK;
  }
  if (client.ResponseHeaderTimeout.count() > 0) {
    // No byte for this long fails the transfer: covers a server that never answers, without
    // an overall limit on a large body that keeps arriving.
    ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok =
        ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                               static_cast<long>(client.ResponseHeaderTimeout.count())) == CURLE_OK;
  }
  if (!ok) return base::Fail("curl: cannot configure the transfer");
  return {};
}

// Steps after the part file exists; the caller deletes it whenever this fails.
base::Status fetchInto(const base::Context& ctx, const HTTPClient& client, const std::string& url,
                       base::UniqueFd& file, const std::string& part_path,
                       const std::string& final_path, std::string_view sha256, std::int64_t size) {
  http::CurlEasy easy;
  Digest digest;
  if (easy.p == nullptr) return base::Fail("curl: cannot create a transfer");
  if (digest.p == nullptr || EVP_DigestInit_ex(digest.p, EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot initialise digest");
  }
  Transfer t;
  t.easy = easy.p;
  t.ctx = &ctx;
  t.file = &file;
  t.part_path = &part_path;
  t.digest = digest.p;
  t.want = size;
  t.limit = size == std::numeric_limits<std::int64_t>::max() ? size : size + 1;
  if (auto s = configure(easy.p, client, url, t); !s) return s;
  if (auto s = perform(ctx, t); !s) return s;

  if (t.got != size) return base::Fail(MakeSizeMismatchError({size, t.got, t.got == size + 1}));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  if (EVP_DigestFinal_ex(digest.p, sum, &sum_len) != 1) return base::Fail("sha256: digest failed");
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sum_len));
  if (hex != sha256) return base::Fail(ErrHashMismatch());

  if (auto s = syncFile(file, part_path); !s) return base::Fail(orContext(ctx, s.error()));
  if (auto s = file.Close(part_path); !s) return base::Fail(orContext(ctx, s.error()));
  if (auto c = ctx.Check(); !c) return c;
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(final_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(orContext(ctx, base::FsError("stat " + final_path, ec)));
  }
  if (!ec && std::filesystem::exists(st)) {
    return base::Fail(orContext(ctx, base::Errorf("final path already exists: {}", final_path)));
  }
  if (auto c = ctx.Check(); !c) return c;
  // The check above leaves a moment in which another file may appear: the move itself
  // refuses to replace one.
  if (auto s = renameNoReplace(part_path, final_path); !s) {
    if (s.error().Errno() == EEXIST) {
      return base::Fail(orContext(ctx, base::Errorf("final path already exists: {}", final_path)));
    }
    return base::Fail(orContext(ctx, s.error()));
  }
  return {};
}

}  // namespace

const base::Error& ErrHashMismatch() {
  static const base::Error e = base::Error::Sentinel("hash mismatch", base::Retry::may_help);
  return e;
}

base::Error MakeHTTPError(int status) {
  return base::Error::Typed(fmt::format("HTTP status {}", status), HTTPError{status});
}

base::Error MakeSizeMismatchError(SizeMismatchError e) {
  return base::Error::Typed(fmt::format("size mismatch: server announced {} bytes, object has {}{}",
                                        e.Want, e.AtLeast ? "at least " : "", e.Got),
                            e);
}

base::Status Download(const base::Context& ctx, const HTTPClient* client, const std::string& url,
                      const std::string& part_path, const std::string& final_path,
                      std::string_view sha256, std::int64_t size) {
  if (size < 0) return base::Fail("negative expected size");
  const HTTPClient defaults;
  if (client == nullptr) client = &defaults;
  const auto folder = std::filesystem::path(final_path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::Fail(base::FsError("mkdir " + folder.string(), ec));
  }
  auto file = createExclusive(part_path);
  if (!file) return base::Fail(file.error());
  auto done = fetchInto(ctx, *client, url, *file, part_path, final_path, sha256, size);
  if (!done) {
    file->Reset();
    (void)base::RemoveIfExists(part_path);
  }
  return done;
}

}  // namespace mirevo::pull
