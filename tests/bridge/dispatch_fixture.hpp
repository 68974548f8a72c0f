// Dispatch on real parts: harness.db in a temporary folder (harness store and operation journal
// on their two connections), the real coordinator and executor on a real runtime, an executor
// host that records the window's notifications, and a sink that records every outgoing text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/admission.hpp"
#include "bridge/app_handle.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/primitive_journal.hpp"
#include "harness/store.hpp"
#include "operations/coordinator.hpp"
#include "operations/executor_host.hpp"
#include "operations/fingerprint.hpp"
#include "support/dispatch_envelope.hpp"
#include "support/outbound_sink.hpp"
#include "support/temp_dir.hpp"

namespace bridge_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Sink;

// A dispatch envelope with its correct fingerprint, under the short name these tests use.
inline util::Json envelope(const std::string& operation_id, const std::string& action,
                           std::optional<util::Json> params = util::Json::object(),
                           const std::string& request_id = "") {
  return test_support::dispatch_envelope(operation_id, action, std::move(params), request_id);
}

class DispatchFixture : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::string root;
  std::shared_ptr<harness::HarnessStore> harness;
  std::shared_ptr<operations::OperationCoordinator> coordinator;
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(8);
  test_support::TestExecutorHost host;
  Sink sink;
  bool harness_down = false;

  void SetUp() override {
    fs::create_directories(dir.file("roots"));
    root = fs::canonical(dir.file("roots")).string();
    host.set_roots({root});
    const std::string db = dir.file("data/harness.db").string();
    auto opened = harness::HarnessStore::open(db);
    ASSERT_TRUE(opened) << opened.error();
    harness = *opened;
    auto journal = operations::OperationStore::open(db);
    ASSERT_TRUE(journal) << journal.error();
    coordinator = std::make_shared<operations::OperationCoordinator>(operations::OperationCoordinator::make(*journal));
  }
  void TearDown() override { runtime::shutdown(*rt); }

  // The executor host over the real harness store (or none while `harness_down`), with the
  // bridge's own admission and primitive journal.
  operations::executor::Host executor_host() {
    auto h = host.host();
    h.harness_store = [this]() -> Result<std::shared_ptr<harness::HarnessStore>> {
      if (harness_down) return fail("DB_INIT_ERROR: harness.db could not be opened");
      return harness;
    };
    const auto base = h;
    h.admit = [base](const std::optional<std::string>& path) { return bridge::admit_operation(base, path); };
    h.log_primitive = [base](const bridge::OperationAdmission& a, operations::executor::PrimitiveEvent e) {
      return bridge::auto_log_primitive_event(base, a, std::move(e));
    };
    return h;
  }

  bridge::AppHandle app() {
    bridge::AppHandle a;
    a.executor = executor_host();
    auto c = coordinator;
    a.coordinator = [c]() -> Result<std::shared_ptr<operations::OperationCoordinator>> { return c; };
    a.runtime = rt;
    return a;
  }

  void dispatch(const util::Json& e) { bridge::dispatch_operation(app(), e, sink.outbound()); }

  std::string make_dir(const std::string& name) const {
    fs::create_directories(fs::path(root) / name);
    return fs::canonical(fs::path(root) / name).string();
  }
  harness::workspace::WorkspaceRecord register_dir(const std::string& path) const {
    auto registered = harness->register_workspace(path, std::nullopt, {root});
    EXPECT_TRUE(registered) << registered.error();
    return registered.value_or(harness::workspace::WorkspaceRecord{});
  }
  std::string start_task(const std::string& workspace_id) const {
    auto task = harness->start_task(workspace_id, "Task", "Objective", {}, {root});
    EXPECT_TRUE(task) << task.error();
    return task ? task->task_id : std::string();
  }
  std::vector<std::string> activities(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : host.emissions()) {
      if (e.kind == kind) out.push_back(e.message);
    }
    return out;
  }
};

}  // namespace bridge_test
