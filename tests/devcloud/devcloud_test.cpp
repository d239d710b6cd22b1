// The local stand-in backend, spoken to over real WebSocket and HTTP connections on 127.0.0.1.

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devcloud/control.h"
#include "devcloud/process.h"
#include "devcloud/server.h"
#include "devcloud/ws_client.h"
#include "testing/temp_dir.h"

namespace mirevo::devcloud {
namespace {

using testing::ClientOptions;
using ::testing::HasSubstr;
using testing::HttpCall;
using testing::WsClient;

// Connect's default target and the frames built by Call both use this project and session. They
// have to agree, because a call naming another project or session than its connection gets no
// answer.
constexpr const char* kProject = "proj";
constexpr const char* kSession = "ws-test";

// A clock the tests move by hand.
struct FakeNow {
  // Atomic because the server is handed this clock and may read it from its own threads while a
  // test moves it.
  std::atomic<std::int64_t> secs{1'700'000'000};  // 2023-11-14T22:13:20Z
  // The returned function keeps a pointer to this object, so the FakeNow must outlive whatever
  // holds the function.
  SystemClock fn() {
    return
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs.load())); };
  }
};

// Builds the text of one call. For session ws-test, project proj and operation runner:hello the
// smh is ">:ws-test:proj:runner:hello"; the reply carries the same string with "<" in front. Equal
// arguments give equal text, which lets a test rebuild a frame and compare it with the recorded
// bytes.
std::string CallFrame(const std::string& session, const std::string& project, const std::string& op,
                      const Json& data, const std::string& uuid) {
  return Json{{"data", data}, {"smh", ">:" + session + ":" + project + ":" + op}, {"uuid", uuid}}
      .dump();
}

// For AddRunner: a runner with a known token lets a test send runner:hello without pairing first.
Runner SeededRunner(const std::string& id, const std::string& token) {
  Runner r;
  r.id = id;
  r.token = token;
  return r;
}

