#pragma once

// The runner's side of blob serving as the stand-in backend sees it: an upload address that
// stores PUT bodies with their content type, and the records of the runner's answers
// (blob:fetchDone, blob:fetchFailed, runner:thumbDone, runner:thumbFailed).
//
// Control routes (control.h):
//   GET    /control/uploads   {"url": upload base, "uploads": [...]}: every PUT received, with
//                             "path", "contentType", "size", "sha256", "headers" ([[name,
//                             value], ...] as sent), "status" answered and "body" (base64,
//                             present while the body is small enough to keep)
//   POST   /control/uploads   {"status", "times"}: answer the next `times` PUTs (0 or absent:
//                             every later one) with that status instead of 200 -> {"url"}
//   DELETE /control/uploads   forget the uploads and the status rule
//   GET    /control/answers   {"answers": [{"runnerId","op","requestId","sha256","size",
//                             "contentType","reason"}, ...]} in arrival order
//   DELETE /control/answers   forget them
// An upload address is the base URL followed by any key: PUT <url><key>.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devcloud/backend.h"
#include "devcloud/control.h"

namespace mirevo::devcloud {

class LoopbackEndpoint;

// One PUT the upload endpoint received.
struct Upload {
  std::string path;  // the request target
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::int64_t size = 0;                                     // body bytes received
  std::string sha256;                                        // of the body
  std::optional<std::string> body;                           // kept up to kKeptBodyBytes
  int status = 0;                                            // answered
};

// One answer of the runner about a blob fetch or a thumbnail.
struct BlobAnswer {
  std::string runner_id;
  std::string op;  // "fetchDone", "fetchFailed", "thumbDone", "thumbFailed"
  std::string request_id;
  std::string sha256;
  std::int64_t size = 0;
  std::string content_type;
  std::string reason;
};

class Blobs {
 public:
  // Bodies up to this size are kept for tests to read back; larger ones only counted and hashed.
  static constexpr std::int64_t kKeptBodyBytes = 64 << 20;

  Blobs();
  // Stops the upload endpoint and waits for its connections.
  ~Blobs();
  Blobs(const Blobs&) = delete;
  Blobs& operator=(const Blobs&) = delete;

  // "http://127.0.0.1:PORT/uploads/", starting the endpoint the first time; empty with
  // `error` set when it cannot start.
  std::string UploadBase(std::string* error);
  // The next `times` PUTs (0: every later one) are answered with `status` (else 200).
  void SetStatus(int status, int times);
  std::vector<Upload> Uploads() const;
  void ClearUploads();

  void RecordAnswer(BlobAnswer a);
  std::vector<BlobAnswer> Answers() const;
  void ClearAnswers();

 private:
  struct Endpoint;
  // The status for the PUT arriving now, counting it against the rule.
  int takeStatus();
  void store(Upload u);

  mutable std::mutex mu_;
  std::vector<Upload> uploads_;                 // guarded by mu_
  std::vector<BlobAnswer> answers_;             // guarded by mu_
  int status_ = 0;                              // guarded by mu_; 0: 200
  int status_times_ = 0;                        // guarded by mu_; 0: no limit
  std::unique_ptr<LoopbackEndpoint> endpoint_;  // guarded by mu_ once started; last
};

std::shared_ptr<Blobs> MakeBlobs();

// The four answer operations, for the table of operations.
std::vector<Operation> BlobAnswerOperations();

// Serves /control/uploads and /control/answers; nullopt for other routes.
std::optional<ControlResponse> HandleBlobsControl(Backend& b, const ControlRequest& req,
                                                  const Json& body);

}  // namespace mirevo::devcloud
