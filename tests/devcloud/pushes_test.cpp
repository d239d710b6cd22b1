// Blob and thumbnail requests pushed by the stand-in backend, as the runner's own client
// receives them on its push channel.

#include "devcloud/pushes.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "cloud/client.h"
#include "devcloud/control.h"
#include "devcloud/server.h"

namespace mirevo::devcloud {
namespace {

using namespace std::chrono_literals;

TEST(DevcloudPushes, FetchAndThumbReachTheRunnersChannel) {
  auto server = Server::Start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  Backend& backend = (*server)->backend();
  base::RealClock clock;
  cloud::ClientOptions co;
  co.Server = (*server)->Url();
  co.Project = "proj";
  cloud::Client client(std::move(co), clock);
  base::Chan<cloud::Push> got(8);
  client.SetPushHandler([got](const cloud::Push& p) { (void)got.TrySend(p); });
  const auto runner = backend.AddRunner(Runner{});
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(client.Subscribe(ctx, {PushChannel(runner.runner_id)}));
  ASSERT_TRUE(backend.WaitFor(
      [&](const Backend& b) {
        for (const auto& c : b.Connections())
          if (c.channels.contains(PushChannel(runner.runner_id))) return true;
        return false;
      },
      30s));
  auto next = [&] {
    auto [wctx, cancel] = base::WithTimeout(ctx, 30s, clock);
    auto p = got.Recv(wctx);
    return p && *p ? **p : cloud::Push{};
  };

  // A fetch without a request id is given one; the payload goes out as given otherwise.
  auto r =
      HandleControl(backend,
                    {"POST", "/control/fetch",
                     Json{{"runner", runner.runner_id}, {"sha256", "ab"}, {"maxPixels", 0}}.dump()},
                    false);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["delivered"], 1);
  const std::string id = r.body["requestId"];
  EXPECT_TRUE(id.starts_with("req_"));
  cloud::Push p = next();
  EXPECT_EQ(p.Event, "blob.fetch");
  EXPECT_EQ(p.SMH, "<:" + PushChannel(runner.runner_id) + ":blob.fetch");
  EXPECT_EQ(Json::parse(p.Data), (Json{{"maxPixels", 0}, {"requestId", id}, {"sha256", "ab"}}));

  r = HandleControl(
      backend, {"POST", "/control/thumb", Json{{"runner", runner.runner_id}, {"sha256", 5}}.dump()},
      false);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  p = next();
  EXPECT_EQ(p.Event, "thumb.make");
  EXPECT_EQ(Json::parse(p.Data), (Json{{"sha256", 5}}));

  // A runner that is not connected gets nothing; a request without a runner is refused.
  r = HandleControl(backend, {"POST", "/control/thumb", R"({"runner":"r_none"})"}, false);
  EXPECT_EQ(r.body["delivered"], 0);
  r = HandleControl(backend, {"POST", "/control/fetch", R"({"sha256":"ab"})"}, false);
  EXPECT_EQ(r.status, 400);
  client.Close();
}

}  // namespace
}  // namespace mirevo::devcloud