// Runs a server inside the test process, so a test can reach it over WebSocket, over the HTTP
// control API, or directly through server_->backend(). Start has to come first: the other helpers
// dereference server_, which is null until then.
class DevcloudTest : public ::testing::Test {
 protected:
  // Replaces opts.backend.now with the fake clock whatever the caller put there, so expiry depends
  // on now_ and not on the wall clock.
  void Start(ServerOptions opts = {}) {
    opts.backend.now = now_.fn();
    auto s = Server::Start(std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }

  // A failed connection is recorded as a test failure and returned as nullptr, so check the result
  // before dereferencing it.
  std::unique_ptr<WsClient> Connect(const std::string& target = std::string("/ws/") + kProject +
                                                                "/" + kSession,
                                    ClientOptions opts = {}) {
    auto c = WsClient::Connect(server_->Url(), target, opts);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // Sends one call on `ws` and returns the decoded reply, checking that it answers that call.
  Json Call(WsClient& ws, const std::string& op, const Json& data,
            const std::string& uuid = "u-1") {
    EXPECT_TRUE(ws.Send(CallFrame(kSession, kProject, op, data, uuid)).has_value());
    // Takes just the next message on the connection, so no push or earlier reply may still be
    // waiting there; it would be taken for the answer and fail the uuid check.
    auto m = ws.Read();
    // ASSERT macros work only in functions returning void, so the failure is recorded by hand and
    // a null Json returned.
    if (!m) {
      ADD_FAILURE() << m.error();
      return Json();
    }
    auto j = DecodeMessage(m->bytes, m->binary);
    if (!j) {
      ADD_FAILURE() << "unreadable reply: " << m->bytes;
      return Json();
    }
    EXPECT_EQ((*j)["uuid"], uuid);
    return *j;
  }

  // Sends one control request and checks its status. The body is dropped for GET. The answer must
  // be JSON whatever the status, so the refusals tested with 400, 404 or 410 need a JSON body too.
  Json Control(const std::string& method, const std::string& target,
               const Json& body = Json::object(), int want_status = 200) {
    auto r = HttpCall(server_->HttpUrl(), method, target, method == "GET" ? "" : body.dump());
    if (!r) {
      ADD_FAILURE() << r.error();
      return Json();
    }
    EXPECT_EQ(r->status, want_status) << target << ": " << r->body;
    // These arguments turn exceptions off: bad JSON gives a discarded value, which the next line
    // reports together with the body.
    Json j = Json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->body;
    return j;
  }

  // Pairs through the protocol with manual approval and returns the runner token.
  std::string Pair(WsClient& ws) {
    Json start = Call(ws, "runner:pairStart",
                      {{"deviceId", "dev-1"}, {"capacityBytes", 10}, {"freeBytes", 5}});
    const std::string code = start["data"]["pairCode"];
    Control("POST", "/control/approve", {{"code", code}});
    // The deviceId must be the one that started the pairing; another device is told "invalid pair
    // code".
    Json claim = Call(ws, "runner:pairClaim", {{"deviceId", "dev-1"}, {"code", code}}, "u-claim");
    // A refused claim has no runnerToken in its data, so the result is then an empty string.
    return claim["data"].value("runnerToken", "");
  }

  // Declared before server_ so that it is destroyed after it: the server's clock function points
  // into this object.
  FakeNow now_;
  std::unique_ptr<Server> server_;
};

TEST_F(DevcloudTest, PairingIsPendingUntilApprovedThenHandsOutOneToken) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  const Json start_body = {{"deviceId", "dev-1"},       {"name", "laptop"},
                           {"platform", "linux/amd64"}, {"role", "vault"},
                           {"version", "0.2.0-r1"},     {"capacityBytes", 1000},
                           {"freeBytes", 400}};
  Json start = Call(*ws, "runner:pairStart", start_body, "u-start");
  EXPECT_EQ(start["smh"], "<:ws-test:proj:runner:pairStart");
  const Json& d = start["data"];
  const std::string code = d.value("pairCode", "");
  // Two groups of four characters. The set leaves out I, L, O, 0 and 1, which are easily misread.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"))) << code;
  EXPECT_EQ(d["expiresAt"], "2023-11-14T22:23:20Z");  // ten minutes on
  const std::string runner_id = d.value("runnerId", "");
  EXPECT_FALSE(runner_id.empty());

  // freeBytes is 300 here and 400 in the start call; the state read further down shows 300, so a
  // claim updates the figure.
  const Json claim_body = {
      {"deviceId", "dev-1"}, {"code", code}, {"capacityBytes", 1000}, {"freeBytes", 300}};
  Json pending = Call(*ws, "runner:pairClaim", claim_body, "u-c1");
  // Waiting for approval is an ordinary reply with an error in its data. The connection stays
  // usable and the same claim can be sent again.
  EXPECT_EQ(pending["data"],
            (Json{{"error", "pending"}, {"details", "pair code not approved yet"}}));
  Json wrong_device =
      Call(*ws, "runner:pairClaim", {{"deviceId", "other"}, {"code", code}}, "u-c2");
  EXPECT_EQ(wrong_device["data"]["error"], "invalid pair code");

  Json approved = Control("POST", "/control/approve", {{"code", code}});
  // The runner's id is fixed at pairStart; approval returns that same id together with the token.
  EXPECT_EQ(approved["runnerId"], runner_id);
  const std::string token = approved["runnerToken"];
  EXPECT_FALSE(token.empty());

  // A claim whose reply was lost is sent again: it gets the same token.
  for (const char* uuid : {"u-c3", "u-c4"}) {
    Json claim = Call(*ws, "runner:pairClaim", claim_body, uuid);
    EXPECT_EQ(claim["data"], (Json{{"runnerId", runner_id}, {"runnerToken", token}}));
  }
  Json state = Control("GET", "/control/state");
  // Still one runner: neither the approval nor the repeated claim added another.
  ASSERT_EQ(state["runners"].size(), 1u);
  EXPECT_EQ(state["runners"][0]["name"], "laptop");
  EXPECT_EQ(state["runners"][0]["freeBytes"], 300);
  EXPECT_EQ(state["pairings"][0]["claimed"], true);

  // The frames arrived byte for byte as sent, in order.
  std::vector<Frame> frames = server_->backend().Frames();
  // One start and four claims: pending, wrong device and the two repeats. Control requests go over
  // HTTP and are not recorded as frames.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].bytes,
            CallFrame(kSession, kProject, "runner:pairStart", start_body, "u-start"));
  EXPECT_EQ(frames[4].bytes, CallFrame(kSession, kProject, "runner:pairClaim", claim_body, "u-c4"));
  EXPECT_EQ(frames[4].project, kProject);
  EXPECT_FALSE(frames[4].binary);
}

TEST_F(DevcloudTest, AutoApproveAnswersTheFirstClaimWithAToken) {
  ServerOptions opts;
  // With this set, the claim below succeeds without a request to /control/approve.
  opts.backend.settings.auto_approve = true;
  Start(opts);
  auto ws = Connect();
  ASSERT_TRUE(ws);
  Json start = Call(*ws, "runner:pairStart", {{"deviceId", "d"}});
  Json claim =
      Call(*ws, "runner:pairClaim", {{"deviceId", "d"}, {"code", start["data"]["pairCode"]}});
  EXPECT_THAT(claim["data"].value("runnerToken", ""), ::testing::StartsWith("rt_"));
}

