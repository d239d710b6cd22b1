#include "http/curl.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace mirevo::http {
namespace {

// The transfer and its context, for a write callback that ends the context as the data comes.
struct received {
  std::string bytes;
  base::CancelFunc* cancel = nullptr;
};

size_t keepAndCancel(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<received*>(user);
  r->bytes.append(data, size * n);
  (*r->cancel)();
  return size * n;
}

// The context ends within the transfer's last step: the transfer still completed, and says so.
TEST(PerformTest, ATransferThatCompletedCountsEvenWhenTheContextEndsWithIt) {
  mirevo::testing::TempDir tmp;
  const std::string file = tmp.Write("data.txt", "all of it");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  received got{.bytes = {}, .cancel = &cancel};
  CurlEasy easy;
  ASSERT_NE(easy.p, nullptr);
  const std::string url = "file://" + file;
  ASSERT_EQ(curl_easy_setopt(easy.p, CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.p, CURLOPT_WRITEFUNCTION, keepAndCancel), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.p, CURLOPT_WRITEDATA, &got), CURLE_OK);

  auto result = Perform(ctx, easy.p);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, CURLE_OK);
  EXPECT_EQ(got.bytes, "all of it");
  EXPECT_TRUE(ctx.Done());
}

// A context that ended before the transfer could run fails it with the context's error.
TEST(PerformTest, AContextEndedBeforeTheTransferFailsIt) {
  mirevo::testing::TempDir tmp;
  const std::string url = "file://" + tmp.Write("data.txt", "unread");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  CurlEasy easy;
  ASSERT_EQ(curl_easy_setopt(easy.p, CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(
                easy.p, CURLOPT_WRITEFUNCTION,
                +[](char*, size_t s, size_t n, void*) {
                  ADD_FAILURE() << "data read after the context ended";
                  return s * n;
                }),
            CURLE_OK);
  auto result = Perform(ctx, easy.p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "context canceled");
}

}  // namespace
}  // namespace mirevo::http
