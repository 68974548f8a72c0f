// Shared set-up for the registry, task, checkpoint, resume and store tests: a real harness.db in a
// temporary folder, an Allowed Root inside it, and helpers to make folders and git repositories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness/store.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/sqlite.hpp"

namespace harness_test {

namespace fs = std::filesystem;

inline std::string real_path(const fs::path& path) { return fs::canonical(path).string(); }

// Sets the process clock for one test and puts the system clock back afterwards.
struct ClockOverride {
  explicit ClockOverride(std::int64_t seconds) { set(seconds); }
  ~ClockOverride() { util::default_clock() = util::system_clock(); }
  void set(std::int64_t seconds) { util::default_clock() = util::fixed_clock(seconds * 1000); }
};

class HarnessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.file("roots"));
    root = real_path(tmp.file("roots"));
    roots = {root};
    auto opened = harness::HarnessStore::open((tmp.path() / "data" / "harness.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store = *opened;
  }

  sqlite3* db() const { return store->connection->connection.get(); }

  // A plain folder under the Allowed Root (canonical path).
  std::string make_dir(const std::string& name) const {
    fs::create_directories(fs::path(root) / name);
    return real_path(fs::path(root) / name);
  }

  // A git repository with one commit on `branch`.
  std::string make_repo(const std::string& name, const std::string& branch = "main") const {
    auto repo = test_support::GitRepo::init(fs::path(root) / name, branch);
    repo.commit_file("README.md", "hello\n");
    return real_path(repo.root);
  }

  harness::workspace::WorkspaceRecord register_dir(const std::string& path) const {
    auto registered = harness::workspace::register_or_update_workspace(db(), path, std::nullopt, roots);
    EXPECT_TRUE(registered.has_value()) << registered.error();
    return registered.value_or(harness::workspace::WorkspaceRecord{});
  }

  void exec(const std::string& sql) const {
    auto done = sqlite::exec(db(), sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::int64_t count(const std::string& sql) const {
    auto st = sqlite::prepare(db(), sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->column_int64(0);
  }

  std::optional<std::string> text_of(const std::string& sql) const {
    auto st = sqlite::prepare(db(), sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->column_optional_text(0);
  }

  test_support::TempDir tmp;
  std::string root;
  std::vector<std::string> roots;
  std::shared_ptr<harness::HarnessStore> store;
};

}  // namespace harness_test