TEST_F(DevcloudTest, ExpiredCodeCannotBeApprovedOrClaimed) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  Json start = Call(*ws, "runner:pairStart", {{"deviceId", "d"}});
  const std::string code = start["data"]["pairCode"];
  // The limit itself already counts as expired: a code made at 1,700,000,000 is refused at
  // 1,700,000,600, not one second later.
  now_.secs += 600;  // exactly the time to live
  EXPECT_EQ(Call(*ws, "runner:pairClaim", {{"deviceId", "d"}, {"code", code}})["data"]["error"],
            "pair code expired");
  // A known but expired code gives 410, while a code that was never issued gives 404.
  EXPECT_EQ(Control("POST", "/control/approve", {{"code", code}}, 410)["error"],
            "pair code expired");
  Control("POST", "/control/approve", {{"code", "NOPE-NOPE"}}, 404);

  // The expire control ends a fresh code at once.
  Json again = Call(*ws, "runner:pairStart", {{"deviceId", "d"}});
  Control("POST", "/control/expire", {{"code", again["data"]["pairCode"]}});
  // The clock has not moved since this code was issued, so the expiry can only come from the
  // control request.
  EXPECT_EQ(Call(*ws, "runner:pairClaim",
                 {{"deviceId", "d"}, {"code", again["data"]["pairCode"]}})["data"]["error"],
            "pair code expired");
}

TEST_F(DevcloudTest, HelloReportsRunnerSeqChannelAndCapacity) {
  ServerOptions opts;
  opts.backend.settings.library_bytes = 500;
  opts.backend.settings.seq = 42;
  Start(opts);
  auto ws = Connect();
  ASSERT_TRUE(ws);
  const std::string token = Pair(*ws);
  ASSERT_FALSE(token.empty());
  // With 499 bytes free against a library of 500, the runner is one byte short, so the reply must
  // say that it does not fit.
  const Json hello_body = {{"capacityBytes", 1000},
                           {"freeBytes", 499},
                           {"role", "both"},
                           {"runnerToken", token},
                           {"version", "0.2.0-r1"}};
  Json hello = Call(*ws, "runner:hello", hello_body, "u-h");
  const Json& d = hello["data"];
  const std::string id = d["runner"]["id"];
  // Pair sent no name or platform, so both are empty. It sent no role or version either; those two
  // come from this hello.
  EXPECT_EQ(d["runner"], (Json{{"id", id},
                               {"name", ""},
                               {"platform", ""},
                               {"role", "both"},
                               {"version", "0.2.0-r1"},
                               {"diarySeq", 0}}));
  EXPECT_EQ(d["seq"], 42);
  EXPECT_EQ(d["pushChannel"], "runner." + id);
  EXPECT_FALSE(d.contains("channel"));
  EXPECT_EQ(
      d["capacity"],
      (Json{{"libraryBytes", 500}, {"requiredBytes", 500}, {"freeBytes", 499}, {"fits", false}}));

  // Settings can change while the server runs. From the next hello on, the channel name arrives
  // under "channel" in place of "pushChannel", never under both.
  Control("POST", "/control/settings", {{"legacyChannel", true}});
  Json legacy = Call(*ws, "runner:hello", hello_body, "u-h2");
  EXPECT_EQ(legacy["data"]["channel"], "runner." + id);
  EXPECT_FALSE(legacy["data"].contains("pushChannel"));
}

TEST_F(DevcloudTest, TokenBearingCallsRejectBadTokensNamingRunnerToken) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  // Adds a runner with a chosen token straight away, with no pairing.
  Json added = Control("POST", "/control/runners", {{"name", "seeded"}, {"token", "rt_fixed"}});
  EXPECT_EQ(added["runnerToken"], "rt_fixed");
  EXPECT_EQ(Call(*ws, "runner:hello", {{"runnerToken", "rt_fixed"}})["data"]["runner"]["name"],
            "seeded");

  // A revoked runner is still known: its token is answered with "revoked" from now on, where a
  // token never issued is "invalid".
  Control("POST", "/control/revoke", {{"runner", added["runnerId"]}});
  Control("POST", "/control/revoke", {{"runner", "nobody"}}, 404);
  struct Case {
    Json body;
    std::string want;
  } cases[] = {
      {{{"runnerToken", "rt_fixed"}}, "revoked runnerToken"},
      {{{"runnerToken", "rt_unknown"}}, "invalid runnerToken"},
      {Json::object(), "missing runnerToken"},
      {Json(), "missing runnerToken"},
  };
  // A null body and an empty object are both reported as a missing token. The whole data object is
  // compared, so an extra field such as details would fail the check.
  for (const Case& c : cases) {
    Json reply = Call(*ws, "runner:hello", c.body);
    EXPECT_EQ(reply["data"], (Json{{"error", c.want}})) << c.body;
  }
  EXPECT_EQ(Call(*ws, "runner:nosuch", Json::object())["data"],
            (Json{{"error", "unknown operation"}, {"details", "runner:nosuch"}}));
}

