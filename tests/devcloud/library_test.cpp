// The stand-in backend's announce and diary, driven over WebSocket and its control API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devcloud/server.h"
#include "devcloud/ws_client.h"

namespace mirevo::devcloud {
namespace {

using ::testing::ElementsAre;
using testing::HttpCall;
using testing::WsClient;

std::string Hash(char c) { return std::string(64, c); }

// Each test gets its own server with one runner already registered. Call speaks to it as that
// runner over WebSocket, while Control uses the HTTP control API, so a change made through one can
// be checked through the other.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    token_ = server_->backend().AddRunner(Runner{}).token;
  }

  // One call on a fresh connection: the backend keeps what it learns per runner, not per
  // connection.
  Json Call(const std::string& op, Json data) {
    auto ws = WsClient::Connect(server_->Url(), "/ws/proj/ws-lib", {});
    EXPECT_TRUE(ws.has_value()) << ws.error();
    // EXPECT_TRUE records a failure but does not return, so this guard is what keeps the lines
    // below from using a missing connection. The null Json then fails the caller's comparison.
    if (!ws) return Json();
    // `data` was taken by value, so adding the token leaves the caller's object as it was.
    data["runnerToken"] = token_;
    // For op "diary:ack" the smh is ">:ws-lib:proj:diary:ack"; it repeats the session and project
    // of the connect path.
    const Json frame = {{"data", data}, {"smh", ">:ws-lib:proj:" + op}, {"uuid", "u"}};
    EXPECT_TRUE((*ws)->Send(frame.dump()).has_value());
    auto m = (*ws)->Read();
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? Json::parse(m->bytes)["data"] : Json();
  }

  Json Control(const std::string& method, const std::string& target, const Json& body = {}) {
    // A GET goes out with an empty body. Other methods send the dumped Json, so a DELETE without a
    // body argument sends the text "null".
    auto r = HttpCall(server_->HttpUrl(), method, target, method == "GET" ? "" : body.dump());
    EXPECT_TRUE(r.has_value()) << r.error();
    // Parsing has exceptions turned off: a body that is not JSON gives a discarded value instead
    // of throwing. The HTTP status is not looked at here.
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }

  std::unique_ptr<Server> server_;
  std::string token_;
};

TEST_F(LibraryTest, AnnounceKeepsASetPerRunnerAndPausesLargeRemovals) {
  Json entry = {{"sha256", Hash('a')}, {"size", 3}, {"kind", "image"}, {"relPath", "a.jpg"}};
  // Only the first entry carries size, kind and path; a bare sha256 is enough for the other two to
  // be counted.
  Json reply =
      Call("runner:announce", {{"added", {entry, {{"sha256", Hash('b')}}, {{"sha256", Hash('c')}}}},
                               {"lost", Json::array()}});
  EXPECT_EQ(reply["added"], 3);
  EXPECT_EQ(reply["paused"], false);

  // With a threshold of 1, losing a and b (z was never announced) makes 2 pending removals, so the
  // whole announce is paused and nothing is dropped.
  Control("POST", "/control/announce", {{"pauseThreshold", 1}});
  reply = Call("runner:announce",
               {{"added", Json::array()}, {"lost", {Hash('a'), Hash('b'), Hash('z')}}});
  EXPECT_EQ(reply, Json::parse(R"({"added":0,"events":0,"lost":0,"paused":true,"pending":2,)"
                               R"("threshold":1})"))
      << "only held hashes count as pending removals";
  // Now only b is held, and 1 pending removal is not above the threshold of 1, so b goes and a and
  // c remain.
  reply = Call("runner:announce", {{"added", Json::array()}, {"lost", {Hash('b'), Hash('z')}}});
  EXPECT_EQ(reply["paused"], false);

  const Json lib = Control("GET", "/control/library");
  // The paused announce counts too: one add and two removals make 3.
  EXPECT_EQ(lib["announces"], 3);
  EXPECT_EQ(lib["pauseThreshold"], 1);
  const Json held = lib["runners"].begin().value()["held"];
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], entry);
  EXPECT_EQ(held[1]["sha256"], Hash('c'));

  reply = Call("runner:announce", {{"added", {{{"sha256", "short"}}}}, {"lost", Json::array()}});
  EXPECT_EQ(reply["error"], "invalid request");
  // Leaving out "lost" is refused; an announce with nothing to remove must send an empty array.
  reply = Call("runner:announce", {{"added", Json::array()}});
  EXPECT_EQ(reply["error"], "invalid request");
}

