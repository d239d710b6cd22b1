#pragma once

// The building blocks of pulling a file the account wants on this machine: a safe file name
// for a name chosen in the cloud, the inbox folder and name it goes to, and a download that
// keeps the file only once its size and SHA-256 digest are right.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mirevo::pull {

// "HTTP status %d": the server answered with a status other than 200.
struct HTTPError {
  int StatusCode = 0;
};

// The size found differs from the size the server announced (Want). AtLeast: the body was
// longer and reading stopped one byte past Want, so Got is a lower bound.
struct SizeMismatchError {
  std::int64_t Want = 0;
  std::int64_t Got = 0;
  bool AtLeast = false;
};

// "hash mismatch": the body's SHA-256 is not the expected digest. Found with Error::Is.
const base::Error& ErrHashMismatch();

// The typed errors above as Error values, with their texts.
base::Error MakeHTTPError(int status);
base::Error MakeSizeMismatchError(SizeMismatchError e);

// Settings of the HTTP client a download uses. Zero durations mean no limit.
struct HTTPClient {
  std::chrono::seconds ConnectTimeout{30};
  // Longest wait for the response's headers once the request is sent; the body itself may
  // take as long as it needs.
  std::chrono::seconds ResponseHeaderTimeout{0};
  // Proxy for every request ("http://host:port"); empty: the system's choice, which on most
  // platforms is the http_proxy and https_proxy environment variables.
  std::string Proxy;
  // File of trusted certificate authorities (PEM); empty: the system's store.
  std::string CAFile;
};

// A name safe on every platform's file system, Windows included: no folders, no reserved
// characters or device names, runs of dots joined, at most 100 bytes of whole UTF-8
// characters with the extension kept when it is short. Never empty.
std::string SanitizeName(std::string_view name);

struct DestinationName {
  std::string Folder;  // "YYYY/MM" of the capture time in UTC, "/"-separated
  // First 8 digits of the digest, "-", the sanitized name; never ending in ".part" (the last
  // dot of such a name becomes "_"), since part files are never indexed.
  std::string Name;
};

// Where a pulled file goes inside `inbox`: the capture time (RFC 3339) picks the year and
// month folder, or `now` when it is empty or unreadable. The caller joins the pieces.
DestinationName Destination(std::string_view inbox, std::string_view sha256, std::string_view name,
                            std::string_view captured_at,
                            std::chrono::system_clock::time_point now);

// The names of the folders from `inside` down to `folder` ({"2024", "01"}; none when they are
// the same), or nullopt when `folder` is not `inside` or below it.
std::optional<std::vector<std::string>> FoldersBelow(const std::string& inside,
                                                     const std::string& folder);

struct Folder;

// What is at a name: whether it is a regular file (a link is not followed) and, when it is,
// its size and modification time.
struct FileInfo {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // Unix nanoseconds
};

// A folder reached from a top folder without following a link, held open: the names asked of
// it are those of this very folder, whatever is renamed or linked around it meanwhile.
class HeldFolder {
 public:
  enum class State {
    held,     // reached and held
    missing,  // a folder on the way does not exist: nothing is below it
    linked,   // a link, a junction or a file stands where a folder of the way should be
  };

  // Walks from `top` (itself followed) down to `folder`. Fails when `folder` is not `top` or
  // below it, or with a file-system error other than those of the states above.
  static base::Result<HeldFolder> Open(const std::string& top, const std::string& folder);

  HeldFolder(HeldFolder&&) noexcept;
  HeldFolder& operator=(HeldFolder&&) noexcept;
  ~HeldFolder();

  State state() const { return state_; }

  // What is at `name` in the folder (never followed); nullopt when nothing is there or the
  // folder is not held. Errors other than absence are returned.
  base::Result<std::optional<FileInfo>> Stat(const std::string& name) const;

  // The regular file `name` of the folder, when it has exactly this lower-case hex SHA-256:
  // its size and modification time as read from the open file. nullopt for anything else, a
  // file that cannot be read included; fails when the process runs short of descriptors or
  // memory while reading it. Reads in pieces and fails with the context's error once it has
  // ended, however large the file.
  base::Result<std::optional<FileInfo>> FileWithSHA256(const base::Context& ctx,
                                                       const std::string& name,
                                                       std::string_view sha256) const;

  // Whether the folder now at its path, reached the same way, is still the one held. False
  // when it is not held.
  base::Result<bool> StillAt() const;

 private:
  HeldFolder();

  std::string top_;
  std::vector<std::string> below_;
  State state_ = State::missing;
  std::unique_ptr<Folder> folder_;  // set when held
};

// Removes the file at `path`, reached from `top` (itself followed) without following any link
// below it. Nothing there, or a link, a file or nothing where a folder of the path should be,
// is success: nothing of ours is reachable. Fails when `path` is not below `top`.
base::Status RemoveBelow(const std::string& top, const std::string& path);

// Downloads `url` into `part_path` (created exclusively; an existing one fails and is left
// alone), checking the status, the announced length, the size (reading at most one byte more
// than expected) and the lower-case hex SHA-256, then syncs it and moves it to `final_path`,
// never replacing a file there, and syncs the folder. The part file must be beside the final
// path. Missing folders are made (0755 less the umask). When `inside` is given, the final
// path must lie below it and no link below it is followed: the folders are opened one by one
// and the files made inside the folder so opened. On any failure neither the part file nor a
// moved file is left: a folder moved away while the body arrived ("PATH: folder moved while
// downloading") or one that cannot be synced after the move takes the file back out. Only
// the file created and checked is ever moved into place: anything else found under the part
// name before the move, or under the final name after it ("PART: part file replaced while
// downloading"), fails the download and is removed.
// Errors: "negative expected size", HTTPError, SizeMismatchError, ErrHashMismatch, "final
// path already exists: PATH", the context's error once it has ended, else file-system and
// transport errors. A null `client` means the defaults. Blocks; any task may call it.
base::Status Download(const base::Context& ctx, const HTTPClient* client, const std::string& url,
                      const std::string& part_path, const std::string& final_path,
                      std::string_view sha256, std::int64_t size, const std::string& inside = {});

}  // namespace mirevo::pull