TEST_F(DevcloudTest, MessagePackRepliesCarryTheSameValueAsText) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  server_->backend().AddRunner(SeededRunner("r1", "t1"));
  const Json body = {{"runnerToken", "t1"}, {"freeBytes", 7}};
  // The reference value. The binary call below reuses uuid "u-1", so the two envelopes can be
  // compared whole and not only their data.
  Json text = Call(*ws, "runner:hello", body, "u-1");

  Control("POST", "/control/settings", {{"msgpack", true}});
  // Send and Read are used directly because Call decodes either encoding and would hide which one
  // arrived.
  ASSERT_TRUE(ws->Send(CallFrame(kSession, kProject, "runner:hello", body, "u-1")).has_value());
  auto m = ws->Read();
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(Json::from_msgpack(m->bytes), text);

  // A call sent as MessagePack is answered too.
  std::vector<std::uint8_t> packed =
      Json::to_msgpack(Json::parse(CallFrame(kSession, kProject, "runner:hello", body, "u-2")));
  // The second argument marks the message as binary. The msgpack setting is still on, so the
  // answer is read as MessagePack as well.
  ASSERT_TRUE(ws->Send(std::string(packed.begin(), packed.end()), true).has_value());
  auto m2 = ws->Read();
  ASSERT_TRUE(m2.has_value()) << m2.error();
  EXPECT_EQ(Json::from_msgpack(m2->bytes)["uuid"], "u-2");
}

TEST_F(DevcloudTest, RulesDelayWithholdRewriteAndDropReplies) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  // runner:nosuch is always answered with an error unless a rule steps in, so it needs no pairing
  // or token. A failed ASSERT leaves only this lambda, not the test.
  auto send = [&](const std::string& uuid) {
    ASSERT_TRUE(
        ws->Send(CallFrame(kSession, kProject, "runner:nosuch", Json::object(), uuid)).has_value());
  };
  // Read and decoding failures come back as text, so the comparison that follows shows them in its
  // message.
  auto next_uuid = [&]() -> std::string {
    auto m = ws->Read();
    if (!m) return "read failed: " + m.error();
    auto j = DecodeMessage(m->bytes, m->binary);
    return j ? j->value("uuid", "") : "unreadable";
  };

  // A delayed reply arrives after the reply to a later call.
  Control("POST", "/control/rules", {{"action", "nosuch"}, {"delayMs", 300}});
  // A rule without "times" is used up by one call: only "a" is held back for 300 ms, so the reply
  // to "b" overtakes it.
  send("a");
  send("b");
  EXPECT_EQ(next_uuid(), "b");
  EXPECT_EQ(next_uuid(), "a");

  // A withheld reply never comes; the next call is answered.
  Control("POST", "/control/rules", {{"plugin", "runner"}, {"withhold", true}});
  // The rule names only a plugin, the part of the operation before the colon, so any action under
  // runner matches. It withholds "c" and is then spent.
  send("c");
  send("d");
  EXPECT_EQ(next_uuid(), "d");

  // Raw bytes stand in for the reply, with the call's uuid filled in; "times" counts down.
  const std::string raw = "{\"uuid\":\"{uuid}\",\"data\": not json";
  Control("POST", "/control/rules", {{"raw", raw}, {"times", 2}});
  for (const char* uuid : {"e", "f"}) {
    send(uuid);
    // The raw text is deliberately broken JSON, which Call would report as unreadable, so the
    // bytes are compared as they are.
    auto m = ws->Read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->bytes, "{\"uuid\":\"" + std::string(uuid) + "\",\"data\": not json");
  }
  // "e" and "f" used up the two times, so this call gets its normal reply.
  send("g");
  EXPECT_EQ(next_uuid(), "g");

  // An error with details, and a merge patch over a real result.
  Control("POST", "/control/rules", {{"error", "x"}, {"details", "y"}});
  // pairStart would have succeeded here; the rule puts the error in place of the result.
  EXPECT_EQ(Call(*ws, "runner:pairStart", {{"deviceId", "d"}}, "h")["data"],
            (Json{{"error", "x"}, {"details", "y"}}));
  Control("POST", "/control/rules",
          {{"action", "pairStart"}, {"merge", {{"expiresAt", "soon"}, {"runnerId", nullptr}}}});
  // In a merge patch a null removes the key, other values overwrite, and keys not named stay:
  // runnerId goes, expiresAt becomes "soon" and pairCode survives.
  Json merged = Call(*ws, "runner:pairStart", {{"deviceId", "d"}}, "i")["data"];
  EXPECT_EQ(merged["expiresAt"], "soon");
  EXPECT_FALSE(merged.contains("runnerId"));
  EXPECT_TRUE(merged.contains("pairCode"));

  // A rule for another session leaves this one alone; a drop rule ends the connection.
  Control("POST", "/control/rules", {{"session", "ws-other"}, {"withhold", true}});
  Control("POST", "/control/rules", {{"session", kSession}, {"drop", true}});
  // The ws-other rule was added first but does not match this session, so the call reaches the
  // drop rule behind it.
  send("j");
  auto m = ws->Read();
  EXPECT_FALSE(m.has_value());
  EXPECT_FALSE(ws->ClosedCleanly());
  // Clears what is left, including the ws-other rule that never matched.
  Control("DELETE", "/control/rules");
  auto ws2 = Connect();
  ASSERT_TRUE(ws2);
  EXPECT_EQ(Call(*ws2, "runner:nosuch", Json::object(), "k")["uuid"], "k");
  // Malformed rules are refused with 400: a negative count, and a merge that is not an object.
  Control("POST", "/control/rules", {{"times", -1}}, 400);
  Control("POST", "/control/rules", {{"merge", 3}}, 400);
}

