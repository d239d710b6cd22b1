#include "pull/download.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/hex.h"
#include "base/paths.h"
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
  bool checked = false;            // the final response's status and length were checked
  std::optional<base::Error> err;  // why a callback stopped the transfer
};

// The status and the announced length of the final response decide whether its body is
// wanted at all. Null when it is; else the error to stop with.
std::optional<base::Error> checkResponse(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return MakeHTTPError(static_cast<int>(status));
  curl_off_t announced = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && announced != t->want) {
    return MakeSizeMismatchError({t->want, static_cast<std::int64_t>(announced), false});
  }
  return std::nullopt;
}

// At the end of each block of headers: the final response's are checked before any of its
// body is read.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!(len == 2 && data[0] == '\r' && data[1] == '\n') && !(len == 1 && data[0] == '\n')) {
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // No server status yet: a proxy's answer to CONNECT; the server's response follows through
  // the tunnel.
  if (status == 0) return len;
  if (status / 100 == 1) return len;  // an interim response; the real one follows
  char* location = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
  if (status / 100 == 3 && location != nullptr) return len;  // followed
  t->err = checkResponse(t);
  t->checked = true;
  return t->err ? 0 : len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // A body whose headers were never seen ending is checked before any of it is kept.
  if (!t->checked) {
    t->err = checkResponse(t);
    t->checked = true;
    if (t->err) return 0;
  }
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
  // An empty body with no headers seen ending still has a status to answer for.
  if (!t.checked) {
    if (auto e = checkResponse(&t)) return base::Fail(*e);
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
  // A proxy's answer to CONNECT is not the server's response.
  ok = ok && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  if (!client.Proxy.empty()) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, client.Proxy.c_str()) == CURLE_OK;
  }
  if (!client.CAFile.empty()) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, client.CAFile.c_str()) == CURLE_OK;
  }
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

base::Error replacedWhileDownloading(const std::string& path) {
  return base::Errorf("{}: part file replaced while downloading", path);
}

// Steps after the part file exists; the caller deletes it whenever this fails.
base::Status fetchInto(const base::Context& ctx, const HTTPClient& client, const std::string& url,
                       const Folder& folder, base::UniqueFd& file, const FileId& part_id,
                       const std::string& part_name, const std::string& final_name,
                       std::string_view sha256, std::int64_t size) {
  const std::string part_path = base::Join({folder.path, part_name});
  const std::string final_path = base::Join({folder.path, final_name});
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
  // Only the file whose bytes were checked may be moved into place: anyone who can write to
  // the folder could have put something else (a link, other content) under the part name.
  auto entry = entryId(folder, part_name);
  if (!entry) return base::Fail(orContext(ctx, entry.error()));
  if (*entry != part_id) return base::Fail(replacedWhileDownloading(part_path));
  // The check above leaves a moment in which another file may appear: the move itself
  // refuses to replace one.
  if (auto s = renameNoReplace(folder, part_name, final_name); !s) {
    if (s.error().Errno() == EEXIST) {
      return base::Fail(orContext(ctx, base::Errorf("final path already exists: {}", final_path)));
    }
    return base::Fail(orContext(ctx, s.error()));
  }
  return {};
}

// A candidate that cannot be read is not the item's file, unless what failed was this process
// running short: then the search itself fails.
base::Result<std::optional<FileInfo>> shortOf(const base::Error& err) {
  if (base::IsOutOfResources(err)) return base::Fail(err);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> FoldersBelow(const std::string& inside,
                                                     const std::string& folder) {
  auto rel = base::Rel(inside, folder);
  if (!rel || base::IsAbs(*rel)) return std::nullopt;
  std::vector<std::string> out;
  const std::string slashed = base::ToSlash(*rel);
  if (slashed == ".") return out;
  for (std::size_t at = 0; at <= slashed.size();) {
    std::size_t end = slashed.find('/', at);
    if (end == std::string::npos) end = slashed.size();
    std::string name = slashed.substr(at, end - at);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    at = end + 1;
  }
  return out;
}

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
                      std::string_view sha256, std::int64_t size, const std::string& inside) {
  if (size < 0) return base::Fail("negative expected size");
  const HTTPClient defaults;
  if (client == nullptr) client = &defaults;
  const std::string folder_path = base::Dir(final_path);
  if (base::Dir(part_path) != folder_path) {
    return base::Fail(base::Errorf("part file {} is not beside {}", part_path, final_path));
  }
  // Without `inside`, every folder of the path is taken as it is, links included.
  std::string top = inside;
  if (top.empty()) {
    top = folder_path;
    while (base::Dir(top) != top) top = base::Dir(top);
  }
  auto below = FoldersBelow(top, folder_path);
  if (!below) return base::Fail(base::Errorf("{} is not inside {}", final_path, top));
  const FollowLinks follow = inside.empty() ? FollowLinks::yes : FollowLinks::no;
  auto folder = openFolder(top, *below, follow);
  if (!folder) return base::Fail(folder.error());
  const std::string part_name = base::Base(part_path);
  auto file = createExclusive(*folder, part_name);
  if (!file) return base::Fail(file.error());
  const std::string final_name = base::Base(final_path);
  auto part_id = fileId(*file, part_path);
  auto done = part_id ? fetchInto(ctx, *client, url, *folder, *file, *part_id, part_name,
                                  final_name, sha256, size)
                      : base::Status(base::Fail(part_id.error()));
  if (!done) {
    file->Reset();
    (void)removeIn(*folder, part_name);
    return done;
  }
  // The folder was held since the part file was made; had it been moved (or swapped for a
  // link) meanwhile, the file is not at `final_path`, and is taken back out.
  auto placed = [&]() -> base::Status {
    // The part name may have been swapped between its check and the move: what now bears the
    // final name must be the checked file, or it goes.
    auto entry = entryId(*folder, final_name);
    if (!entry) return base::Fail(entry.error());
    if (*entry != *part_id) return base::Fail(replacedWhileDownloading(part_path));
    auto again = openFolder(top, *below, follow, MakeMissing::no);
    if (!again && !unreachable(again.error())) return base::Fail(again.error());
    auto same = again ? sameFolder(*folder, *again) : base::Result<bool>(false);
    if (!same) return base::Fail(same.error());
    if (!*same) return base::Fail(base::Errorf("{}: folder moved while downloading", final_path));
    // The new name is on disk before the caller records the file as present.
    return syncFolder(*folder);
  }();
  if (!placed) {
    (void)removeIn(*folder, final_name);
    return base::Fail(orContext(ctx, placed.error()));
  }
  return {};
}

