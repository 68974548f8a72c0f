// The harness store and the operation journal writing one harness.db at once, each through its
// own connection, as the running application does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/events.hpp"
#include "harness/store.hpp"
#include "operations/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using operations::model::OperationState;
using operations::model::SideEffectState;

// Failures seen by one writer: how many, and the first text.
struct Failures {
  std::mutex mutex;
  int count = 0;
  std::string first;

  template <class T>
  void check(const Result<T>& result, const char* step) {
    if (result) return;
    std::lock_guard<std::mutex> held(mutex);
    if (count++ == 0) first = std::string(step) + ": " + result.error();
  }
};

// Both connections write as fast as they can for a few seconds. Without turns inside the process
// SQLite's sleeping busy handler lets one connection starve the other past the 2 s busy timeout
// ("database is locked"); with them no write may fail, and the journal stays healthy.
TEST(SharedDatabase, TwoConnectionsWritingHardNeverReportTheDatabaseLocked) {
  test_support::TempDir dir;
  const std::string path = dir.file("data/harness.db").string();
  std::filesystem::create_directories(dir.file("roots"));
  const std::vector<std::string> roots = {std::filesystem::canonical(dir.file("roots")).string()};
  auto harness_store = harness::HarnessStore::open(path);
  ASSERT_TRUE(harness_store) << harness_store.error();
  auto journal = operations::OperationStore::open(path);
  ASSERT_TRUE(journal) << journal.error();
  // One workspace per harness thread: a workspace has one task in progress at a time.
  std::vector<std::string> workspaces;
  for (int i = 0; i < 3; ++i) {
    const auto folder = dir.file("roots/ws" + std::to_string(i));
    std::filesystem::create_directories(folder);
    auto ws = (*harness_store)->register_workspace(std::filesystem::canonical(folder).string(), std::nullopt, roots);
    ASSERT_TRUE(ws) << ws.error();
    workspaces.push_back(ws->workspace_id);
  }

  // They write for at least three seconds and until each store has written a fair amount, so a
  // slow or busy machine still gets both stores contending; the hard limit only ends a stuck run.
  const auto start = std::chrono::steady_clock::now();
  const auto at_least_until = start + std::chrono::seconds(3);
  const auto at_most_until = start + std::chrono::minutes(3);
  Failures harness_failures;
  Failures journal_failures;
  std::atomic<int> harness_writes{0};
  std::atomic<int> journal_writes{0};
  constexpr int kFairAmount = 200;
  auto keep_writing = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= at_most_until) return false;
    return now < at_least_until || harness_writes.load() < kFairAmount || journal_writes.load() < kFairAmount;
  };

  // Several threads per store, as the runtime's pool has: one store's calls follow each other with
  // no pause, which is what starves the other connection's sleeping retries.
  auto harness_writer = [&](const std::string& workspace_id) {
    const auto& store = *harness_store;
    for (int n = 0; keep_writing(); ++n) {
      harness::events::NewEvent event;
      event.workspace_id = workspace_id;
      event.kind = harness::events::EventKind::Read;
      event.tool_name = "read_file";
      event.summary = "Read 'a.txt'";
      harness_failures.check(store->append_event(event), "append_event");
      ++harness_writes;
      if (n % 8 == 0) {
        auto task = store->start_task(workspace_id, "Task", "Objective", {}, roots);
        harness_failures.check(task, "start_task");
        if (task) {
          harness_failures.check(store->create_checkpoint(workspace_id, task->task_id, std::nullopt, roots),
                                 "create_checkpoint");
          harness_failures.check(store->finish_task(task->task_id, std::nullopt, std::nullopt, roots), "finish_task");
          harness_writes += 3;
        }
      }
    }
  };
  std::atomic<std::int64_t> next_operation{1};
  auto journal_writer = [&] {
    while (keep_writing()) {
      const std::int64_t n = next_operation++;
      const std::string id = "op-" + std::to_string(n);
      operations::AcceptOperation request;
      request.operation_id = id;
      request.request_id = "req-" + id;
      request.device_id = "dev-1";
      request.action = "read_file";
      request.created_at = n;
      request.request_fingerprint = std::string(64, 'a');
      journal_failures.check(durable(journal->accept(request)), "accept");
      journal_failures.check(durable(journal->transition(id, OperationState::Created, OperationState::Running, n)), "running");
      journal_failures.check(
          durable(journal->finish(id, {OperationState::Completed, SideEffectState::None, std::nullopt, std::nullopt, n}, n)),
          "finish");
      journal_failures.check(durable(journal->purge_terminal(n)), "purge");
      journal_writes += 3;
    }
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back(harness_writer, workspaces[static_cast<std::size_t>(i)]);
    writers.emplace_back(journal_writer);
  }
  for (auto& t : writers) t.join();

  EXPECT_EQ(harness_failures.count, 0) << harness_failures.first;
  EXPECT_EQ(journal_failures.count, 0) << journal_failures.first;
  EXPECT_FALSE((*harness_store)->is_journal_degraded());
  // Both really wrote all along.
  EXPECT_GE(harness_writes.load(), kFairAmount);
  EXPECT_GE(journal_writes.load(), kFairAmount);
}

}  // namespace
