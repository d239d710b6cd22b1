// Pushes into blob server requests, and the blob server's answers into backend calls.

#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "cli/serve.h"

namespace mirevo::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the handler asked of the blob server, one line per call.
class recordingSink final : public fetchSink {
 public:
  // Puts the request's fields into one line, so a single string comparison checks the whole
  // mapping from push to request. The flag prints as true or false.
  void Enqueue(blobserve::FetchRequest r) override {
    add(fmt::format("enqueue id={} sha={} variant={} max={} url={} key={} thumb={}", r.RequestID,
                    r.SHA256, r.Variant, r.MaxPixels, r.UploadURL, r.Key, r.Thumb));
  }
  // A blob failure is reported under its request id, whereas a thumbnail failure goes by hash,
  // since thumbnail pushes bring no request id.
  void Fail(std::string_view id, std::string_view reason) override {
    add(fmt::format("fail {} {}", id, reason));
  }
  void FailThumb(std::string_view sha, std::string_view reason) override {
    add(fmt::format("failthumb {} {}", sha, reason));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The one place that writes calls_. It takes the lock itself, and std::mutex is not recursive,
  // so a caller must not already hold mu_.
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(PushHandler, ClassifiesPushesAndFailsUnreadableOnesThatCarryTheirIdentity) {
  struct Case {
    const char* name;
    // Filled in order with the colon-separated name, the event and the JSON text.
    cloud::Push push;
    // The sink lines expected, in order. An empty list means that the push is dropped without any
    // call.
    std::vector<std::string> want;
  };
  const std::string aa(64, 'a');
  const std::string bb(64, 'b');
  // The unknown member "extra" must not make the data unreadable, and the zero maxPixels is there
  // to show the default: it comes out as 800 in thumb_enqueue.
  const std::string thumb_data =
      R"({"sha256":")" + aa + R"(","uploadUrl":"http://u/t","key":"k1","maxPixels":0,"extra":1})";
  const std::string blob_data = R"({"requestId":"r2","sha256":")" + bb +
                                R"(","variant":"view","maxPixels":1600,)"
                                R"("uploadUrl":"http://u/b","key":"k2"})";
  // The id is derived, "thumb:" followed by the hash, and the variant is fixed, because the push
  // names neither. The address and key pass through unchanged.
  const std::string thumb_enqueue = "enqueue id=thumb:" + aa + " sha=" + aa +
                                    " variant=thumb max=800 url=http://u/t key=k1 thumb=true";
  // A blob push keeps its own id, variant and size: 1600 stays 1600, with no default put in its
  // place.
  const std::string blob_enqueue =
      "enqueue id=r2 sha=" + bb + " variant=view max=1600 url=http://u/b key=k2 thumb=false";
  // One byte over the limit, the shortest text that must be refused as too long.
  const std::string long_text(blobserve::kMaxFieldBytes + 1, 'x');
  // A push ends in one of three ways: a readable one is enqueued, an unreadable one that still
  // yields its hash or request id is failed with read_error, and the rest are dropped. The short
  // events "make" and "fetch" count only beside a whole segment, so "thumb:x" matches and "thumbs"
  // does not, while the full event names work even with an empty first field.
  const std::vector<Case> cases = {
      {"thumb.make", {"<:runner.r1:thumb.make", "thumb.make", thumb_data}, {thumb_enqueue}},
      {"make on a thumb segment", {"<:runner.r1:thumb:x", "make", thumb_data}, {thumb_enqueue}},
      {"make without a thumb segment", {"<:runner.r1:thumbs", "make", thumb_data}, {}},
      {"thumbnail of no hash", {"", "thumb.make", R"({"sha256":"","uploadUrl":"u"})"}, {}},
      {"thumbnail data not an object", {"", "thumb.make", R"(["aa"])"}, {}},
      {"thumbnail with text maxPixels",
       {"", "thumb.make", R"({"sha256":")" + aa + R"(","maxPixels":"big"})"},
       {"failthumb " + aa + " read_error"}},
      {"thumbnail keys in other case",
       {"", "thumb.make", R"({"SHA256":")" + aa + R"(","MaxPixels":"big"})"},
       {"failthumb " + aa + " read_error"}},
      {"unreadable thumbnail without a hash",
       {"", "thumb.make", R"({"sha256":5,"maxPixels":"big"})"},
       {}},
      // Any hash is queued; one the index does not hold ends in not_found.
      {"thumbnail of a short hash",
       {"", "thumb.make", R"({"sha256":"aa"})"},
       {"enqueue id=thumb:aa sha=aa variant=thumb max=800 url= key= thumb=true"}},
      {"thumbnail of an upper-case hash",
       {"", "thumb.make", R"({"sha256":")" + std::string(64, 'A') + R"("})"},
       {"enqueue id=thumb:" + std::string(64, 'A') + " sha=" + std::string(64, 'A') +
        " variant=thumb max=800 url= key= thumb=true"}},
      // Too long to keep: handed on, the blob server logs it and drops it.
      {"thumbnail of a long hash",
       {"", "thumb.make", R"({"sha256":")" + long_text + R"("})"},
       {"failthumb " + long_text + " read_error"}},
      {"thumbnail with a long upload address",
       {"", "thumb.make", R"({"sha256":")" + aa + R"(","uploadUrl":")" + long_text + R"("})"},
       {"failthumb " + aa + " read_error"}},
      {"blob.fetch", {"<:runner.r1:blob.fetch", "blob.fetch", blob_data}, {blob_enqueue}},
      {"fetch on a blob segment", {"x:blob:y", "fetch", blob_data}, {blob_enqueue}},
      {"fetch without a blob segment", {"x:blobs", "fetch", blob_data}, {}},
      // Queued with empty fields; the server ignores a request without an id.
      {"blob.fetch of an empty object",
       {"", "blob.fetch", "{}"},
       {"enqueue id= sha= variant= max=0 url= key= thumb=false"}},
      {"blob.fetch without data", {"", "blob.fetch", ""}, {}},
      {"blob with a fractional maxPixels",
       {"", "blob.fetch", R"({"requestId":"r3","maxPixels":1.5})"},
       {"fail r3 read_error"}},
      {"unreadable blob without an id", {"", "blob.fetch", R"({"maxPixels":"x"})"}, {}},
      {"blob of a short hash",
       {"", "blob.fetch", R"({"requestId":"r4","sha256":"bb"})"},
       {"enqueue id=r4 sha=bb variant= max=0 url= key= thumb=false"}},
      {"blob with a long key",
       {"", "blob.fetch",
        R"({"requestId":"r5","sha256":")" + bb + R"(","key":")" + long_text + R"("})"},
       {"fail r5 read_error"}},
      {"blob with a long variant",
       {"", "blob.fetch",
        R"({"requestId":"r6","sha256":")" + bb + R"(","variant":")" + long_text + R"("})"},
       {"fail r6 read_error"}},
      {"blob with a long id",
       {"", "blob.fetch", R"({"requestId":")" + long_text + R"(","sha256":")" + bb + R"("})"},
       {"fail " + long_text + " read_error"}},
      {"another event", {"<:runner.r1:diary", "diary.added", blob_data}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case keeps the calls of one row out of the next.
    auto sink = std::make_shared<recordingSink>();
    // The calls are read straight after the handler returns, so it has to classify and hand on the
    // push before returning.
    makePushHandler(sink)(c.push);
    EXPECT_EQ(sink->Calls(), c.want);
  }
}

// Gives one text both as the error's message and inside a typed APIError. The type marks an answer
// from the backend; a plain base::Error with the same words is treated differently by the
// responder.
base::Status apiFail(std::string message) {
  return base::Fail(base::Error::Typed(message, cloud::APIError{message}));
}

// Answers every operation with one scripted result and records the calls.
class scriptedSession final : public responderSession {
 public:
  base::Status BlobFetchDone(const base::Context&, std::string_view id, std::int64_t size,
                             std::string_view ct) override {
    return answer(fmt::format("fetchDone {} {} {}", id, size, ct));
  }
  base::Status BlobFetchFailed(const base::Context&, std::string_view id,
                               std::string_view reason) override {
    return answer(fmt::format("fetchFailed {} {}", id, reason));
  }
  base::Status ThumbDone(const base::Context&, std::string_view sha, std::int64_t size,
                         std::string_view ct) override {
    return answer(fmt::format("thumbDone {} {} {}", sha, size, ct));
  }
  base::Status ThumbFailed(const base::Context&, std::string_view sha,
                           std::string_view reason) override {
    return answer(fmt::format("thumbFailed {} {}", sha, reason));
  }

