// The frame format and the wire derivations of the realtime link, without a socket.

#include "cloud/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirevo::cloud {
namespace {

using base::Json;
using ::testing::HasSubstr;

// Checks the pure functions of the realtime link: building the endpoint URL and the origin,
// writing outgoing frames, and reading incoming messages, pushes and replies. Most tests run a
// table of inputs through one function and compare exact text, because key order, escapes and
// large integers matter on the wire. Incoming bytes are first parsed into an object, from JSON or
// MessagePack; a push then yields an event name and its data as text, while a reply yields a
// payload for a decoder or an error.
TEST(EndpointTest, EscapesSegmentsAndRemovesOneTrailingSlash) {
  struct Case {
    std::string server, project, session, want;
  } cases[] = {
      {"wss://host", "p", "s", "wss://host/ws/p/s"},
      {"wss://host/", "p", "s", "wss://host/ws/p/s"},
      {"wss://host//", "p", "s", "wss://host//ws/p/s"},  // only one "/" goes
      {"ws://127.0.0.1:8080/base/", "a/b c", "ws-1", "ws://127.0.0.1:8080/base/ws/a%2Fb%20c/ws-1"},
      {"wss://h", "Az09-_.~$&+:=@", "x;y,z?", "wss://h/ws/Az09-_.~$&+:=@/x%3By%2Cz%3F"},
      {"wss://h", "é%#", "s", "wss://h/ws/%C3%A9%25%23/s"},
      {"", "p", "s", std::string(DefaultServer()) + "/ws/p/s"},
  };
  for (const auto& c : cases) {
    // Project and session are escaped as single path segments, so "a/b c" becomes "a%2Fb%20c" and
    // its slash cannot add a level to the path. An empty server means the default one.
    auto got = EndpointURL(c.server, c.project, c.session);
    ASSERT_TRUE(got.has_value()) << c.server;
    EXPECT_EQ(*got, c.want) << c.server << " " << c.project;
  }
  auto none = EndpointURL("wss://h", "", "s");
  ASSERT_FALSE(none.has_value());
  // The error is matched by identity as well as by text, so callers can recognise a missing
  // project without comparing the message.
  EXPECT_TRUE(none.error().Is(ErrNoProject()));
  EXPECT_EQ(
      none.error().Text(),
      "nenhum projeto configurado: use `mirevo-runner pair --project <chave>` ou MIREVO_PROJECT");
}

TEST(OriginTest, DerivedFromTheServerHostUnlessGiven) {
  struct Case {
    std::string server, origin, want;
  } cases[] = {
      {"ws://127.0.0.1:8080", "", "https://127.0.0.1:8080"},
      {"wss://realtime.example/", "", "https://realtime.example"},
      {"wss://user:pw@h.example:9/x/y", "", "https://h.example:9"},
      {"ws://[::1]:7/", "", "https://[::1]:7"},
      {"ws://h", "https://app.example", "https://app.example"},
      {"127.0.0.1:8080", "", ""},  // no scheme: does not parse as a URL with a host
      {"ws:///path", "", ""},      // no host
  };
  // The derived scheme is https for both ws and wss. Host and port stay, brackets of an IPv6
  // address included, while user info and path are dropped. An origin that is given comes back as
  // it is.
  for (const auto& c : cases) EXPECT_EQ(DeriveOrigin(c.server, c.origin), c.want) << c.server;
}

TEST(FrameTest, OutgoingFramesAreSortedAndHtmlSafe) {
  Json body = Json::object();
  body["capacityBytes"] = std::int64_t{9007199254740993};  // not exact as a double
  body["name"] = "<a&b>";
  EXPECT_EQ(CallFrame("ws-1", "a/b c", "runner", "hello", body, "u-1"),
            R"({"data":{"capacityBytes":9007199254740993,"name":"\u003ca\u0026b\u003e"},)"
            R"("smh":"\u003e:ws-1:a/b c:runner:hello","uuid":"u-1"})");
  // A heartbeat has no uuid, yet still carries an empty data object.
  EXPECT_EQ(HeartbeatFrame("ws-1", "p"), R"({"data":{},"smh":"\u003e:ws-1:p:ping"})");
  EXPECT_EQ(SubscriptionFrame("+", "ws-1", "p", {"c1", "c2"}),
            R"({"data":{"channels":["c1","c2"]},"smh":"+:ws-1:p"})");
  // No channels gives an empty array, not null or a missing member.
  EXPECT_EQ(SubscriptionFrame("-", "ws-1", "p", {}),
            R"({"data":{"channels":[]},"smh":"-:ws-1:p"})");
}

TEST(ParseMessageTest, MessagePackBecomesTheSameJson) {
  // Member order in the MessagePack map differs from the sorted JSON that comes out.
  nlohmann::ordered_json src = {{"uuid", "u"},
                                {"data",
                                 {{"z", 1},
                                  {"big", std::uint64_t{18446744073709551615u}},
                                  {"neg", std::int64_t{-9007199254740993}}}}};
  auto packed = nlohmann::ordered_json::to_msgpack(src);
  // The flag says that the bytes came as a binary message, which is what lets them be read as
  // MessagePack.
  auto got = ParseMessage(std::string(packed.begin(), packed.end()), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::DumpJSON(*got, -1),
            R"({"data":{"big":18446744073709551615,"neg":-9007199254740993,"z":1},"uuid":"u"})");
  EXPECT_EQ(MessageUUID(*got), "u");

  auto as_json = ParseMessage(R"({"uuid":"x","a":1})", true);  // binary JSON as it is
  ASSERT_TRUE(as_json.has_value());
  EXPECT_EQ(base::DumpJSON(*as_json, -1), R"({"uuid":"x","a":1})");
  // 0xc1 is a byte MessagePack never uses, and 0x93 opens an array of three. Valid arrays are
  // refused like garbage, since a message must be an object.
  for (auto [bytes, binary] : {std::pair<std::string, bool>{"\xc1\xff garbage", true},
                               {"not json", false},
                               {"[1]", false},
                               {std::string("\x93\x01\x02\x03"), true}}) {  // a MessagePack array
    EXPECT_EQ(ParseMessage(bytes, binary), std::nullopt) << bytes;
  }
}

TEST(MessageUUIDTest, OnlyANonEmptyStringMember) {
  EXPECT_EQ(MessageUUID(Json::parse(R"({"uuid":"abc","data":1})")), "abc");
  EXPECT_EQ(MessageUUID(Json::parse(R"({"uuid":""})")), "");
  // A uuid of the wrong type gives empty text like a missing one, so callers have one "no uuid"
  // case to handle.
  EXPECT_EQ(MessageUUID(Json::parse(R"({"uuid":5})")), "");
  EXPECT_EQ(MessageUUID(Json::parse(R"({"id":"abc"})")), "");
}

TEST(ParsePushTest, EventAndDataFromTheFrame) {
  struct Case {
    std::string msg;
    std::optional<Push> want;
  } cases[] = {
      {R"({"smh":"<:c:p","data":{"type":"blob.fetch","payload":{"id":1}}})",
       Push{"<:c:p", "blob.fetch", R"({"id":1})"}},
      {R"({"smh":"x","data":{"event":"","kind":"k","data":null}})", Push{"x", "k", "null"}},
      {R"({"smh":"<:c:thumb.make","data":{"id":2}})",
       Push{"<:c:thumb.make", "thumb.make", R"({"id":2})"}},
      {R"({"smh":"<:c:","data":{"id":2}})", Push{"<:c:", "", R"({"id":2})"}},
      {R"({"smh":"a:b","data":[1,2]})", Push{"a:b", "b", "[1,2]"}},
      {R"({"data":{"event":"e","payload":[1]}})", Push{"", "e", R"({"event":"e","payload":[1]})"}},
      {R"({"smh":"a:b"})", Push{"a:b", "b", ""}},
      {R"({"smh":5,"data":{}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"garbage", std::nullopt},
  };
  // The event comes from a non-empty type, event or kind in data, else from what follows the last
  // ":" of smh. An object under "payload" is unwrapped, but an array there leaves the whole data
  // object as the text. A missing smh is accepted; one that is a number is not.
  for (const auto& c : cases) EXPECT_EQ(ParsePush(c.msg), c.want) << c.msg;
}

// Data is the sender's text: numbers beyond 64 bits, escapes and spacing as written; a name
// that repeats gives its last value, as the parsed object does.
TEST(ParsePushTest, DataIsTheTextAsWritten) {
  struct Case {
    std::string msg;
    std::string data;
  } cases[] = {
      {R"({"smh":"<:c:e","data":{"type":"t","payload":{"id":123456789012345678901234567890}}})",
       R"({"id":123456789012345678901234567890})"},
      {R"({"smh":"<:c:e", "data" : { "n" : 1.50, "s" : "\u00e9 <b>" } })",
       R"({ "n" : 1.50, "s" : "\u00e9 <b>" })"},
      {R"({"smh":"<:c:e","data":{"note":"a } and a \" and ]","p\u0061yload":{"x":[{"y":"}"}]}}})",
       R"({"x":[{"y":"}"}]})"},
      {R"({"smh":"<:c:e","data":{"payload":{"a":1},"payload":{"b":2}}})", R"({"b":2})"},
      {R"({"data":-98765432109876543210987654321,"smh":"<:c:e"})",
       "-98765432109876543210987654321"},
      {R"({"data":[1, 2],"data":"last","smh":"<:c:e"})", R"("last")"},
  };
  for (const auto& c : cases) {
    auto p = ParsePush(c.msg);
    ASSERT_TRUE(p) << c.msg;
    EXPECT_EQ(p->Data, c.data) << c.msg;
  }
  // Without the text (a message decoded from MessagePack) the value is written again.
  auto p = ParsePushObject(Json::parse(R"({"smh":"<:c:e","data":{"payload":{"id":1}}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, R"({"id":1})");
}

TEST(DecodeReplyTest, PayloadErrorsAndUnreadableReplies) {
  Json got;
  // Stands in for a caller's decoder: it copies the payload it is handed into got, so the test can
  // see which object was chosen.
  auto keep = [&](const Json& p) -> base::Status {
    got = p;
    return {};
  };
  ASSERT_TRUE(DecodeReply(R"({"data":{"a":1},"uuid":"u"})", keep));
  EXPECT_EQ(got, Json::parse(R"({"a":1})"));
  // "data" that is not an object: the outer object is the payload.
  ASSERT_TRUE(DecodeReply(R"({"data":[1],"uuid":"u"})", keep));
  EXPECT_EQ(got, Json::parse(R"({"data":[1],"uuid":"u"})"));
  // An empty "error" is no error; no destination is fine.
  EXPECT_TRUE(DecodeReply(R"({"data":{"error":""}})", nullptr));

  struct ErrCase {
    std::string reply, want;
  } errs[] = {
      {R"({"data":{"error":"x","details":"y"}})", "x: y"},
      {R"({"data":{"error":"x","details":""}})", "x"},
      {R"({"data":{"ok":1},"error":"outer"})", "outer"},
      {R"({"data":{"error":"inner"},"error":"outer"})", "inner"},
  };
  // An error inside data comes before an outer one, and details follow after ": " only when not
  // empty.
  for (const auto& c : errs) {
    auto st = DecodeReply(c.reply, keep);
    ASSERT_FALSE(st.has_value()) << c.reply;
    EXPECT_EQ(st.error().Text(), c.want);
    const APIError* api = st.error().As<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Message, c.want);
    ASSERT_NE(st.error().As<base::Retry>(), nullptr);
    // The error carries its own retry mark, telling the calling side not to repeat a request the
    // backend has refused.
    EXPECT_EQ(*st.error().As<base::Retry>(), base::Retry::never);
  }

  // Blanks at both ends are trimmed before the cut: of the 300 letters the first 200 remain, 150
  // "a" and 50 "b", followed by an ellipsis.
  std::string long_reply = "  " + std::string(150, 'a') + std::string(150, 'b') + "\n";
  auto st = DecodeReply(long_reply, keep);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "resposta ilegível: " + std::string(150, 'a') + std::string(50, 'b') + "…");
  // An unreadable reply is not an answer from the backend, so it must not pass for an API error.
  EXPECT_EQ(st.error().As<APIError>(), nullptr);
  // "[1]" is valid JSON but no object, so it counts as unreadable; being short, it is quoted
  // whole, without an ellipsis.
  auto short_st = DecodeReply(" [1] ", keep);
  ASSERT_FALSE(short_st.has_value());
  EXPECT_EQ(short_st.error().Text(), "resposta ilegível: [1]");

  // The decoder's own error comes back as it is.
  auto bad = DecodeReply(R"({"data":{}})",
                         [](const Json&) -> base::Status { return base::Fail("wrong shape"); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "wrong shape");
}

}  // namespace
}  // namespace mirevo::cloud