TEST_F(DevcloudTest, PushesReachSubscribedConnectionsOnly) {
  Start();
  auto a = Connect();
  auto b = Connect(std::string("/ws/") + kProject + "/ws-b");
  ASSERT_TRUE(a && b);
  // A sign of "+" subscribes and "-" unsubscribes, giving for example "+:ws-test:proj". These
  // frames carry no uuid and get no reply, so a test needs another way to learn that one was
  // handled.
  auto subscription = [](const std::string& sign, const std::string& session) {
    return Json{{"data", {{"channels", {"runner.r1"}}}},
                {"smh", sign + ":" + session + ":" + kProject}}
        .dump();
  };
  ASSERT_TRUE(a->Send(subscription("+", kSession)).has_value());
  // The subscription is handled in order with the frames of its connection; wait for it.
  ASSERT_TRUE(server_->backend().WaitFor(
      [](const Backend& be) {
        // Any connection will do: `a` is the only one that sent a subscription.
        for (const ConnInfo& c : be.Connections()) {
          if (c.channels.contains("runner.r1")) return true;
        }
        return false;
      },
      std::chrono::seconds(10)));

  Json pushed = Control(
      "POST", "/control/push",
      {{"channel", "runner.r1"}, {"event", "blob.fetch"}, {"payload", {{"requestId", "q1"}}}});
  // Counts the connections that received the push: `a` alone, since `b` never subscribed.
  EXPECT_EQ(pushed["delivered"], 1);
  auto m = a->Read();
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(
      m->bytes,
      R"({"data":{"event":"blob.fetch","payload":{"requestId":"q1"}},"smh":"<:runner.r1:blob.fetch"})");

  // To a session, without a subscription; padded to an exact size, as MessagePack too.
  for (bool msgpack : {false, true}) {
    // 70000 is above 65535, the most a 16-bit WebSocket length field can state, so these messages
    // use the 64-bit form.
    Json sent = Control(
        "POST", "/control/push",
        {{"session", "ws-b"}, {"frame", {{"smh", "x"}}}, {"padTo", 70000}, {"msgpack", msgpack}});
    EXPECT_EQ(sent["delivered"], 1);
    // The first message `b` ever reads is this one, which shows that the channel push before it
    // did not reach `b`.
    auto big = b->Read();
    ASSERT_TRUE(big.has_value()) << big.error();
    EXPECT_EQ(big->bytes.size(), 70000u);
    EXPECT_EQ(big->binary, msgpack);
    // Padding must leave a message that still decodes to the given frame.
    EXPECT_EQ(DecodeMessage(big->bytes, big->binary)->value("smh", ""), "x");
  }
  // The escape ends at the "n", which is no hex digit, so this is the byte 1 followed by plain
  // text. Raw pushes go out unchanged, without a JSON envelope.
  Json raw = Control("POST", "/control/push", {{"session", "ws-b"}, {"raw", "\x01not json"}});
  EXPECT_EQ(raw["delivered"], 1);
  EXPECT_EQ(b->Read()->bytes, "\x01not json");

  ASSERT_TRUE(a->Send(subscription("-", kSession)).has_value());
  // A call after the unsubscribe frame proves it was handled.
  Call(*a, "runner:nosuch", Json::object());
  // A channel nobody listens to is not an error: the request succeeds and reports 0.
  EXPECT_EQ(
      Control("POST", "/control/push", {{"channel", "runner.r1"}, {"event", "e"}})["delivered"], 0);

  // A push needs exactly one target, so giving neither or both is refused. So is a padTo below the
  // frame's own size: {"smh":"x"} is already 11 bytes, more than 3.
  Control("POST", "/control/push", {{"event", "e"}}, 400);
  Control("POST", "/control/push", {{"channel", "c"}, {"session", "s"}, {"event", "e"}}, 400);
  Control("POST", "/control/push", {{"channel", "c"}, {"frame", {{"smh", "x"}}}, {"padTo", 3}},
          400);
}

