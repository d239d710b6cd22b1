#pragma once

// What the sync and pull pass tests start from: a runner paired with the stand-in backend on
// 127.0.0.1, a fresh index, and a Syncer wired to both with a fake clock for its time stamps.

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/clock.h"
#include "base/fake_clock.h"
#include "cloud/client.h"
#include "cloud/operations.h"
#include "cloudsync/syncer.h"
#include "devcloud/server.h"
#include "index/db.h"
#include "testing/temp_dir.h"

namespace mirevo::cloudsync {

class LinkedRunnerTest : public ::testing::Test {
 protected:
  // Starts the backend, opens the index in tmp_/data, pairs runner "laptop" (role "vault") and
  // connects a client as session `session_id`.
  void Link(const std::string& session_id) {
    auto s = devcloud::Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    auto db = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);

    devcloud::Runner r;
    r.name = "laptop";
    r.role = "vault";
    runner_ = backend().AddRunner(r);
    cloud::ClientOptions co;
    co.Server = server_->Url();
    co.Project = "proj";
    co.SessionID = session_id;
    client_ = std::make_unique<cloud::Client>(std::move(co), real_clock_);
    session_ = std::make_unique<cloud::Session>(*client_, runner_.token);

    syncer_.DB = db_.get();
    syncer_.Session = session_.get();
    syncer_.Version = "0.2.0-r1";
    syncer_.Role = "vault";
    syncer_.Clock = &clock_;
    syncer_.Progress = &progress_;
  }

  devcloud::Backend& backend() { return server_->backend(); }

  // The hashes the backend holds for this runner.
  std::set<std::string> Held() const {
    auto lib = server_->backend().LibrarySnapshot();
    std::set<std::string> out;
    if (auto it = lib.held.find(runner_.runner_id); it != lib.held.end()) {
      for (const auto& [sha, blob] : it->second) out.insert(sha);
    }
    return out;
  }

  const base::Context ctx_ = base::Context::Background();
  base::RealClock real_clock_;  // the client's timers
  base::FakeClock clock_;       // the pass's time stamps: 2024-01-02 03:00 UTC
  base::CaptureSink progress_;
  testing::TempDir tmp_;
  std::unique_ptr<devcloud::Server> server_;
  std::unique_ptr<index::DB> db_;
  devcloud::Backend::Approval runner_;
  std::unique_ptr<cloud::Client> client_;
  std::unique_ptr<cloud::Session> session_;
  Syncer syncer_;
};

}  // namespace mirevo::cloudsync
