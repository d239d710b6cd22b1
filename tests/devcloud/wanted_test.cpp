// The stand-in backend's wanted list through the runner's own client, and its download
// endpoint through the runner's own download.

#include "devcloud/wanted.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "cloud/operations.h"
#include "devcloud/control.h"
#include "devcloud/server.h"
#include "pull/download.h"
#include "testing/temp_dir.h"

namespace mirevo::devcloud {
namespace {

TEST(DevcloudWanted, PagesOfAHundredAndServesTheBytes) {
  auto server = Server::Start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  Backend& backend = (*server)->backend();
  base::RealClock clock;
  cloud::ClientOptions co;
  co.Server = (*server)->Url();
  co.Project = "proj";
  co.SessionID = "ws-s1";
  cloud::Client client(std::move(co), clock);
  Runner r;
  r.name = "laptop";
  cloud::Session s = cloud::Authenticated(client, backend.AddRunner(r).token);
  const auto ctx = base::Context::Background();

  // 250 items through the control API, the first with its content given as text.
  Json items = Json::array({{{"name", "first.txt"}, {"content", "hello"}}});
  for (int i = 1; i < 250; ++i) {
    items.push_back({{"name", "f" + std::to_string(i)}, {"randomSize", i}, {"seed", i}});
  }
  const auto added =
      HandleControl(backend, {"POST", "/control/wanted", Json{{"items", items}}.dump()}, false);
  ASSERT_EQ(added.status, 200) << added.body.dump();

  std::vector<std::size_t> pages;
  std::vector<cloud::WantedItem> all;
  std::string cursor;
  do {
    auto page = s.Wanted(ctx, 0, cursor);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    pages.push_back(page->Items.size());
    all.insert(all.end(), page->Items.begin(), page->Items.end());
    cursor = page->NextCursor;
  } while (!cursor.empty() && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(all[0].Name, "first.txt");
  EXPECT_EQ(all[0].SHA256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(all[0].Size, 5);
  EXPECT_EQ(all[249].Size, 249);
  std::set<std::string> urls;
  for (const auto& it : all) urls.insert(it.URL);
  EXPECT_EQ(urls.size(), 250u);

  // The listed digest and size are those of the bytes served.
  testing::TempDir dir;
  for (const auto* it : {&all[0], &all[249]}) {
    const std::string final_path = dir.Sub(it->Name);
    auto st = pull::Download(ctx, nullptr, it->URL, final_path + ".part", final_path, it->SHA256,
                             it->Size);
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(testing::ReadFile(dir.Sub("first.txt")), "hello");

  // A cursor the backend never gave is refused; emptying the list ends the paging at once.
  auto bad = s.Wanted(ctx, 10, "x");
  EXPECT_FALSE(bad.has_value());
  ASSERT_EQ(HandleControl(backend, {"DELETE", "/control/wanted", ""}, false).status, 200);
  auto empty = s.Wanted(ctx, 10, "");
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_EQ(empty->NextCursor, "");
}

}  // namespace
}  // namespace mirevo::devcloud