  // Left untouched it is a success, which EachAnswerIsItsOperation relies on. A test that wants a
  // failure sets it before calling the responder.
  base::Status result;
  std::vector<std::string> calls;

 private:
  // Records the call before returning the result, so failed operations are counted too. The result
  // is not used up: a retry would get the same answer and show as a second entry in calls.
  base::Status answer(std::string call) {
    calls.push_back(std::move(call));
    return result;
  }
};

// A backend error turns into success only if it is typed and its whole text is the one that
// belongs to that kind of operation. Any other error must reach the caller with its text
// unchanged.
TEST(CloudResponder, AnAnswerGivenElsewhereCountsAsGivenOnlyForTheExactMessage) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    base::Status result;
    std::function<base::Status(cloudResponder&)> call;
    bool ok;
    std::vector<std::string> log;
  };
  // Blob lines name the request id and thumbnail lines the hash, so the two kinds need separate
  // expected texts.
  const std::string blob_line =
      "serve: r1 already answered (another runner process on this machine may have served it)";
  const std::string thumb_line =
      "serve: aa already answered (another runner process on this machine may have served it)";
  // These lambdas hold ctx by reference and take the responder as an argument, so one table can
  // serve a new responder per row.
  auto done = [&](cloudResponder& r) { return r.Done(ctx, "r1", 10, "image/png"); };
  auto failed = [&](cloudResponder& r) { return r.Failed(ctx, "r1", "not_found"); };
  auto thumb_done = [&](cloudResponder& r) { return r.ThumbDone(ctx, "aa", 5, "image/jpeg"); };
  auto thumb_failed = [&](cloudResponder& r) { return r.ThumbFailed(ctx, "aa", "unsupported"); };
  // The near misses matter most here: "request is not pending: expired" starts with the right
  // words yet stays an error, and the blob message is no excuse for a thumbnail.
  const std::vector<Case> cases = {
      {"done", {}, done, true, {}},
      {"fetchDone not pending", apiFail("request is not pending"), done, true, {blob_line}},
      {"fetchFailed not pending", apiFail("request is not pending"), failed, true, {blob_line}},
      {"details appended", apiFail("request is not pending: expired"), failed, false, {}},
      {"thumbDone not requested", apiFail("thumb not requested"), thumb_done, true, {thumb_line}},
      {"thumbFailed not requested",
       apiFail("thumb not requested"),
       thumb_failed,
       true,
       {thumb_line}},
      {"a blob's message for a thumbnail",
       apiFail("request is not pending"),
       thumb_failed,
       false,
       {}},
      {"the text without the backend's word",
       base::Fail(base::Error("thumb not requested")),
       thumb_done,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedSession session;
    session.result = c.result;
    base::CaptureSink log;
    cloudResponder responder(session, &log, "serve");
    const base::Status st = c.call(responder);
    EXPECT_EQ(st.has_value(), c.ok);
    // The text is compared only when the scripted result was itself a failure, because a
    // successful status has no error to read.
    if (!c.ok && !c.result) {
      EXPECT_EQ(st.error().Text(), c.result.error().Text());
    }
    EXPECT_EQ(log.Lines(), c.log);
    EXPECT_EQ(session.calls.size(), 1u);  // never retried
  }
}

