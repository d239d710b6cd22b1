// The cloud operations against the local stand-in backend on 127.0.0.1: what goes out on the
// wire, byte for byte where it matters, and how replies are read back.

#include "cloud/operations.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "devcloud/server.h"

namespace mirevo::cloud {
namespace {

using base::Json;
constexpr const char* kProject = "proj";
constexpr const char* kSession = "ws-s1";

class OperationsTest : public ::testing::Test {
 protected:
  // Gives a test a server with default options; one that needs other settings calls Start again
  // itself, before it pairs a runner.
  void SetUp() override { Start({}); }

  // The ASSERT returns from this function alone: if the server does not start, client_ stays null,
  // because it was reset first and is rebuilt last.
  void Start(devcloud::ServerOptions opts) {
    // The old client goes before the server it was built for is replaced below.
    client_.reset();
    auto s = devcloud::Server::Start(std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    ClientOptions co;
    co.Server = server_->Url();
    co.Project = kProject;
    co.SessionID = kSession;
    client_ = std::make_unique<Client>(std::move(co), clock_);
  }

  devcloud::Backend& backend() { return server_->backend(); }

  base::RealClock clock_;  // declared before the client, so it outlives it

  // A runner known to the backend, and a session with its token.
  Session PairedSession() {
    devcloud::Runner r;
    r.name = "laptop";
    // The token is kept because tests need it after pairing, to build the expected request bodies
    // and to revoke the runner.
    token_ = backend().AddRunner(r).token;
    return Authenticated(*client_, token_);
  }

  // The frames received so far whose routing header ends in `op` ("runner:hello").
  std::vector<devcloud::Frame> FramesFor(const std::string& op) {
    std::vector<devcloud::Frame> out;
    for (auto& f : backend().Frames()) {
      // With exceptions off, bytes that are not JSON give a discarded value, which is_object()
      // turns down, so such a frame is skipped instead of ending the test.
      auto j = Json::parse(f.bytes, nullptr, false);
      // The added ":" makes the match start at a segment border: ">:ws-s1:proj:runner:hello" ends
      // in ":runner:hello", while a last part such as "xrunner:hello" would not count.
      if (j.is_object() && j.value("smh", "").ends_with(":" + op)) out.push_back(f);
    }
    return out;
  }

  // The "data" of the only frame sent for `op`.
  Json SentData(const std::string& op) {
    auto frames = FramesFor(op);
    // EXPECT rather than ASSERT, since gtest's fatal macros need a void function; the empty case
    // is therefore handled by hand below and yields a null Json.
    EXPECT_EQ(frames.size(), 1u) << op;
    if (frames.empty()) return Json();
    return Json::parse(frames.back().bytes)["data"];
  }

  // A reply of exactly these bytes ("{uuid}" becomes the call's uuid) to the next calls of `op`.
  void ReplyRaw(const std::string& plugin, const std::string& action, const std::string& raw,
                int times = 1) {
    devcloud::Rule rule;
    rule.plugin = plugin;
    rule.action = action;
    rule.raw = raw;
    // One use by default, so a later call of the same operation in the test gets the backend's own
    // answer again.
    rule.times = times;
    backend().AddRule(rule);
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<devcloud::Server> server_;
  // Declared after server_, so it is destroyed first, while the server still exists.
  std::unique_ptr<Client> client_;
  std::string token_;
};

// The call frame as the backend must see it, for the uuid the client chose.
std::string ExpectedFrame(const devcloud::Frame& f, const std::string& data,
                          const std::string& op) {
  // The uuid differs from call to call, so it is read back from the frame itself; only its
  // 36-character length is checked, and the rest of the frame is compared as fixed text.
  const std::string uuid = Json::parse(f.bytes).value("uuid", "");
  EXPECT_EQ(uuid.size(), 36u);
  return R"({"data":)" + data + R"(,"smh":"\u003e:)" + kSession + ":" + kProject + ":" + op +
         R"(","uuid":")" + uuid + R"("})";
}

TEST_F(OperationsTest, HelloAndPairStartFramesAreByteExact) {
  Session s = PairedSession();
  // The request goes out with the token merged in and its keys sorted, which is why runnerToken
  // lands between role and version in the expected text.
  auto hello = s.Hello(
      ctx_,
      HelloRequest{.Version = "0.2.0-r1", .Role = "both", .CapacityBytes = 1000, .FreeBytes = 400});
  ASSERT_TRUE(hello.has_value()) << hello.error().Text();
  auto frames = FramesFor("runner:hello");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes,
            ExpectedFrame(frames[0],
                          R"({"capacityBytes":1000,"freeBytes":400,"role":"both","runnerToken":")" +
                              token_ + R"(","version":"0.2.0-r1"})",
                          "runner:hello"));

  // Empty texts are left out of pairStart; the byte counts are always there, 0 included.
  PairStartRequest bare;
  bare.DeviceID = "dev-1";
  auto started = PairStart(*client_, ctx_, bare);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_FALSE(started->PairCode.empty());
  EXPECT_FALSE(started->RunnerID.empty());
  EXPECT_FALSE(started->ExpiresAt.empty());
  frames = FramesFor("runner:pairStart");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes,
            ExpectedFrame(frames[0], R"({"deviceId":"dev-1","capacityBytes":0,"freeBytes":0})",
                          "runner:pairStart"));

  // A full record keeps its field order: not sorted, unlike token-bearing bodies.
  started =
      PairStart(*client_, ctx_,
                PairStartRequest{"dev-2", "laptop", "linux/amd64", "vault", "0.2.0-r1", 10, 5});
  ASSERT_TRUE(started.has_value());
  frames = FramesFor("runner:pairStart");
  // The frame of the first pairStart is still recorded, so the new one is at index 1.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes,
            ExpectedFrame(
                frames[1],
                R"({"deviceId":"dev-2","name":"laptop","platform":"linux/amd64","role":"vault",)"
                R"("version":"0.2.0-r1","capacityBytes":10,"freeBytes":5})",
                "runner:pairStart"));
  // Nothing has approved the code that pairStart returned, so the claim must come back as an API
  // error saying it is pending.
  auto claim = PairClaim(*client_, ctx_, PairClaimRequest{"dev-2", started->PairCode, 10, 5});
  ASSERT_FALSE(claim.has_value());
  ASSERT_NE(claim.error().As<APIError>(), nullptr);
  EXPECT_EQ(claim.error().Text(), "pending: pair code not approved yet");
  // SentData also demands a single frame, so this shows that the pending answer was not retried.
  // Json keeps member order, so comparing the dumps checks the field order too.
  EXPECT_EQ(SentData("runner:pairClaim").dump(),
            Json::parse(R"({"deviceId":"dev-2","code":")" + started->PairCode +
                        R"(","capacityBytes":10,"freeBytes":5})")
                .dump());
}

