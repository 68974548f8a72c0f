// The harness store handle: open, the facade's pass-through and the journal-degraded flag.
#include <gtest/gtest.h>

#include <thread>

#include "harness/events.hpp"
#include "harness/store.hpp"
#include "harness_fixture.hpp"

namespace harness_test {
namespace {

namespace events = harness::events;

using StoreTest = HarnessFixture;

// Builds the smallest read event these tests need. The workspace id is not checked here, so an
// unregistered one gets as far as the database, which is how a failing append is provoked below.
// Without a task id the event belongs to the workspace alone.
events::NewEvent read_event(const std::string& workspace_id, const std::optional<std::string>& task_id = std::nullopt) {
  events::NewEvent e;
  e.workspace_id = workspace_id;
  e.task_id = task_id;
  e.kind = events::EventKind::Read;
  e.tool_name = "read_file";
  e.summary = "Read 'a.txt'";
  return e;
}

// Opening must make the folders on the way to the file, but must not take over a file that is not
// a database.
TEST_F(StoreTest, OpenCreatesMissingFoldersAndRefusesForeignFiles) {
  const auto nested = tmp.file("deep/er/harness.db").string();
  auto opened = harness::HarnessStore::open(nested);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->path, nested);
  EXPECT_FALSE((*opened)->is_journal_degraded());

  const auto foreign = tmp.file("not-a-db").string();
  test_support::write_file(foreign, std::string(4096, 'x'));
  auto refused = harness::HarnessStore::open(foreign);
  ASSERT_FALSE(refused);
  // rfind with position 0 looks at the start of the string only, so this is a "starts with" check.
  // The rest of the message comes from SQLite and is left open.
  EXPECT_EQ(refused.error().rfind("DB_INIT_ERROR: Failed to open SQLite database at '" + foreign + "': ", 0), 0u)
      << refused.error();
}

// Follows the flag from one failed append into everything that reports journal health: task state,
// manual checkpoint, finish checkpoint and workspace resume.
TEST_F(StoreTest, FailedStandAloneAppendDegradesTheJournalForGood) {
  const auto dir = make_dir("ws");
  auto ws = store->register_workspace(dir, std::nullopt, roots);
  ASSERT_TRUE(ws) << ws.error();
  auto task = store->start_task(ws->workspace_id, "Task", "Objective", {}, roots);
  ASSERT_TRUE(task) << task.error();
  // Taken before the failure, so the later "degraded" is known to come from the append and not
  // from the start.
  auto healthy = store->get_task_state(task->task_id, roots);
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ(healthy->journal_health, "healthy");
  EXPECT_TRUE(healthy->warnings.empty());

  // An event for an unregistered workspace breaks the foreign key: the append fails.
  auto failed = store->append_event(read_event("ws_unregistered"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("DB_ERROR: Failed to append journal event: ", 0), 0u) << failed.error();
  EXPECT_TRUE(store->is_journal_degraded());

  // Later appends succeed, yet the flag stays.
  ASSERT_TRUE(store->append_event(read_event(ws->workspace_id, task->task_id)));
  auto state = store->get_task_state(task->task_id, roots);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->journal_health, "degraded");
  EXPECT_EQ(state->warnings,
            std::vector<std::string>{"JOURNAL_WRITE_FAILED: One or more previous events could not be recorded"});
  // Two events from the start (start_task and its checkpoint) plus the read event. The failed
  // append left no row.
  EXPECT_EQ(state->event_count, 3u);

  auto manual = store->create_checkpoint(dir, task->task_id, std::string("note"), roots);
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->journal_health, "degraded");
  auto finished = store->finish_task(task->task_id, std::nullopt, std::nullopt, roots);
  ASSERT_TRUE(finished) << finished.error();
  auto finish_cp = store->get_checkpoint(task->task_id, *finished->latest_checkpoint_id, roots);
  // The outer check is for the query, the inner one for the checkpoint being found; both are
  // needed before the double dereference below.
  ASSERT_TRUE(finish_cp && *finish_cp);
  EXPECT_EQ((*finish_cp)->journal_health, "degraded");
  auto resumed = store->resume_workspace(ws->workspace_id, task->task_id, std::nullopt, std::nullopt, roots);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->current_journal_health, "degraded");
}