TEST_F(LibraryTest, DiaryPagesFromASequenceAndRecordsAcknowledgements) {
  EXPECT_EQ(
      Control(
          "POST", "/control/diary",
          {{"events",
            {{{"kind", "blob.added"}, {"subject", "s1"}, {"at", "t1"}, {"payload", {{"x", 1}}}}}}}),
      Json::parse(R"({"final":1})"));
  // The first event took sequence number 1, so these four take 2 to 5.
  EXPECT_EQ(Control("POST", "/control/diary", {{"count", 4}, {"kind", "blob.trashed"}})["final"],
            5);

  // `seq` is exclusive: after 1 with a limit of 3 the page holds 2, 3 and 4, while "final" still
  // gives the end of the diary, 5.
  Json page = Call("diary:since", {{"seq", 1}, {"limit", 3}});
  EXPECT_EQ(page["final"], 5);
  ASSERT_EQ(page["events"].size(), 3u);
  EXPECT_EQ(page["events"][0]["seq"], 2);
  EXPECT_EQ(page["events"][0]["kind"], "blob.trashed");
  page = Call("diary:since", {{"seq", 0}, {"limit", 0}});
  ASSERT_EQ(page["events"].size(), 5u) << "a limit outside 1..500 means 500";
  EXPECT_EQ(page["events"][0], Json::parse(R"({"at":"t1","kind":"blob.added","payload":{"x":1},)"
                                           R"("seq":1,"subject":"s1"})"));

  EXPECT_EQ(Call("diary:ack", {{"seq", 4}})["diarySeq"], 4);
  // A lower acknowledgement does not move the position back: after 4, acknowledging 2 still
  // answers 4.
  EXPECT_EQ(Call("diary:ack", {{"seq", 2}})["diarySeq"], 4);
  EXPECT_EQ(Call("runner:hello", Json::object())["seq"], 5) << "hello reports the diary's end";
  const auto lib = server_->backend().LibrarySnapshot();
  ASSERT_EQ(lib.acks.size(), 1u);
  // Both acknowledgements are kept in order of arrival, even the one that changed nothing.
  EXPECT_THAT(lib.acks.begin()->second, ElementsAre(4, 2));
}

TEST_F(LibraryTest, BlobAnswersAndUploadsAreKeptForTests) {
  Call("blob:fetchDone", {{"requestId", "r1"}, {"size", 5}, {"contentType", "text/plain"}});
  Call("blob:fetchFailed", {{"requestId", "r2"}, {"reason", "not_found"}});
  Call("runner:thumbDone", {{"sha256", Hash('a')}, {"size", 7}, {"contentType", "image/jpeg"}});
  Call("runner:thumbFailed", {{"sha256", Hash('b')}, {"reason", "unsupported"}});
  Call("runner:thumbDone", {{"size", 1}});  // no hash: refused, not recorded
  std::vector<std::string> got;
  const Json answers = Control("GET", "/control/answers")["answers"];
  for (const Json& a : answers) {
    // Every field is read as a string or number, so a record must hold them all, with "" or 0 for
    // those its operation lacks. Request id and hash share one column, as do content type and
    // reason, because each answer here fills just one of the two.
    got.push_back(a["op"].get<std::string>() + " " + a["requestId"].get<std::string>() +
                  a["sha256"].get<std::string>().substr(0, 1) + " " +
                  std::to_string(a["size"].get<std::int64_t>()) + " " +
                  a["contentType"].get<std::string>() + a["reason"].get<std::string>());
  }
  EXPECT_THAT(got, ElementsAre("fetchDone r1 5 text/plain", "fetchFailed r2 0 not_found",
                               "thumbDone a 7 image/jpeg", "thumbFailed b 0 unsupported"));

  // The next PUT is refused, the one after it stored with 200; both are read back.
  const std::string url =
      Control("POST", "/control/uploads", {{"status", 403}, {"times", 1}})["url"];
  ASSERT_TRUE(url.ends_with("/uploads/")) << url;
  // "/uploads/" is 9 characters long; cutting it off leaves the base URL that HttpCall expects.
  const std::string base = url.substr(0, url.size() - 9);
  for (int want : {403, 200}) {
    auto r = HttpCall(base, "PUT", "/uploads/k1", "hello");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, want);
  }
  // The refused PUT is recorded as well, so two entries come back, in the order they were sent.
  const Json uploads = Control("GET", "/control/uploads")["uploads"];
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["status"], 403);
  EXPECT_EQ(uploads[1]["status"], 200);
  EXPECT_EQ(uploads[1]["path"], "/uploads/k1");
  EXPECT_EQ(uploads[1]["size"], 5);
  // This is "hello" in base64; the size and digest are those of the five raw bytes.
  EXPECT_EQ(uploads[1]["body"], "aGVsbG8=");
  EXPECT_EQ(uploads[1]["sha256"],
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  Control("DELETE", "/control/uploads");
  EXPECT_THAT(Control("GET", "/control/uploads")["uploads"], ::testing::IsEmpty());
}

}  // namespace
}  // namespace mirevo::devcloud
