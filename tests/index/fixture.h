#pragma once

// A fresh index in a temporary data directory, with helpers to put rows in it.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "index/db.h"
#include "testing/temp_dir.h"

namespace mirevo::index {

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(ctx_, tmp_.path());
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
  }

  std::int64_t AddRoot(std::string path) {
    auto id = db_->AddRoot(ctx_, path, 1);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // A file record that has not been stored yet.
  static File NewFile(std::int64_t root, std::string rel, std::string sha = "h1",
                      std::int64_t size = 3, std::string kind = "image",
                      std::int64_t seen_ns = 10) {
    File f;
    f.RootID = root;
    f.RelPath = std::move(rel);
    f.Size = size;
    f.MtimeUnix = 1700000000;
    f.SHA256 = std::move(sha);
    f.Kind = std::move(kind);
    f.FirstSeenNs = f.LastSeenNs = seen_ns;
    return f;
  }

  // Stores a new live row and returns its ID.
  std::int64_t Put(const File& f) {
    Status st = db_->tx(ctx_, [&](Tx& tx) { return tx.ApplySeenTx(ctx_, f); });
    EXPECT_TRUE(st) << st.error().Text();
    return Get(f.RootID, f.RelPath).ID;
  }

  // The stored row; fails the test when there is none.
  File Get(std::int64_t root, const std::string& rel) {
    auto f = db_->GetFile(ctx_, root, rel);
    EXPECT_TRUE(f) << f.error().Text();
    EXPECT_TRUE(f && *f) << "no row " << rel;
    return f && *f ? **f : File{};
  }

  // True when GetFile succeeds and finds no row.
  bool NoRow(std::int64_t root, const std::string& rel) {
    auto f = db_->GetFile(ctx_, root, rel);
    EXPECT_TRUE(f) << f.error().Text();
    return f && !f->has_value();
  }

  void MarkMissing(std::int64_t id, std::int64_t ns) {
    Status st = db_->tx(ctx_, [&](Tx& tx) { return tx.MarkMissingTx(ctx_, id, ns); });
    EXPECT_TRUE(st) << st.error().Text();
  }

  const base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::unique_ptr<DB> db_;
};

}  // namespace mirevo::index