TEST_F(DevcloudTest, GarbageFramesAreRecordedAndIgnored) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  // Each entry is the bytes and whether they are sent as binary. The second needs its explicit
  // length of 10, because it contains a zero byte that would otherwise end the string. The later
  // ones are valid JSON but have an unusable smh, a foreign session or project, an empty uuid, or
  // channels that are not a list.
  const std::vector<std::pair<std::string, bool>> garbage = {
      {"not json at all", false},
      {std::string("\xc1\xff\x00garbage", 10), true},  // neither MessagePack nor JSON
      {"[1,2,3]", false},
      {R"({"smh":42,"uuid":"x"})", false},
      {R"({"data":{},"uuid":"x"})", false},
      {CallFrame("ws-someone-else", kProject, "runner:nosuch", Json::object(), "x"), false},
      {CallFrame(kSession, "other-project", "runner:nosuch", Json::object(), "x"), false},
      {CallFrame(kSession, kProject, "runner:nosuch", Json::object(), ""), false},
      {Json{{"data", Json::object()}, {"smh", ">:ws-test:proj:ping"}}.dump(), false},  // heartbeat
      {Json{{"data", {{"channels", 5}}}, {"smh", "+:ws-test:proj"}}.dump(), false},
  };
  for (const auto& [bytes, binary] : garbage) ASSERT_TRUE(ws->Send(bytes, binary).has_value());
  // Nothing above is answered: the first reply is the one to this call.
  EXPECT_EQ(Call(*ws, "runner:nosuch", Json::object(), "after")["uuid"], "after");

  std::vector<Frame> frames = server_->backend().Frames();
  // Ignored frames are still recorded, in order and with their binary flag; the one extra is the
  // final call.
  ASSERT_EQ(frames.size(), garbage.size() + 1);
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, garbage[i].first) << i;
    EXPECT_EQ(frames[i].binary, garbage[i].second) << i;
  }
  // The control API shows text frames as text and everything else as hex.
  Json listed = Control("GET", "/control/frames?since=1");
  // since=1 skips frame 0, and the frames listed keep their original index.
  EXPECT_EQ(listed["frames"][0]["index"], 1);
  // c1 ff 00 are the three leading bytes and the remaining seven spell "garbage".
  EXPECT_EQ(listed["frames"][0]["hex"], "c1ff0067617262616765");
  EXPECT_EQ(listed["frames"][1]["text"], "[1,2,3]");
  // Clears the one shared record, so it is empty both through the control API and on the backend.
  Control("DELETE", "/control/frames");
  EXPECT_EQ(Control("GET", "/control/frames")["frames"].size(), 0u);
  EXPECT_EQ(server_->backend().Frames().size(), 0u);
}