TEST_F(OperationsTest, RequestsApplyTheirClampsAndEmptyDefaults) {
  Session s = PairedSession();
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::string op;
    nlohmann::json want;  // the data without the token; std::map keeps it sorted
  };
  // The operations return different result types; this reduces each to a Status that keeps the
  // error, so that one table can hold them.
  auto st = [](auto r) -> base::Status {
    if (r) return {};
    return base::Fail(r.error());
  };
  // A wanted limit of 0 or -5 becomes 100 and 1000 is cut to 200, whereas a diary limit outside
  // the range, 0 or 501, becomes 500. An empty cursor is left out, but empty announce lists are
  // still sent as [].
  const std::vector<Case> cases = {
      {"wanted 0", [&] { return st(s.Wanted(ctx_, 0, "")); }, "runner:wanted", {{"limit", 100}}},
      {"wanted -5", [&] { return st(s.Wanted(ctx_, -5, "")); }, "runner:wanted", {{"limit", 100}}},
      {"wanted 1000",
       [&] { return st(s.Wanted(ctx_, 1000, "c1")); },
       "runner:wanted",
       {{"cursor", "c1"}, {"limit", 200}}},
      {"wanted 200",
       [&] { return st(s.Wanted(ctx_, 200, "")); },
       "runner:wanted",
       {{"limit", 200}}},
      {"since 0",
       [&] { return st(s.DiarySince(ctx_, 7, 0)); },
       "diary:since",
       {{"limit", 500}, {"seq", 7}}},
      {"since 501",
       [&] { return st(s.DiarySince(ctx_, 7, 501)); },
       "diary:since",
       {{"limit", 500}, {"seq", 7}}},
      {"since 1",
       [&] { return st(s.DiarySince(ctx_, 7, 1)); },
       "diary:since",
       {{"limit", 1}, {"seq", 7}}},
      {"since 500",
       [&] { return st(s.DiarySince(ctx_, 7, 500)); },
       "diary:since",
       {{"limit", 500}, {"seq", 7}}},
      {"announce empty",
       [&] { return st(s.Announce(ctx_, {})); },
       "runner:announce",
       {{"added", Json::array()}, {"lost", Json::array()}}},
      {"announce",
       [&] {
         AnnounceRequest req;
         req.Added.push_back(AnnounceEntry{"ab", 5, "image", "a/b.jpg"});
         req.Lost.push_back("cd");
         return st(s.Announce(ctx_, req));
       },
       "runner:announce",
       {{"added", {{{"kind", "image"}, {"relPath", "a/b.jpg"}, {"sha256", "ab"}, {"size", 5}}}},
        {"lost", {"cd"}}}},
      {"ack",
       [&] { return st(s.DiaryAck(ctx_, std::numeric_limits<std::int64_t>::max())); },
       "diary:ack",
       {{"seq", std::numeric_limits<std::int64_t>::max()}}},
      {"fetchDone",
       [&] { return s.BlobFetchDone(ctx_, "req-1", 12, "image/jpeg"); },
       "blob:fetchDone",
       {{"contentType", "image/jpeg"}, {"requestId", "req-1"}, {"size", 12}}},
      {"fetchFailed",
       [&] { return s.BlobFetchFailed(ctx_, "req-1", "gone"); },
       "blob:fetchFailed",
       {{"reason", "gone"}, {"requestId", "req-1"}}},
      {"thumbDone",
       [&] { return s.ThumbDone(ctx_, "ab", 3, "image/jpeg"); },
       "runner:thumbDone",
       {{"contentType", "image/jpeg"}, {"sha256", "ab"}, {"size", 3}}},
      {"thumbFailed",
       [&] { return s.ThumbFailed(ctx_, "ab", "bad"); },
       "runner:thumbFailed",
       {{"reason", "bad"}, {"sha256", "ab"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share an operation, and SentData accepts exactly one frame, so the frames of
    // the case before have to go.
    backend().ClearFrames();
    // The blank plugin and action let this rule answer whichever operation the case calls. An
    // empty data object is enough for each of these replies to decode.
    ReplyRaw("", "", R"({"uuid":"{uuid}","data":{}})");
    auto r = c.run();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    nlohmann::json want = c.want;
    // The map puts the token in its sorted place: the "since 1" case becomes limit, runnerToken,
    // seq.
    want["runnerToken"] = token_;
    // Sorted keys at every level: compare the exact text, not just the values.
    EXPECT_EQ(SentData(c.op).dump(), want.dump());
  }
}

TEST_F(OperationsTest, WithTokenMergesSortsAndKeepsIntegersExact) {
  // 2^53 + 1 = 9007199254740993 is the first positive integer a double cannot hold; a detour
  // through floating point would give ...992.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  base::Json body = base::Json::object();
  body["zeta"] = big;
  // A token already in the body wins over the argument: "tok" does not appear in the expected
  // text.
  body["runnerToken"] = "from-body";
  body["alpha"] = {{"b", 1}, {"a", std::numeric_limits<std::int64_t>::min()}};
  body["u"] = std::numeric_limits<std::uint64_t>::max();
  auto merged = withToken("tok", body);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(
      base::DumpJSON(*merged, -1),
      R"({"alpha":{"a":-9223372036854775808,"b":1},"runnerToken":"from-body","u":18446744073709551615,)"
      R"("zeta":9007199254740993})");

  // A null body counts as no body and gives an object with just the token, whose <, & and > are
  // escaped when dumped.
  auto only = withToken("t<&>", base::Json());
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(base::DumpJSON(*only, -1), R"({"runnerToken":"t\u003c\u0026\u003e"})");

  // A body that is not an object is refused, and nothing goes out.
  Session s = PairedSession();
  auto st = s.call(ctx_, "runner", "hello", base::Json::array({1, 2}));
  ASSERT_FALSE(st.has_value());
  // Holds for pairing as well: adding the runner and making the session put no frame on the wire.
  EXPECT_TRUE(backend().Frames().empty());
}

TEST_F(OperationsTest, HelloReadsChannelsLegacyFirstOnlyWhenNeededAndExactSequences) {
  devcloud::ServerOptions opts;
  opts.backend.settings.legacy_channel = true;
  opts.backend.settings.seq = (std::int64_t{1} << 53) + 1;
  opts.backend.settings.library_bytes = 300;
  // Replaces the server made by SetUp. It must run before PairedSession, since the token has to be
  // known to the backend that answers.
  Start(std::move(opts));
  Session s = PairedSession();
  const HelloRequest req{"0.2.0-r1", "both", 1000, 400};
  auto hello = s.Hello(ctx_, req);
  ASSERT_TRUE(hello.has_value()) << hello.error().Text();
  // They are equal because Channel falls back to the legacy name when the reply brings no push
  // channel; the canned reply below has both and keeps them apart.
  EXPECT_EQ(hello->Channel, hello->LegacyChannel);
  EXPECT_TRUE(hello->Channel.starts_with("runner.")) << hello->Channel;
  EXPECT_EQ(hello->Seq, (std::int64_t{1} << 53) + 1);
  EXPECT_EQ(hello->Runner.Name, "laptop");
  EXPECT_EQ(hello->Capacity.LibraryBytes, 300);
  EXPECT_EQ(hello->Capacity.FreeBytes, 400);
  // The 300 library bytes are below both the 400 free and the 1000 of capacity sent in the
  // request.
  EXPECT_TRUE(hello->Capacity.Fits);

  // Both names: "pushChannel" wins. Keys match without regard to case when no exact one exists.
  ReplyRaw(
      "runner", "hello",
      R"({"uuid":"{uuid}","data":{"PUSHCHANNEL":"new","channel":"old","Seq":5,"runner":{"ID":"r1"}}})");
  hello = s.Hello(ctx_, req);
  ASSERT_TRUE(hello.has_value()) << hello.error().Text();
  EXPECT_EQ(hello->Channel, "new");
  EXPECT_EQ(hello->LegacyChannel, "old");
  EXPECT_EQ(hello->Seq, 5);
  EXPECT_EQ(hello->Runner.ID, "r1");
}

TEST_F(OperationsTest, ListRepliesDecodeAndAMisfitReplyIsRetriedThenReported) {
  Session s = PairedSession();
  ReplyRaw(
      "runner", "wanted",
      R"({"uuid":"{uuid}","data":{"items":[{"sha256":"ab","size":9007199254740993,"kind":"image",)"
      R"("name":"a.jpg","nodeId":"n1","capturedAt":"2024-01-02T03:04:05Z","url":"http://x/a",)"
      R"("expiresAt":"e","extra":true}],"nextCursor":"p2"}})");
  auto wanted = s.Wanted(ctx_, 10, "");
  ASSERT_TRUE(wanted.has_value()) << wanted.error().Text();
  ASSERT_EQ(wanted->Items.size(), 1u);
  const WantedItem& it = wanted->Items[0];
  EXPECT_EQ(it.Size, 9007199254740993);
  // One comparison covers six text fields; since their values differ, two swapped fields would
  // change the joined string. The unknown member "extra" in the reply must not disturb decoding.
  EXPECT_EQ(it.Name + it.NodeID + it.CapturedAt + it.URL + it.ExpiresAt + it.Kind,
            "a.jpgn12024-01-02T03:04:05Zhttp://x/aeimage");
  EXPECT_EQ(wanted->NextCursor, "p2");

  ReplyRaw(
      "diary", "since",
      R"({"uuid":"{uuid}","data":{"events":[{"seq":3,"kind":"k","subject":"s","payload":{"a":"<b>"},)"
      R"("at":"t"},{"seq":4}],"final":9}})");
  auto diary = s.DiarySince(ctx_, 2, 10);
  ASSERT_TRUE(diary.has_value()) << diary.error().Text();
  ASSERT_EQ(diary->Events.size(), 2u);
  EXPECT_EQ(diary->Events[0].Payload, R"({"a":"\u003cb\u003e"})");
  EXPECT_EQ(diary->Events[1].Seq, 4);
  // The second event has just a seq; a missing payload gives empty text, not "null" or "{}".
  EXPECT_EQ(diary->Events[1].Payload, "");
  EXPECT_EQ(diary->Final, 9);

  // A reply whose members have the wrong type fails decoding, which counts as a failed attempt:
  // the call is made twice and the decoding error is returned.
  backend().ClearFrames();
  // The 0 for times has to cover both attempts; with a single use, the retry would get the
  // backend's normal answer and the call could succeed.
  ReplyRaw("diary", "ack", R"({"uuid":"{uuid}","data":{"diarySeq":"seven"}})", 0);
  auto ack = s.DiaryAck(ctx_, 1);
  ASSERT_FALSE(ack.has_value());
  // The error names the response type and the member, so a misfit can be traced to its field.
  EXPECT_NE(ack.error().Text().find("DiaryAckResponse.diarySeq"), std::string::npos)
      << ack.error().Text();
  EXPECT_EQ(FramesFor("diary:ack").size(), 2u);
}

TEST_F(OperationsTest, IsCredentialOnlyForBackendErrorsNamingTheToken) {
  struct Case {
    base::Error err;
    bool want;
  };
  const base::Error api =
      base::Error::Typed("invalid RunnerToken", APIError{"invalid RunnerToken"});
  // Two things are needed: an APIError, found through a wrapping too, and "runnerToken" in its
  // message in any letter case. "token expired" lacks the name, and the proxy text lacks the type.
  const std::vector<Case> cases = {
      {api, true},
      {base::Wrapf(api, "hello"), true},
      {base::Error::Typed("x", APIError{"RUNNERTOKEN revoked"}), true},
      {base::Error::Typed("token expired", APIError{"token expired"}), false},
      {base::Error("runnerToken rejected by proxy"), false},  // not from the backend
  };
  for (const Case& c : cases) EXPECT_EQ(IsCredential(c.err), c.want) << c.err.Text();

  // And as the backend really answers a revoked runner; an API error is never retried.
  Session s = PairedSession();
  // Revoking after the session exists leaves it holding a token the backend now turns down.
  ASSERT_TRUE(backend().Revoke(token_));
  auto hello = s.Hello(ctx_, HelloRequest{"v", "both", 1, 1});
  ASSERT_FALSE(hello.has_value());
  EXPECT_TRUE(IsCredential(hello.error())) << hello.error().Text();
  EXPECT_EQ(FramesFor("runner:hello").size(), 1u);
}

}  // namespace
}  // namespace mirevo::cloud
