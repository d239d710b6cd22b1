#pragma once

// What the cloud commands' end-to-end tests start from: the stand-in backend on 127.0.0.1 and
// an initialized runner "e2e-box" with the root ~/photos, paired (token stored) and pointed at
// the backend through MIREVO_SERVER and MIREVO_PROJECT.

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "devcloud/server.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {

class PairedRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devcloud::Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    auto res = r_.Run({"init", "--name", "e2e-box"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    std::filesystem::create_directories(r_.Home() + "/photos");
    res = r_.Run({"roots", "add", "photos"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    devcloud::Runner runner;
    runner.name = "e2e-box";
    runner.role = "both";
    paired_ = server_->backend().AddRunner(runner);
    r_.dir().Write("config/mirevo-runner/runner.token", paired_.token + "\n");
    r_.SetEnv("MIREVO_SERVER", server_->Url());
    r_.SetEnv("MIREVO_PROJECT", "proj");
  }

  devcloud::Backend& backend() { return server_->backend(); }

  // The hashes the backend holds for this runner.
  std::set<std::string> Held() const {
    auto lib = server_->backend().LibrarySnapshot();
    std::set<std::string> out;
    if (auto it = lib.held.find(paired_.runner_id); it != lib.held.end()) {
      for (const auto& [sha, blob] : it->second) out.insert(sha);
    }
    return out;
  }
  // The index as the runner left it.
  std::unique_ptr<index::DB> Index() {
    auto db = index::Open(base::Context::Background(), r_.DataDir());
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  Runner r_;
  std::unique_ptr<devcloud::Server> server_;
  devcloud::Backend::Approval paired_;
};

}  // namespace mirevo::e2e
