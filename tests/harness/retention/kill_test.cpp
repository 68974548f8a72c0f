// kill -9 of a child process in the middle of a retention execution, hundreds of times: after each
// kill the workspace is either exactly as planned or fully executed, never in between, and a second
// execution completes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "harness/retention/execution.hpp"
#include "harness/retention/plan.hpp"
#include "retention_fixture.hpp"

namespace retention_test {
namespace {

namespace fs = std::filesystem;
using namespace harness::governance;

constexpr int kMemories = 6, kTasks = 6, kEvents = 12;
constexpr int kActions = kMemories + kTasks * 2 + kEvents;  // each task has one checkpoint

struct Counts {
  std::int64_t executions, execution_actions, tombstones, archived, journal;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(sqlite3* db) {
  auto one = [&](const char* q) { return harness::sql::scalar_int64(db, q).value_or(-1); };
  return {one("SELECT count(*) FROM retention_executions"), one("SELECT count(*) FROM retention_execution_actions"),
          one("SELECT count(*) FROM evidence_tombstones"),
          one("SELECT count(*) FROM memories WHERE archive_reason = 'retention_policy'"),
          one("SELECT count(*) FROM events WHERE tool_name = 'execute_retention'")};
}

class KillTest : public RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    const std::string old = "1000";
    for (int i = 0; i < kTasks; ++i) {
      const std::string t = "t_" + std::to_string(i);
      add_task(t, "completed", old, old);
      add_checkpoint("cp_" + std::to_string(i), t, 1, old);
    }
    for (int i = 0; i < kMemories; ++i)
      add_memory({.id = "m_" + std::to_string(i), .state = i % 2 ? "candidate" : "archived", .created_at = old,
                  .updated_at = old, .archived_at = old});
    for (int i = 0; i < kEvents; ++i) add_event(old);
    auto plan = plan_retention(db(), ws, "100000000", "alice", std::nullopt, "req", roots);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->summary.eligible, static_cast<std::uint64_t>(kActions));
    run_id = plan->run_id;
    before = counts_of(db());
    before_rows = snapshot();
    template_path = store->path;
    store.reset();  // closes the connection: the template is one self-contained file
  }

  Result<RetentionExecutionRecord> execute_at(const std::string& path, const ExecutionFaultHook& hook) {
    auto opened = harness::HarnessStore::open(path);
    if (!opened) return fail(opened.error());
    return (*opened)->with_connection([&](sqlite3* db) {
      return execute_retention(db, ws, run_id, "alice", std::nullopt, "req-exec", roots, hook);
    });
  }

  std::string run_id;
  Counts before{};
  std::string before_rows;  // every row an execution touches, as planned
  std::string template_path;
};

// A child process that executes the plan on its own copy of the database, killing itself just
// before write step `kill_step` when one is given. The parent learns when the child starts.
struct Child {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
};

TEST_F(KillTest, KilledExecutionIsAllOrNothing) {
  const Counts full{1, kActions, kActions - kMemories / 2, kMemories / 2, 1};
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  auto spawn = [&](const fs::path& path, std::optional<int> kill_step) -> Child {
    int ready[2];
    if (pipe(ready) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      int step = 0;
      ExecutionFaultHook hook = [&](std::string_view) -> Result<void> {
        if (kill_step && step++ == *kill_step) raise(SIGKILL);
        return ok();
      };
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      auto done = execute_at(path.string(), hook);
      _exit(done ? 0 : 2);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return {started ? child : -1, std::chrono::steady_clock::now()};
  };
  auto reap = [](pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
  };

  // How long a child takes here from its start to its exit, to spread the timed kills over it
  // and a little beyond (so that some land after the commit).
  const fs::path timing = tmp.file("timing.db");
  fs::copy_file(template_path, timing);
  const Child calibration = spawn(timing, std::nullopt);
  ASSERT_GT(calibration.pid, 0);
  const int calibration_status = reap(calibration.pid);
  ASSERT_TRUE(WIFEXITED(calibration_status) && WEXITSTATUS(calibration_status) == 0);
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                              calibration.started)
                               .count() *
                           3 / 2 +
                       1;
  // The write steps of the hook: header, each action, summary, journal, commit.
  const int hook_steps = kActions + 4;

  int killed = 0, seen_before = 0, seen_full = 0, killed_after_commit = 0;
  for (int i = 0; killed < 200 && i < 600; ++i) {
    const fs::path path = tmp.file("kill_" + std::to_string(i) + ".db");
    fs::copy_file(template_path, path);
    // Half the kills at a chosen write step, half at a random time of the whole run.
    const bool self_kill = i % 2 == 0;
    const Child child =
        spawn(path, self_kill ? std::optional<int>(std::uniform_int_distribution<int>(0, hook_steps - 1)(random))
                              : std::nullopt);
    ASSERT_GT(child.pid, 0);
    if (!self_kill) {
      std::this_thread::sleep_until(child.started +
                                    std::chrono::microseconds(std::uniform_int_distribution<long>(0, span_us)(random)));
      kill(child.pid, SIGKILL);
    }
    const int status = reap(child.pid);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (was_killed) {
      ++killed;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's execution failed";
    }

    // Opened afresh, as after a restart: exactly as planned, or the whole execution. Then a
    // second execution completes it, or answers the one already stored.
    auto reopened = harness::HarnessStore::open(path.string());
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    store = *reopened;
    const Counts after = counts_of(db());
    const bool untouched = snapshot() == before_rows;
    auto again = store->with_connection([&](sqlite3* db) {
      return execute_retention(db, ws, run_id, "alice", std::nullopt, "req-exec", roots);
    });
    const Counts completed = counts_of(db());
    store.reset();
    reopened->reset();
    ASSERT_TRUE(untouched || after == full)
        << "iteration " << i << ": executions " << after.executions << ", actions " << after.execution_actions
        << ", tombstones " << after.tombstones << ", archived " << after.archived << ", journal " << after.journal;
    (untouched ? seen_before : seen_full)++;
    if (was_killed && !untouched) ++killed_after_commit;
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(completed, full);
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
  }
  EXPECT_GE(killed, 200);
  EXPECT_GT(seen_before, 0);
  std::printf("%d kills (%d after the commit): %d as planned, %d fully executed\n", killed, killed_after_commit,
              seen_before, seen_full);
}

}  // namespace
}  // namespace retention_test