bool unreachable(const base::Error& e) {
  const int err = e.Errno();
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

HeldFolder::HeldFolder() = default;
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

base::Result<HeldFolder> HeldFolder::Open(const std::string& top, const std::string& folder) {
  auto below = FoldersBelow(top, folder);
  if (!below) return base::Fail(base::Errorf("{} is not inside {}", folder, top));
  HeldFolder out;
  out.top_ = top;
  out.below_ = std::move(*below);
  auto held = openFolder(top, out.below_, FollowLinks::no, MakeMissing::no);
  if (held) {
    out.state_ = State::held;
    out.folder_ = std::make_unique<Folder>(std::move(*held));
  } else if (held.error().Errno() == ENOENT) {
    out.state_ = State::missing;
  } else if (unreachable(held.error())) {
    out.state_ = State::linked;
  } else {
    return base::Fail(held.error());
  }
  return out;
}

base::Result<std::optional<FileInfo>> HeldFolder::Stat(const std::string& name) const {
  if (!folder_) return std::nullopt;
  return statIn(*folder_, name);
}

base::Result<std::optional<FileInfo>> HeldFolder::FileWithSHA256(const base::Context& ctx,
                                                                 const std::string& name,
                                                                 std::string_view sha256) const {
  if (!folder_) return std::nullopt;
  const std::string path = base::Join({folder_->path, name});
  auto file = openRegularIn(*folder_, name);
  // Running short of descriptors or memory says nothing about the file: taking it for another
  // file would download the item again under a new name.
  if (!file) return shortOf(file.error());
  Digest digest;
  if (digest.p == nullptr || EVP_DigestInit_ex(digest.p, EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: digest failed");
  }
  std::vector<char> buf(kBufferSize);
  for (;;) {
    // A large file takes a while: an interrupt is seen between pieces.
    if (auto c = ctx.Check(); !c) return base::Fail(c.error());
    auto n = readSome(*file, buf, path);
    if (!n) return shortOf(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(digest.p, buf.data(), *n) != 1) return base::Fail("sha256: digest failed");
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  if (EVP_DigestFinal_ex(digest.p, sum, &sum_len) != 1) return base::Fail("sha256: digest failed");
  if (base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sum_len)) != sha256) {
    return std::nullopt;
  }
  // The file read, whatever bears its name by now.
  auto info = statOpen(*file, path);
  if (!info) return shortOf(info.error());
  return *info;
}

base::Result<bool> HeldFolder::StillAt() const {
  if (!folder_) return false;
  auto again = openFolder(top_, below_, FollowLinks::no, MakeMissing::no);
  if (!again) {
    if (unreachable(again.error())) return false;
    return base::Fail(again.error());
  }
  return sameFolder(*folder_, *again);
}

base::Status RemoveBelow(const std::string& top, const std::string& path) {
  auto below = FoldersBelow(top, base::Dir(path));
  if (!below) return base::Fail(base::Errorf("{} is not inside {}", path, top));
  auto folder = openFolder(top, *below, FollowLinks::no, MakeMissing::no);
  if (!folder) {
    if (unreachable(folder.error())) return {};
    return base::Fail(folder.error());
  }
  return removeIn(*folder, base::Base(path));
}

}  // namespace mirevo::pull
