// A fixture for the harness actions: a real harness.db and a real git repository in a temporary
// folder (the only Allowed Root), the test executor host, and calls through the executor entry.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "harness/store.hpp"
#include "operations/executor/entry.hpp"
#include "operations/executor_host.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace test_support {

using namespace operations::executor;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;

struct HarnessActions : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  test_support::TestExecutorHost host;
  test_support::TempDir tmp;
  std::string root = std::filesystem::canonical(tmp.path()).string();
  test_support::GitRepo repo = test_support::GitRepo::init(tmp.file("repo"));
  std::shared_ptr<harness::HarnessStore> store;
  bool store_down = false;

  void SetUp() override {
    repo.commit_file("README.md", "hello\n");
    auto opened = harness::HarnessStore::open((tmp.path() / "state" / "harness.db").string());
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    host.set_roots({root});
  }

  Host make_host(std::chrono::milliseconds wait) {
    Host h = host.host(wait);
    h.harness_store = [this]() -> Result<std::shared_ptr<harness::HarnessStore>> {
      if (store_down) return fail("SQLITE_CANTOPEN: unable to open database file");
      return store;
    };
    return h;
  }

  std::future<util::Json> start(std::string action, util::Json params,
                                std::chrono::milliseconds wait = kEventWait) {
    return boost::asio::co_spawn(
        runtime::executor(*rt),
        execute_legacy_action(make_host(wait), {}, "r1", std::move(action), std::move(params), std::nullopt),
        boost::asio::use_future);
  }
  util::Json run(std::string action, util::Json params = util::Json::object(),
                 std::chrono::milliseconds wait = kEventWait) {
    return start(std::move(action), std::move(params), wait).get();
  }
  // The activities, without the view-state pings.
  std::vector<Emission> activities() const {
    std::vector<Emission> out;
    for (auto& e : host.emissions())
      if (e.kind != "state") out.push_back(e);
    return out;
  }
  std::string repo_root() const { return root + "/repo"; }
  std::string register_repo() { return register_dir(repo_root(), "demo"); }
  // Registers a directory (created when missing) without asking; answers its workspace id.
  std::string register_dir(const std::string& path, const std::string& name = "dir") {
    std::filesystem::create_directories(path);
    host.set_policy(Capability::register_workspace, PolicySetting::allow);
    util::Json reply = run("register_workspace", {{"path", path}, {"name", name}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    host.set_policy(Capability::register_workspace, PolicySetting::ask);
    host.clear();
    return reply["result"]["workspace_id"].get<std::string>();
  }
  // A task started on `workspace`; the title is the test's.
  std::string start_task(const std::string& workspace, const std::string& title = "Fix the parser") {
    util::Json reply = run("start_task", {{"workspace_id", workspace}, {"title", title}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    host.clear();
    return reply["ok"] == true ? reply["result"]["task_id"].get<std::string>() : std::string();
  }
  // Sets every capability of `actions` to `policy`.
  void set_policies(const std::vector<Capability>& capabilities, PolicySetting policy) {
    for (auto capability : capabilities) host.set_policy(capability, policy);
  }
  // Runs one action that must ask: answers it (or lets it time out) and returns the reply.
  util::Json run_answered(const std::string& action, const util::Json& params, std::optional<ApprovalDecision> answer) {
    auto pending = start(action, params, answer ? kEventWait : std::chrono::milliseconds(50));
    if (answer) {
      EXPECT_TRUE(host.answer_next(*answer)) << action;
    }
    return pending.get();
  }
};

}  // namespace test_support