TEST_F(DevcloudTest, OversizeMessageEndsOnlyItsConnection) {
  ServerOptions opts;
  opts.max_message = 1024;
  Start(opts);
  auto ws = Connect();
  auto other = Connect(std::string("/ws/") + kProject + "/ws-other");
  ASSERT_TRUE(ws && other);
  ASSERT_TRUE(ws->Send(std::string(1024, ' ')).has_value());  // at the limit: accepted, ignored
  // Shows that the connection survived the message of exactly 1024 bytes.
  EXPECT_EQ(Call(*ws, "runner:nosuch", Json::object(), "ok")["uuid"], "ok");
  (void)ws->Send(std::string(1025, ' '));
  // Only the read is checked: the server may cut the connection while the oversize message is
  // still being sent, so the send can end either way.
  EXPECT_FALSE(ws->Read().has_value());
  // The client can notice the end before the backend has dropped its entry, so wait for the count
  // instead of reading it at once.
  ASSERT_TRUE(server_->backend().WaitFor(
      [](const Backend& be) { return be.Connections().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(server_->backend().Connections()[0].session, "ws-other");
}

TEST_F(DevcloudTest, DefaultLimitIs32MiB) {
  Start();
  auto ws = Connect();
  ASSERT_TRUE(ws);
  (void)ws->Send(std::string((32u << 20) + 1, ' '));
  // 32u << 20 is 33,554,432 bytes and the message is one byte longer.
  EXPECT_FALSE(ws->Read().has_value());
}

TEST_F(DevcloudTest, DropEndsConnectionsAbruptlyOrWithAClosingHandshake) {
  Start();
  auto a = Connect();
  auto b = Connect(std::string("/ws/") + kProject + "/ws-b");
  ASSERT_TRUE(a && b);
  // With a session given only that connection ends, and without a mode it ends abruptly, with no
  // closing handshake.
  EXPECT_EQ(Control("POST", "/control/drop", {{"session", kSession}})["dropped"], 1);
  EXPECT_FALSE(a->Read().has_value());
  EXPECT_FALSE(a->ClosedCleanly());
  // No session means all connections that remain. That is `b` alone, hence 1.
  EXPECT_EQ(Control("POST", "/control/drop", {{"mode", "handshake"}})["dropped"], 1);
  EXPECT_FALSE(b->Read().has_value());
  EXPECT_TRUE(b->ClosedCleanly());
  Control("POST", "/control/drop", {{"mode", "gently"}}, 400);
}

TEST_F(DevcloudTest, EndpointPathIsUnescapedAndHandshakeRecorded) {
  Start();
  ClientOptions opts;
  opts.origin = "https://127.0.0.1:1";
  // The path is split at its slashes before unescaping, so %2F stays inside the project name:
  // "a%2Fb%20c" is the single segment "a/b c".
  auto ws = Connect("/ws/a%2Fb%20c/ws-1", opts);
  ASSERT_TRUE(ws);
  // The smh uses the unescaped name. The frame is built by hand because Call always uses kProject
  // and kSession.
  ASSERT_TRUE(
      ws->Send(CallFrame("ws-1", "a/b c", "runner:nosuch", Json::object(), "u")).has_value());
  auto m = ws->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Json::parse(m->bytes)["smh"], "<:ws-1:a/b c:runner:nosuch");
  Json conns = Control("GET", "/control/state")["connections"];
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["project"], "a/b c");
  EXPECT_EQ(conns[0]["session"], "ws-1");
  // The target is kept as it was sent, still escaped, beside the decoded project and session.
  EXPECT_EQ(conns[0]["target"], "/ws/a%2Fb%20c/ws-1");
  EXPECT_EQ(conns[0]["origin"], "https://127.0.0.1:1");

  // In order: no session, an empty session, an empty project, an extra segment, a broken escape
  // and a wrong prefix.
  for (const char* bad : {"/ws/p", "/ws/p/", "/ws//s", "/ws/p/s/x", "/ws/p%zz/s", "/other/p/s"}) {
    auto c = WsClient::Connect(server_->Url(), bad);
    EXPECT_FALSE(c.has_value()) << bad;
  }
}

TEST_F(DevcloudTest, ControlLongPollWakesOnChangeAndRejectsBadRequests) {
  Start();
  // Each change raises this version. Passing it as `after` makes the next state request wait until
  // the version is higher or the timeout passes.
  const std::uint64_t v = Control("GET", "/control/state")["version"];
  Json woke;
  std::thread poller([&] {
    woke = Control("GET", "/control/state?after=" + std::to_string(v) + "&timeoutMs=60000");
  });
  // The poll may start before or after the connection; either way it answers with it.
  auto ws = Connect();
  // The join also makes it safe to read `woke`, which the other thread writes.
  poller.join();
  EXPECT_GT(woke["version"].get<std::uint64_t>(), v);
  EXPECT_EQ(woke["connections"].size(), 1u);

  // An unknown path and a known path with the wrong method both give 404.
  Control("GET", "/control/nothing", {}, 404);
  Control("PUT", "/control/state", {}, 404);
  Control("GET", "/control/state?after=x", {}, 400);
  // Control always sends well-formed JSON, so a broken body has to go through HttpCall.
  auto r = HttpCall(server_->HttpUrl(), "POST", "/control/approve", "{not json");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  Control("POST", "/control/settings", {{"msgpack", "yes"}}, 400);
  Control("POST", "/control/approve", {{"code", 5}}, 400);
  auto root = HttpCall(server_->HttpUrl(), "GET", "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->status, 404);
}

TEST_F(DevcloudTest, ConcurrentCallsOnManyConnectionsGetTheirOwnReplies) {
  ServerOptions opts;
  // Fewer threads than the four connections, so connections have to share them.
  opts.threads = 2;
  Start(opts);
  server_->backend().AddRunner(SeededRunner("r1", "t1"));
  constexpr int kConns = 4, kCalls = 100;
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int c = 0; c < kConns; ++c) {
    // c is captured by value, because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, c] {
      const std::string session = "ws-" + std::to_string(c);
      auto ws = WsClient::Connect(server_->Url(), std::string("/ws/") + kProject + "/" + session);
      if (!ws) return ADD_FAILURE() << ws.error();
      // Send them all, then read them all: replies may interleave only by uuid.
      for (int i = 0; i < kCalls; ++i) {
        // freeBytes encodes both sender and call: connection 2, call 37 sends 2037 with uuid "37".
        // With kCalls below 1000 no two connections share a value, so a reply sent to the wrong
        // one shows up.
        const Json body = {{"runnerToken", "t1"}, {"freeBytes", c * 1000 + i}};
        // A failed send just ends this thread; its missing matches then make the final count fail.
        if (!(*ws)->Send(CallFrame(session, kProject, "runner:hello", body, std::to_string(i))))
          return;
      }
      for (int i = 0; i < kCalls; ++i) {
        auto m = (*ws)->Read();
        if (!m) return ADD_FAILURE() << m.error();
        Json j = Json::parse(m->bytes);
        // Rebuilds the expected number from the reply's own uuid, so replies may come in any order
        // but must belong to this connection and call.
        if (j["data"]["capacity"]["freeBytes"] ==
                c * 1000 + std::stoi(j["uuid"].get<std::string>()) &&
            j["smh"] == "<:" + session + ":" + kProject + ":runner:hello") {
          ++matched;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 connections times 100 calls make 400 matches, and the backend must have recorded as many
  // frames.
  EXPECT_EQ(matched.load(), kConns * kCalls);
  EXPECT_EQ(server_->backend().Frames().size(), static_cast<std::size_t>(kConns * kCalls));
}

TEST(DevcloudListen, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0}, {"127.3.4.5:8080", "127.3.4.5", 8080},
      {"[::1]:9", "::1", 9},           {"localhost:1", "127.0.0.1", 1},
      {"0.0.0.0:0", nullptr, 0},       {"10.0.0.1:80", nullptr, 0},
      {"[::]:0", nullptr, 0},          {"example.com:80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},       {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseListen(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  // Server::Start applies the same rule, so a caller that skips ParseListen is refused as well.
  ServerOptions everywhere;
  everywhere.listen = "0.0.0.0:0";
  auto s = Server::Start(everywhere);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error(), HasSubstr("not a loopback address"));
}

class DevcloudTlsTest : public DevcloudTest {
 protected:
  // Runs the certificate script on the temporary directory before the test body, which reads
  // server.pem, server.key and ca.pem from there. If the script fails, this ASSERT keeps the body
  // from running.
  void SetUp() override {
    const std::string cmd = std::string(MIREVO_MAKE_TEST_CERT) + " " + dir_.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  mirevo::testing::TempDir dir_;
};

TEST_F(DevcloudTlsTest, ServesWssAndHttpsWithTheTestCertificate) {
  ServerOptions opts;
  opts.tls_cert = dir_.Sub("server.pem");
  opts.tls_key = dir_.Sub("server.key");
  Start(opts);
  EXPECT_THAT(server_->Url(), ::testing::StartsWith("wss://127.0.0.1:"));
  ClientOptions trusted;
  trusted.ca_file = dir_.Sub("ca.pem");
  auto ws = Connect(std::string("/ws/") + kProject + "/" + kSession, trusted);
  ASSERT_TRUE(ws);
  EXPECT_EQ(Call(*ws, "runner:nosuch", Json::object(), "tls")["uuid"], "tls");
  auto state = HttpCall(server_->HttpUrl(), "GET", "/control/state", "", trusted);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->status, 200);

  // Without the test CA the certificate is not trusted; plain ws:// is not served.
  auto untrusted = WsClient::Connect(server_->Url(), "/ws/p/s");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error(), HasSubstr("tls:"));
  std::string plain = server_->Url();
  // Replaces the three letters "wss" with "ws", keeping host and port, to try an unencrypted
  // connection to the same socket.
  plain.replace(0, 3, "ws");
  EXPECT_FALSE(WsClient::Connect(plain, "/ws/p/s").has_value());

  // A certificate without its key must stop the server from starting, not make it serve without
  // encryption.
  ServerOptions no_key;
  no_key.tls_cert = dir_.Sub("server.pem");
  ASSERT_FALSE(Server::Start(no_key).has_value());
  ServerOptions no_cert;
  no_cert.tls_cert = dir_.Sub("none.pem");
  no_cert.tls_key = dir_.Sub("server.key");
  auto missing = Server::Start(no_cert);
  ASSERT_FALSE(missing.has_value());
  // The error names the file that could not be loaded.
  EXPECT_THAT(missing.error(), HasSubstr("none.pem"));
}

TEST(DevcloudProcessTest, PrintsItsAddressServesAndStopsOnSigterm) {
  // Runs the program as a separate process. Port 0 lets the system choose a free port, so the
  // address has to be taken from the process afterwards.
  auto p = testing::DevcloudProcess::Start({"--listen", "127.0.0.1:0", "--auto-approve"});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(std::regex_match(p->url(), std::regex(R"(ws://127\.0\.0\.1:[0-9]+)"))) << p->url();
  auto ws = WsClient::Connect(p->url(), "/ws/p/s");
  ASSERT_TRUE(ws.has_value()) << ws.error();
  ASSERT_TRUE(
      (*ws)->Send(CallFrame("s", "p", "runner:pairStart", {{"deviceId", "d"}}, "1")).has_value());
  Json start = Json::parse((*ws)->Read()->bytes);
  ASSERT_TRUE((*ws)
                  ->Send(CallFrame("s", "p", "runner:pairClaim",
                                   {{"deviceId", "d"}, {"code", start["data"]["pairCode"]}}, "2"))
                  .has_value());
  // No approval is sent: --auto-approve makes this first claim return a token.
  EXPECT_THAT(Json::parse((*ws)->Read()->bytes)["data"].value("runnerToken", ""),
              ::testing::StartsWith("rt_"));
  auto state = HttpCall(p->http_url(), "GET", "/control/state");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(Json::parse(state->body)["settings"]["autoApprove"], true);
  // An exit status of 0 means the process shut itself down in an orderly way instead of being
  // killed.
  EXPECT_EQ(p->Stop(), 0);
}

TEST(DevcloudProcessTest, RefusesBadArguments) {
  // Exit code 2 stands for a command line that cannot be understood, and 1 for options that parse
  // but cannot be served, such as an outside address or an unreadable certificate. The second row
  // also shows that --listen=value is accepted beside the two-word form.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, 1, "not a loopback address"},
      {{"--listen=192.168.1.1:0"}, 1, "not a loopback address"},
      {{"--bogus"}, 2, "unknown argument --bogus"},
      {{"--threads", "0"}, 2, "bad --threads"},
      {{"--pair-ttl", "ten"}, 2, "bad --pair-ttl"},
      {{"--listen"}, 2, "--listen needs a value"},
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"},
       1,
       "loading certificate"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(testing::RunDevcloud(c.args, &err), c.code) << c.args[0];
    EXPECT_THAT(err, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace mirevo::devcloud