// The counterpart of the test above: the append fails as part of starting a task, so the task goes
// with it and the journal is not missing the event of a change that was kept.
TEST_F(StoreTest, AppendFailingInsideATaskTransactionLeavesTheFlagClear) {
  const auto dir = make_dir("ws");
  ASSERT_TRUE(store->register_workspace(dir, std::nullopt, roots));
  // A TEMP trigger belongs to this connection and is not written to the database file. The RAISE
  // text comes back as the SQLite error message, which is why it ends the expected error.
  exec("CREATE TEMP TRIGGER refuse_start BEFORE INSERT ON events WHEN NEW.tool_name = 'start_task' "
       "BEGIN SELECT RAISE(ABORT, 'journal refused'); END");
  auto task = store->start_task(dir, "Task", "Objective", {}, roots);
  ASSERT_FALSE(task);
  // Each layer puts its own prefix in front: first the journal's, then the task start's.
  EXPECT_EQ(task.error(),
            "DB_ERROR: Failed to append start_task event: DB_ERROR: Failed to append journal event: journal refused");
  EXPECT_FALSE(store->is_journal_degraded());
  // The start had more to write than the event, so empty tables show that the whole transaction
  // was undone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 0);
}

// Walks one task through the facade, where each step relies on the one before: resume needs the
// pause, and the counts below depend on exactly these calls.
TEST_F(StoreTest, FacadePassesCallsThrough) {
  const auto dir = make_dir("ws");
  auto ws = store->register_workspace(dir, std::string("Named"), roots);
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ(ws->name, "Named");
  auto listed = store->list_workspaces(roots);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // The folder and the workspace id both name the same workspace.
  EXPECT_EQ(store->get_workspace(dir, roots)->workspace_id, ws->workspace_id);
  EXPECT_EQ(*store->peek_workspace_scope_read_only(ws->workspace_id, roots), dir);
  auto inspected = store->inspect_workspace(ws->workspace_id, roots, false);
  ASSERT_TRUE(inspected) << inspected.error();

  harness::tasks::TaskProvenance who{std::string("octocat"), std::nullopt};
  auto task = store->start_task(ws->workspace_id, "T", "O", who, roots);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(store->get_task(task->task_id)->started_by, who);
  EXPECT_EQ((*store->get_active_task_for_workspace(ws->workspace_id))->task_id, task->task_id);
  ASSERT_TRUE(store->pause_task(task->task_id, std::string("brb"), roots));
  ASSERT_TRUE(store->resume_task(task->task_id, roots));
  EXPECT_EQ(store->list_tasks_for_workspace(dir, roots)->size(), 1u);
  auto page = store->list_checkpoints(task->task_id, std::nullopt, std::nullopt, std::nullopt, roots);
  ASSERT_TRUE(page) << page.error();
  // Just the checkpoint from the start; pausing and resuming take none.
  EXPECT_EQ(page->total_count, 1u);
  auto history = store->get_events(task->task_id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   events::EventKind::TaskLifecycle);
  ASSERT_TRUE(history) << history.error();
  // start_task, its create_checkpoint, pause_task and resume_task. The checkpoint's event has the
  // lifecycle kind too, otherwise this would be 3.
  EXPECT_EQ(history->size(), 4u);
  EXPECT_EQ(history->front().tool_name, "resume_task");  // newest first
  ASSERT_TRUE(store->abandon_task(task->task_id, std::string("stop"), roots));
  EXPECT_FALSE(store->is_journal_degraded());

  // Calls from several threads are serialised on the one connection.
  std::vector<std::thread> threads;
  // Atomic because four threads may add to it at once.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 5; ++n) {
        if (!store->append_event(read_event(ws->workspace_id))) ++failures;
        if (!store->list_workspaces(roots)) ++failures;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before it does, and
  // before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 5 appends each make 20; a lost or doubled append would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE tool_name = 'read_file'"), 20);
}

}  // namespace
}  // namespace harness_test