// The backend chooses request ids: a long one of control bytes must not turn the line into
// tens of kilobytes of escapes.
TEST(CloudResponder, TheAlreadyAnsweredLineCutsALongId) {
  scriptedSession session;
  session.result = apiFail("request is not pending");
  base::CaptureSink log;
  cloudResponder responder(session, &log, "serve");
  // The cut applies to the log line alone: the answer still counts as given. Written as
  // four-character escapes, 4096 such bytes would take 16384 characters, far above the 1024
  // allowed below.
  EXPECT_TRUE(responder.Failed(base::Context::Background(), std::string(4096, '\x01'), "x"));
  // Stops the test here if no line came, since the checks below index the first one.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_LT(log.Lines()[0].size(), 1024u) << log.Lines()[0].size();
  EXPECT_THAT(log.Lines()[0], HasSubstr("already answered"));
}

TEST(CloudResponder, EachAnswerIsItsOperation) {
  const base::Context ctx = base::Context::Background();
  scriptedSession session;
  // No log sink is needed, because an answer that the session accepts writes no line.
  cloudResponder responder(session, nullptr, "watch");
  EXPECT_TRUE(responder.Done(ctx, "r1", 10, "image/png"));
  EXPECT_TRUE(responder.Failed(ctx, "r2", "too_large"));
  EXPECT_TRUE(responder.ThumbDone(ctx, "aa", 5, "image/jpeg"));
  EXPECT_TRUE(responder.ThumbFailed(ctx, "bb", "read_error"));
  // Comparing the full list in order catches a swapped operation, a lost argument or an extra
  // call.
  EXPECT_THAT(session.calls, ElementsAre("fetchDone r1 10 image/png", "fetchFailed r2 too_large",
                                         "thumbDone aa 5 image/jpeg", "thumbFailed bb read_error"));
}

}  // namespace
}  // namespace mirevo::cli
