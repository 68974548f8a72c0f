// Task lifecycle, manual checkpoints, task records and queries over a real harness.db.
#include <gtest/gtest.h>

#include <functional>

#include "harness/checkpoints.hpp"
#include "harness/events.hpp"
#include "harness/sql_read.hpp"
#include "harness/task_records.hpp"
#include "harness/tasks.hpp"
#include "harness_fixture.hpp"
#include "util/text.hpp"

namespace harness_test {
namespace {

namespace tasks = harness::tasks;
namespace events = harness::events;
namespace checkpoints = harness::checkpoints;

// The provenance given to the starts in these tests. The second string is the one that comes back
// as client_label in the JSON.
const tasks::TaskProvenance kAgent{std::string("octocat"), std::string("agent-1")};

// Calls the task functions directly on the database, so the journal-degraded state is an argument
// the test picks and not the store's flag. Each test begins with one registered workspace and no
// tasks. The helpers that start a task and then finish, abandon or pause it exist because a
// workspace holds a single in_progress task at a time.
class TasksTest : public HarnessFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the calls after it work on what it sets up.
    HarnessFixture::SetUp();
    dir = make_dir("ws");
    workspace = register_dir(dir);
  }

  // Fails if the workspace already has a running task, so a test must pause, finish or abandon the
  // last one before calling this again.
  tasks::TaskRecord start(const std::string& title = "Task", bool degraded = false) const {
    auto t = tasks::start_task(db(), workspace.workspace_id, title, "objective", kAgent, roots, degraded);
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void. The empty
    // record below lets the test go on to report its own failures.
    EXPECT_TRUE(t.has_value()) << t.error();
    return t.value_or(tasks::TaskRecord{});
  }

  std::vector<events::EventRecord> task_events(const std::string& task_id) const {
    // With these arguments the events come oldest first, so back() is the newest. The store test's
    // get_events call, which leaves more of them out, gets the newest first.
    auto list = events::get_events(db(), task_id, std::nullopt, 100, std::nullopt, 0, std::nullopt);
    EXPECT_TRUE(list.has_value()) << list.error();
    return list.value_or(std::vector<events::EventRecord>{});
  }

  checkpoints::CheckpointRecord checkpoint(const std::string& task_id, const std::string& id) const {
    auto c = checkpoints::get_checkpoint(db(), task_id, id, roots);
    EXPECT_TRUE(c.has_value() && c->has_value());
    // An unreadable or missing checkpoint gives an empty record, so the caller's comparisons fail
    // without a bad dereference.
    return c && *c ? **c : checkpoints::CheckpointRecord{};
  }

  // Leaves the workspace free for the next start, with a task in a terminal state.
  std::string start_completed(const std::string& title) const {
    auto t = start(title);
    EXPECT_TRUE(tasks::finish_task(db(), t.task_id, std::nullopt, std::nullopt, roots, false));
    return t.task_id;
  }
  std::string start_abandoned(const std::string& title) const {
    auto t = start(title);
    EXPECT_TRUE(tasks::abandon_task(db(), t.task_id, std::nullopt, roots, false));
    return t.task_id;
  }
  std::string start_other_paused() const {
    auto t = start("Paused");
    EXPECT_TRUE(tasks::pause_task(db(), t.task_id, std::nullopt, roots));
    return t.task_id;
  }

  // Packs three counts into one number: 2 tasks, 7 events and 3 checkpoints give 20703. The digits
  // stay apart while events and checkpoints are below 100 each. It sees added and removed rows but
  // not changed ones, so tests that care about an update check the task as well.
  std::int64_t row_counts() const {
    return count("SELECT (SELECT COUNT(*) FROM tasks) * 10000 + (SELECT COUNT(*) FROM events) * 100 + "
                 "(SELECT COUNT(*) FROM checkpoints)");
  }

  std::string dir;
  harness::workspace::WorkspaceRecord workspace;
};

// The clock is fixed, so the stored times can be compared as exact text.
TEST_F(TasksTest, StartWritesTaskEventAndStartCheckpointInOrder) {
  ClockOverride clock(1700000000);
  auto t = tasks::start_task(db(), dir, "Build it", "Make it work", kAgent, roots, false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->task_id.rfind("task_", 0), 0u);
  // The prefix "task_" has 5 characters, which leaves 32 for the id proper.
  EXPECT_EQ(t->task_id.size(), 37u);
  EXPECT_EQ(t->workspace_id, workspace.workspace_id);  // the root named it, the id is stored
  EXPECT_EQ(t->status, tasks::TaskStatus::InProgress);
  EXPECT_EQ(t->created_at, "1700000000");
  EXPECT_EQ(t->updated_at, t->created_at);
  EXPECT_FALSE(t->finished_at);
  EXPECT_FALSE(t->client_outcome);
  EXPECT_FALSE(t->client_summary);
  // Fatal, because the id is dereferenced further down.
  ASSERT_TRUE(t->latest_checkpoint_id);

  // Read back from the database, to show that the returned record and the stored row agree, the
  // checkpoint id included.
  auto stored = tasks::get_task(db(), t->task_id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->workspace_id, workspace.workspace_id);
  EXPECT_EQ(stored->latest_checkpoint_id, t->latest_checkpoint_id);
  EXPECT_EQ(stored->started_by, kAgent);
  EXPECT_FALSE(stored->baseline_git_state.is_repo);

  const auto evs = task_events(t->task_id);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].tool_name, "start_task");
  EXPECT_EQ(evs[0].summary, "Started task: Build it");
  EXPECT_EQ(evs[0].kind, events::EventKind::TaskLifecycle);
  EXPECT_FALSE(evs[0].client_note);
  EXPECT_EQ(evs[1].tool_name, "create_checkpoint");
  // Nothing is journalled between the two, so their numbers are neighbours.
  EXPECT_EQ(evs[1].event_seq, evs[0].event_seq + 1);
  EXPECT_EQ(evs[1].checkpoint_id, t->latest_checkpoint_id);

  const auto c = checkpoint(t->task_id, *t->latest_checkpoint_id);
  EXPECT_EQ(c.trigger_kind, checkpoints::TriggerKind::TaskStart);
  // The checkpoint points at the start_task event, not at its own create_checkpoint event, which
  // is written after it.
  EXPECT_EQ(c.journal_event_seq, evs[0].event_seq);
  EXPECT_EQ(c.journal_health, "healthy");
  EXPECT_EQ(evs[1].summary, c.observed_summary);
  EXPECT_FALSE(c.client_note);

  auto j = tasks::to_json(*t);
  // The key must be present with a null value; contains is asked first because an absent key would
  // be a different result.
  EXPECT_TRUE(j.contains("client_outcome") && j["client_outcome"].is_null());
  EXPECT_TRUE(j["finished_at"].is_null());
  EXPECT_EQ(j["status"], "in_progress");
  EXPECT_EQ(j["started_by"]["client_label"], "agent-1");
}

TEST_F(TasksTest, FreeTextIsMaskedAndBounded) {
  struct Case {
    std::string title;
    std::string stored;
  };
  // 150 characters of three bytes each, 450 bytes in all, to tell a limit in bytes from one in
  // characters.
  std::string three_byte;
  for (int i = 0; i < 150; ++i) three_byte += "\xE2\x82\xAC";  // euro sign
  // 250 letters are cut to 197 plus three dots, 200 in total, and exactly 200 are left alone. The
  // euro signs exceed 200 as bytes, yet the cut counts characters: 150 is under 197, so all of
  // them stay and the dots are still added.
  const std::vector<Case> cases = {
      {std::string(250, 'a'), std::string(197, 'a') + "..."},
      {std::string(200, 'b'), std::string(200, 'b')},
      {three_byte, three_byte + "..."},
  };
  for (const auto& c : cases) {
    auto t = start(c.title);
    EXPECT_EQ(t.title, c.stored);
    EXPECT_EQ(tasks::get_task(db(), t.task_id)->title, c.stored);
    // Ends the task so that the next case can start one.
    ASSERT_TRUE(tasks::finish_task(db(), t.task_id, std::nullopt, std::nullopt, roots, false));
  }
  // Asking for 2000 does not lift the ceiling of 1000: 997 letters and three dots remain.
  EXPECT_EQ(tasks::sanitize_bounded_text(std::string(1500, 'o'), 2000), std::string(997, 'o') + "...");

  auto secret = tasks::start_task(db(), workspace.workspace_id, "deploy password=hunter2 now",
                                  "use password=hunter2", kAgent, roots, false);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(secret->title.find("hunter2"), std::string::npos);
  // The marker shows that the title was masked and not simply emptied.
  EXPECT_NE(secret->title.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(tasks::get_task(db(), secret->task_id)->objective.find("hunter2"), std::string::npos);
  ASSERT_TRUE(tasks::abandon_task(db(), secret->task_id, std::string("token password=hunter2"), roots, false));
  // The title is copied into the event summary and the reason into the notes, so the places where
  // copies land are searched too, not just the task row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE summary LIKE '%hunter2%' OR client_note LIKE '%hunter2%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE client_summary LIKE '%hunter2%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE client_note LIKE '%hunter2%'"), 0);
}

// Takes Alpha and Beta through every move in one run. The order matters, because each move depends
// on which of the two is in progress at that point.
TEST_F(TasksTest, PauseResumeFinishAbandonMoves) {
  ClockOverride clock(100);
  auto t = start("Alpha");
  clock.set(150);
  auto paused = tasks::pause_task(db(), t.task_id, std::string("lunch"), roots);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->status, tasks::TaskStatus::Paused);
  EXPECT_EQ(paused->updated_at, "150");
  auto evs = task_events(t.task_id);
  EXPECT_EQ(evs.back().tool_name, "pause_task");
  EXPECT_EQ(evs.back().summary, "Paused task: Alpha");
  EXPECT_EQ(evs.back().client_note, "lunch");
  // The pause note belongs to the event alone; no column of the task takes it, and the outcome and
  // summary stay unset.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title LIKE '%lunch%' OR objective LIKE '%lunch%' OR "
                  "client_summary IS NOT NULL OR client_outcome IS NOT NULL"),
            0);

  // Another task starts while Alpha is paused; Alpha cannot resume until it pauses.
  auto beta = start("Beta");
  // Alpha is paused, so its own state would allow the move; it is Beta being in progress that
  // blocks it.
  auto blocked = tasks::resume_task(db(), t.task_id, roots);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "ACTIVE_TASK_EXISTS: Workspace '" + workspace.workspace_id + "' already has active task '" +
                                 beta.task_id + "' ('Beta'). Pause or finish it first.");
  ASSERT_TRUE(tasks::pause_task(db(), beta.task_id, std::nullopt, roots));
  // Moves the time on only after Beta is paused, so the steps keep different times.
  clock.set(200);
  auto resumed = tasks::resume_task(db(), t.task_id, roots);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status, tasks::TaskStatus::InProgress);
  EXPECT_EQ(task_events(t.task_id).back().summary, "Resumed task: Alpha");

  // Finishing a paused task is allowed; no outcome and no summary stay NULL with no notes.
  clock.set(300);
  auto finished_beta = tasks::finish_task(db(), beta.task_id, std::nullopt, std::nullopt, roots, false);
  ASSERT_TRUE(finished_beta) << finished_beta.error();
  EXPECT_EQ(finished_beta->status, tasks::TaskStatus::Completed);
  EXPECT_EQ(finished_beta->finished_at, "300");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE task_id = '" + beta.task_id +
                  "' AND client_outcome IS NULL AND client_summary IS NULL AND finished_at = '300'"),
            1);
  const auto beta_events = task_events(beta.task_id);
  // Finishing writes two events, finish_task and then create_checkpoint, so the finish is the last
  // but one.
  EXPECT_EQ(beta_events[beta_events.size() - 2].tool_name, "finish_task");
  EXPECT_FALSE(beta_events[beta_events.size() - 2].client_note);
  EXPECT_FALSE(beta_events.back().client_note);
  const auto finish_cp = checkpoint(beta.task_id, *finished_beta->latest_checkpoint_id);
  EXPECT_EQ(finish_cp.trigger_kind, checkpoints::TriggerKind::TaskFinish);
  // As with the start, the checkpoint refers to the lifecycle event written just before it, not to
  // its own.
  EXPECT_EQ(finish_cp.journal_event_seq, beta_events[beta_events.size() - 2].event_seq);
  EXPECT_FALSE(finish_cp.client_note);

  auto abandoned = tasks::abandon_task(db(), t.task_id, std::string("no longer needed"), roots, false);
  ASSERT_TRUE(abandoned) << abandoned.error();
  // The abandon reason becomes the client summary, and the checks below find it in both events and
  // in the checkpoint. The outcome stays NULL, since abandoning takes none.
  EXPECT_EQ(abandoned->client_summary, "no longer needed");
  EXPECT_FALSE(abandoned->client_outcome);
  const auto alpha_events = task_events(t.task_id);
  EXPECT_EQ(alpha_events[alpha_events.size() - 2].client_note, "no longer needed");
  EXPECT_EQ(alpha_events.back().client_note, "no longer needed");
  EXPECT_EQ(checkpoint(t.task_id, *abandoned->latest_checkpoint_id).client_note, "no longer needed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE task_id = '" + t.task_id + "' AND client_outcome IS NULL"), 1);

  // Alpha is abandoned by now, a terminal state, so finishing it must fail even with texts given.
  auto done = tasks::finish_task(db(), t.task_id, std::string("won"), std::string("sum"), roots, false);
  ASSERT_FALSE(done);
  // Gamma can start because Beta is completed and Alpha abandoned, so nothing is in progress.
  auto finished_with_texts = tasks::finish_task(db(), start("Gamma").task_id, std::string("shipped"),
                                                std::string("all done"), roots, false);
  ASSERT_TRUE(finished_with_texts);
  EXPECT_EQ(finished_with_texts->client_outcome, "shipped");
  EXPECT_EQ(finished_with_texts->client_summary, "all done");
}

// Runs each refused move against tasks in all four states and checks both the exact text and that
// no row was added.
TEST_F(TasksTest, LifecycleRefusalsWriteNothing) {
  // The running task has to come last: while it is active, none of the others could be started.
  auto completed = start_completed("Done");
  auto abandoned = start_abandoned("Dropped");
  auto other = start_other_paused();
  auto active = start("Active");
  const std::string missing = "task_missing";

  struct Case {
    std::string name;
    // The calls are wrapped so that they run in the loop below, after the row count is taken. They
    // capture by reference, which holds because the loop is in the same scope as the tasks.
    std::function<Result<tasks::TaskRecord>()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"start with one active",
       [&] { return tasks::start_task(db(), workspace.workspace_id, "T", "O", kAgent, roots, false); },
       "ACTIVE_TASK_EXISTS: Workspace '" + workspace.workspace_id + "' already has an active in_progress task '" +
           active.task_id + "' ('Active'). Pause or finish it first."},
      {"pause a paused task", [&] { return tasks::pause_task(db(), other, std::nullopt, roots); },
       "INVALID_TASK_STATE: Cannot pause task in 'paused' state (must be in_progress)"},
      {"resume a running task", [&] { return tasks::resume_task(db(), active.task_id, roots); },
       "INVALID_TASK_STATE: Cannot resume task in 'in_progress' state (must be paused)"},
      {"finish a completed task",
       [&] { return tasks::finish_task(db(), completed, std::nullopt, std::nullopt, roots, false); },
       "INVALID_TASK_STATE: Cannot finish task in 'completed' state (must be in_progress or paused)"},
      {"finish an abandoned task",
       [&] { return tasks::finish_task(db(), abandoned, std::nullopt, std::nullopt, roots, false); },
       "INVALID_TASK_STATE: Cannot finish task in 'abandoned' state (must be in_progress or paused)"},
      {"abandon a completed task", [&] { return tasks::abandon_task(db(), completed, std::nullopt, roots, false); },
       "INVALID_TASK_STATE: Cannot abandon task already in terminal state 'completed'"},
      {"pause an unknown task", [&] { return tasks::pause_task(db(), missing, std::nullopt, roots); },
       "TASK_NOT_FOUND: Task 'task_missing' does not exist"},
      {"start in an unknown workspace",
       [&] { return tasks::start_task(db(), "ws_nope", "T", "O", kAgent, roots, false); },
       "WORKSPACE_NOT_FOUND: Workspace 'ws_nope' not found in registry"},
  };
  // Taken after the setup, which adds rows of its own.
  const auto before = row_counts();
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(row_counts(), before);

  // A workspace that left the roots: every change answers the workspace check's error.
  const std::vector<std::string> elsewhere = {make_dir("elsewhere")};
  // The workspace error is wrapped whole: its own code follows the outer one.
  const std::string outside = "WORKSPACE_NOT_ACCESSIBLE: PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + dir +
                              "' is outside configured Allowed Roots";
  EXPECT_EQ(tasks::pause_task(db(), active.task_id, std::nullopt, elsewhere).error(), outside);
  // Resuming would also be refused because another task is active. Getting the path error shows
  // that the workspace is checked before that.
  EXPECT_EQ(tasks::resume_task(db(), other, elsewhere).error(), outside);
  EXPECT_EQ(tasks::finish_task(db(), active.task_id, std::nullopt, std::nullopt, elsewhere, false).error(), outside);
  EXPECT_EQ(tasks::abandon_task(db(), active.task_id, std::nullopt, elsewhere, false).error(), outside);
  EXPECT_EQ(row_counts(), before);
}

// The degraded flag is handed in by the caller and stored with the checkpoint. Pausing and
// resuming have no such argument, as they take no checkpoint.
TEST_F(TasksTest, DegradedJournalIsRecordedInLifecycleCheckpoints) {
  auto t = start("Degraded", true);
  EXPECT_EQ(checkpoint(t.task_id, *t.latest_checkpoint_id).journal_health, "degraded");
  auto finished = tasks::finish_task(db(), t.task_id, std::nullopt, std::nullopt, roots, true);
  ASSERT_TRUE(finished);
  EXPECT_EQ(checkpoint(t.task_id, *finished->latest_checkpoint_id).journal_health, "degraded");
  // Started healthy and abandoned degraded: the checkpoint records the state at the time of its
  // own call, not that of the start.
  auto second = start("Abandon degraded");
  auto abandoned = tasks::abandon_task(db(), second.task_id, std::nullopt, roots, true);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(checkpoint(second.task_id, *abandoned->latest_checkpoint_id).journal_health, "degraded");
}

// Pausing reads the status first and then updates the row on condition that it still holds. The
// test changes the row between the two, so the condition matches nothing.
TEST_F(TasksTest, ConcurrentStatusChangeIsAStateConflictAndRollsBack) {
  auto t = start("Raced");
  // A second connection completes the task right when the pause prepares its guarded update.
  auto other = sqlite::open(store->path);
  ASSERT_TRUE(other);
  // Passed to the callback as a plain pointer, since a C callback cannot capture. The fired field
  // limits the interference to one time and proves afterwards that it took place.
  struct Hook {
    sqlite3* other;
    std::string task_id;
    bool fired = false;
  } hook{other->get(), t.task_id};
  // Lets the second connection wait up to 2000 ms for a lock instead of failing at once.
  sqlite3_busy_timeout(other->get(), 2000);
  // SQLite calls the authorizer while it compiles a statement, not while it runs it. The other
  // connection's write therefore lands after the pause has read the status and before its UPDATE
  // executes.
  sqlite3_set_authorizer(
      db(),
      [](void* data, int action, const char* table, const char*, const char*, const char*) -> int {
        auto* h = static_cast<Hook*>(data);
        if (action == SQLITE_UPDATE && table && std::string(table) == "tasks" && !h->fired) {
          h->fired = true;
          sqlite::exec(h->other, "UPDATE tasks SET status = 'completed' WHERE task_id = '" + h->task_id + "'");
        }
        // Any other answer would make SQLite deny or ignore the action.
        return SQLITE_OK;
      },
      &hook);
  // Counting is a read, so it does not use up the hook, which waits for an update of tasks.
  const auto events_before = count("SELECT COUNT(*) FROM events");
  auto paused = tasks::pause_task(db(), t.task_id, std::string("note"), roots);
  // Removed before the assertions, because a fatal one returns early and would leave the
  // connection with a pointer to a local that is gone.
  sqlite3_set_authorizer(db(), nullptr, nullptr);
  ASSERT_TRUE(hook.fired);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "STATE_CONFLICT: Task status changed concurrently");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events_before);
  // The other connection's status stands; the pause has not overwritten it.
  EXPECT_EQ(text_of("SELECT status FROM tasks WHERE task_id = '" + t.task_id + "'"), "completed");
  // A transaction left open after the error would block later work on this connection.
  EXPECT_FALSE(harness::sql::in_transaction(db()));
}

// Makes a step fail late in the transaction, first in a finish and then in a pause, and checks
// that the earlier steps are undone.
TEST_F(TasksTest, FailureInsideTheTransactionRollsEverythingBack) {
  auto t = start("Rollback");
  // The checkpoint comes after the status change and the finish_task event, so both are already
  // written when this trigger refuses it.
  exec("CREATE TEMP TRIGGER refuse_finish_checkpoint BEFORE INSERT ON checkpoints "
       "WHEN NEW.trigger_kind = 'task_finish' BEGIN SELECT RAISE(ABORT, 'disk said no'); END");
  const auto before = row_counts();
  auto finished = tasks::finish_task(db(), t.task_id, std::string("o"), std::string("s"), roots, false);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(),
            "DB_ERROR: Failed to create task_finish checkpoint: DB_ERROR: Failed to insert checkpoint record: "
            "disk said no");
  EXPECT_EQ(row_counts(), before);
  // The row counts cannot show a changed status, so it is read separately.
  EXPECT_EQ(tasks::get_task(db(), t.task_id)->status, tasks::TaskStatus::InProgress);
  EXPECT_FALSE(harness::sql::in_transaction(db()));

  // Despite its name, this trigger stops the event of a pause. The first trigger stays in place
  // but does not matter here, since a pause inserts no checkpoint.
  exec("CREATE TEMP TRIGGER refuse_start_event BEFORE INSERT ON events "
       "WHEN NEW.tool_name = 'pause_task' BEGIN SELECT RAISE(ABORT, 'journal full'); END");
  auto paused = tasks::pause_task(db(), t.task_id, std::nullopt, roots);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(),
            "DB_ERROR: Failed to append pause_task event: DB_ERROR: Failed to append journal event: journal full");
  EXPECT_EQ(tasks::get_task(db(), t.task_id)->status, tasks::TaskStatus::InProgress);
  // Compared with the count from before the finish, so it covers both failures.
  EXPECT_EQ(row_counts(), before);
}

// ---- manual checkpoint

TEST_F(TasksTest, ManualCheckpointsReachTheNewestEventAndStack) {
  ClockOverride clock(500);
  auto t = start("Manual");
  // The newest event so far is the one for the start's own checkpoint.
  const auto last_seq = task_events(t.task_id).back().event_seq;
  clock.set(600);
  auto first = tasks::create_checkpoint(db(), dir, t.task_id, std::nullopt, roots, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->trigger_kind, checkpoints::TriggerKind::Manual);
  EXPECT_EQ(first->workspace_id, workspace.workspace_id);
  // The start took number 1, so the first manual one is number 2.
  EXPECT_EQ(first->checkpoint_seq, 2);
  // The checkpoint covers the journal up to the newest event before it. Its own event is appended
  // after that and gets last_seq + 1.
  EXPECT_EQ(first->journal_event_seq, last_seq);
  EXPECT_FALSE(first->client_note);
  auto evs = task_events(t.task_id);
  EXPECT_EQ(evs.back().event_seq, last_seq + 1);
  EXPECT_EQ(evs.back().checkpoint_id, first->checkpoint_id);
  EXPECT_FALSE(evs.back().client_note);

  // Names the workspace by id, where the first call used the folder; both are accepted.
  auto second = tasks::create_checkpoint(db(), workspace.workspace_id, t.task_id, std::string(2500, 'n'), roots, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->checkpoint_seq, 3);
  // This is the first checkpoint's event, so each checkpoint takes in the one before it.
  EXPECT_EQ(second->journal_event_seq, last_seq + 1);
  EXPECT_EQ(second->journal_health, "degraded");
  // 2500 letters are cut to 997 and three dots, and the event gets the same shortened note.
  EXPECT_EQ(second->client_note, std::string(997, 'n') + "...");
  EXPECT_EQ(task_events(t.task_id).back().client_note, std::string(997, 'n') + "...");

  auto task = tasks::get_task(db(), t.task_id);
  EXPECT_EQ(task->latest_checkpoint_id, second->checkpoint_id);
  // A checkpoint updates the task's time, here from 500 to 600, but leaves its status alone.
  EXPECT_EQ(task->updated_at, "600");
  EXPECT_EQ(task->status, tasks::TaskStatus::InProgress);

  ASSERT_TRUE(tasks::pause_task(db(), t.task_id, std::nullopt, roots));
  // A paused task can be checkpointed and stays paused.
  auto on_paused = tasks::create_checkpoint(db(), dir, t.task_id, std::nullopt, roots, false);
  ASSERT_TRUE(on_paused) << on_paused.error();
  EXPECT_EQ(tasks::get_task(db(), t.task_id)->status, tasks::TaskStatus::Paused);
}

TEST_F(TasksTest, ManualCheckpointIsNotRefusedByAnotherConnectionsWrite) {
  auto t = start("Busy neighbour");
  // The operation journal's connection commits while the checkpoint, having read the journal
  // boundary, is about to write: the checkpoint must wait for the lock, not fail on a stale read.
  auto other = sqlite::open(store->path);
  ASSERT_TRUE(other);
  // Works like the hook in the status race, with no task id because the interfering write touches
  // workspaces.
  struct Hook {
    sqlite3* other;
    bool fired = false;
  } hook{other->get()};
  sqlite3_set_authorizer(
      db(),
      [](void* data, int action, const char* table, const char*, const char*, const char*) -> int {
        auto* h = static_cast<Hook*>(data);
        // Fires when a statement that reads checkpoints is compiled. The result of the other
        // connection's write is dropped on purpose: whether it goes through or is turned away by a
        // lock, the checkpoint must succeed.
        if (action == SQLITE_READ && table && std::string(table) == "checkpoints" && !h->fired) {
          h->fired = true;
          (void)sqlite::exec(h->other, "UPDATE workspaces SET name = 'renamed elsewhere'");
        }
        return SQLITE_OK;
      },
      &hook);
  auto taken = tasks::create_checkpoint(db(), dir, t.task_id, std::nullopt, roots, false);
  // Cleared at once, as the hook it points to is a local.
  sqlite3_set_authorizer(db(), nullptr, nullptr);
  ASSERT_TRUE(hook.fired);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(tasks::get_task(db(), t.task_id)->latest_checkpoint_id, taken->checkpoint_id);
  EXPECT_FALSE(harness::sql::in_transaction(db()));
}

// Wrong workspace, finished task, unknown task and workspace outside the roots are each refused
// without adding a row.
TEST_F(TasksTest, ManualCheckpointRefusals) {
  // Done is started and finished before Mine, so that Mine can be the running task.
  auto done = start_completed("Done");
  auto t = start("Mine");
  const auto other_dir = make_dir("other-ws");
  const auto other_ws = register_dir(other_dir);
  const std::vector<std::string> elsewhere = {make_dir("elsewhere")};
  struct Case {
    std::string workspace;
    std::string task_id;
    // The roots vary by case so that the last one can fail on the workspace, although its task is
    // unknown as well.
    std::vector<std::string> roots;
    std::string error;
  };
  const std::vector<Case> cases = {
      {other_ws.workspace_id, t.task_id, roots,
       "TASK_WORKSPACE_MISMATCH: Task '" + t.task_id + "' belongs to workspace '" + workspace.workspace_id +
           "', not '" + other_ws.workspace_id + "'"},
      {workspace.workspace_id, done, roots,
       "INVALID_TASK_STATE: Cannot create checkpoint for task in terminal state 'completed' (must be in_progress or "
       "paused)"},
      {workspace.workspace_id, "task_nope", roots, "TASK_NOT_FOUND: Task 'task_nope' does not exist"},
      // The workspace is checked before the task is read.
      {workspace.workspace_id, "task_nope", elsewhere,
       "WORKSPACE_NOT_ACCESSIBLE: PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + dir +
           "' is outside configured Allowed Roots"},
  };
  const auto before = row_counts();
  for (const auto& c : cases) {
    auto r = tasks::create_checkpoint(db(), c.workspace, c.task_id, std::nullopt, c.roots, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(row_counts(), before);

  // With no WHEN clause this stops every event insert on the connection, so it comes after the
  // setup and the other cases.
  exec("CREATE TEMP TRIGGER refuse_event BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'nope'); END");
  auto failed = tasks::create_checkpoint(db(), dir, t.task_id, std::string("x"), roots, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DB_ERROR: Failed to append checkpoint event: DB_ERROR: Failed to append journal event: nope");
  EXPECT_EQ(row_counts(), before);
  // The checkpoint row and the task's pointer to it must go back together; the counts would not
  // reveal a pointer left on a checkpoint that no longer exists.
  EXPECT_EQ(tasks::get_task(db(), t.task_id)->latest_checkpoint_id, t.latest_checkpoint_id);
}

// ---- records and queries

TEST_F(TasksTest, QueriesAndListingByIdOrRoot) {
  // Having no active task is a good answer with an empty value inside, not an error.
  auto none = tasks::get_active_task_for_workspace(db(), workspace.workspace_id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = tasks::list_tasks_for_workspace(db(), workspace.workspace_id, roots);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ClockOverride clock(10);
  auto a = start("A");
  ASSERT_TRUE(tasks::pause_task(db(), a.task_id, std::nullopt, roots));
  clock.set(20);
  auto b = start("B");
  // Both tasks belong to the workspace, but A is paused, so B is the one returned.
  auto active = tasks::get_active_task_for_workspace(db(), workspace.workspace_id);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->task_id, b.task_id);

  // The listing accepts the id or the root folder, and must give the same result for both.
  for (const auto& name : {workspace.workspace_id, dir}) {
    auto listed = tasks::list_tasks_for_workspace(db(), name, roots);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u) << name;
    // The later start comes first: B was created at 20, A at 10.
    EXPECT_EQ((*listed)[0].task_id, b.task_id);
    EXPECT_EQ((*listed)[1].task_id, a.task_id);
  }
  // Keeps the five characters of "task_" and replaces the one after them, which gives an id of the
  // same length that is not stored.
  auto wrong_case = tasks::get_task(db(), a.task_id.substr(0, 5) + "X" + a.task_id.substr(6));
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(tasks::get_task(db(), "TASK_x").error(), "TASK_NOT_FOUND: Task 'TASK_x' does not exist");
}

TEST_F(TasksTest, CorruptRowsAreReportedNeverSkipped) {
  auto t = start("Corrupt");
  // Finished so that Victim can start, and kept as a sound row for the listing to pass by.
  auto ok_task = tasks::finish_task(db(), t.task_id, std::nullopt, std::nullopt, roots, false);
  ASSERT_TRUE(ok_task);
  auto victim = start("Victim");
  const std::string where = " WHERE task_id = '" + victim.task_id + "'";
  // Kept both to build the damaged variants and to restore the row after each case.
  const auto good_baseline = *text_of("SELECT baseline_git_state_json FROM tasks" + where);

  struct Case {
    std::string set;
    // Only the start of the message is fixed here; what follows it may carry more detail.
    std::string error_prefix;
  };
  // Each case spoils one column: an unknown status word, a repeated key, a missing field, text
  // after the JSON, a wrong JSON type, and blobs where text is required.
  const std::vector<Case> cases = {
      {"status = 'Paused'", "TASK_RECORD_CORRUPT: Invalid status 'Paused' in task '" + victim.task_id + "'"},
      {"baseline_git_state_json = '{\"is_repo\":false,\"is_repo\":true}'",
       "TASK_RECORD_CORRUPT: Malformed baseline_git_state JSON in task '" + victim.task_id + "': duplicate field"},
      {"baseline_git_state_json = '{\"is_repo\":false,\"changed_files\":[],\"changed_file_count\":0,"
       "\"changed_files_truncated\":false}'",
       "TASK_RECORD_CORRUPT: Malformed baseline_git_state JSON in task '" + victim.task_id +
           "': missing field `status`"},
      {"baseline_git_state_json = '" + good_baseline + " x'",
       "TASK_RECORD_CORRUPT: Malformed baseline_git_state JSON in task '" + victim.task_id + "': trailing characters"},
      {"started_by_json = '{\"client_label\":5}'",
       "TASK_RECORD_CORRUPT: Malformed started_by JSON in task '" + victim.task_id + "': invalid type"},
      {"title = X'41'", "DB_ERROR: Failed to read title: "},
      {"created_at = X'3132'", "DB_ERROR: Failed to read created_at: "},
  };
  // Without this, a CHECK on the table could refuse the bad value before it is ever read.
  exec("PRAGMA ignore_check_constraints = ON");
  for (const auto& c : cases) {
    exec("UPDATE tasks SET " + c.set + where);
    auto got = tasks::get_task(db(), victim.task_id);
    ASSERT_FALSE(got) << c.set;
    EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << got.error();
    // One bad row fails the whole listing, although the other task is sound, and the error is the
    // same as for reading the row alone.
    auto listed = tasks::list_tasks_for_workspace(db(), workspace.workspace_id, roots);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), got.error());
    // Puts back every column the cases touch, so that the next error comes from its own change.
    exec("UPDATE tasks SET status = 'in_progress', baseline_git_state_json = '" + good_baseline +
         "', started_by_json = '{}', title = 'Victim', created_at = '1'" + where);
  }
  // An extra key reads normally; empty provenance is none/none.
  exec("UPDATE tasks SET baseline_git_state_json = '" + good_baseline.substr(0, good_baseline.size() - 1) +
       ",\"extra\":[1,2]}'" + where);
  // The update above cut the closing brace off the good baseline and added one more key. Unknown
  // keys are ignored, whereas a repeated or missing one is an error.
  auto fine = tasks::get_task(db(), victim.task_id);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->started_by, tasks::TaskProvenance{});
}

TEST_F(TasksTest, TaskStateReportsDurationEventsAndHealth) {
  ClockOverride clock(1000);
  auto t = start("State");
  clock.set(1600);
  auto state = tasks::get_task_state(db(), t.task_id, roots, false, {});
  ASSERT_TRUE(state) << state.error();
  // Still running, so the duration goes up to the clock: 1600 - 1000 = 600.
  EXPECT_EQ(state->active_duration_secs, 600u);
  EXPECT_EQ(state->event_count, 2u);
  ASSERT_TRUE(state->last_event);
  EXPECT_EQ(state->last_event->tool_name, "create_checkpoint");
  EXPECT_EQ(state->journal_health, "healthy");
  EXPECT_TRUE(state->warnings.empty());

  clock.set(1900);
  ASSERT_TRUE(tasks::finish_task(db(), t.task_id, std::nullopt, std::nullopt, roots, false));
  clock.set(5000);
  // The flag and the warnings come from the caller and are passed on as given; the state is not
  // worked out from the journal.
  state = tasks::get_task_state(db(), t.task_id, roots, true, {tasks::kJournalWriteFailedWarning});
  ASSERT_TRUE(state);
  // Finished tasks count up to finished_at: 1900 - 1000 = 900, although the clock now says 5000.
  EXPECT_EQ(state->active_duration_secs, 900u);
  EXPECT_EQ(state->journal_health, "degraded");
  EXPECT_EQ(state->warnings, std::vector<std::string>{tasks::kJournalWriteFailedWarning});
  auto j = tasks::to_json(*state);
  EXPECT_EQ(j["task"]["status"], "completed");
  EXPECT_EQ(j["last_event"]["tool_name"], "create_checkpoint");

  // Unreadable or later start times.
  exec("UPDATE tasks SET created_at = 'soon' WHERE task_id = '" + t.task_id + "'");
  EXPECT_EQ(tasks::get_task_state(db(), t.task_id, roots, false, {})->active_duration_secs, 0u);
  // finished_at is cleared so that the clock, at 5000, is the end. A start after it must give 0
  // and not wrap round to a huge unsigned number.
  exec("UPDATE tasks SET created_at = '+9999', finished_at = NULL WHERE task_id = '" + t.task_id + "'");
  EXPECT_EQ(tasks::get_task_state(db(), t.task_id, roots, false, {})->active_duration_secs, 0u);

  // A task without events; a task whose workspace left the roots.
  exec("INSERT INTO tasks (task_id, workspace_id, title, objective, status, baseline_git_state_json, started_by_json, "
       "created_at, updated_at) SELECT 'task_bare', workspace_id, 't', 'o', 'paused', baseline_git_state_json, '{}', "
       "'4000', '4000' FROM tasks WHERE task_id = '" + t.task_id + "'");
  // Inserted directly, because the normal start would have written two events.
  auto bare = tasks::get_task_state(db(), "task_bare", roots, false, {});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->event_count, 0u);
  EXPECT_FALSE(bare->last_event);
  // 5000 - 4000 = 1000: a paused task's time runs on to the clock as well.
  EXPECT_EQ(bare->active_duration_secs, 1000u);
  EXPECT_TRUE(tasks::to_json(*bare)["last_event"].is_null());
  auto gone = tasks::get_task_state(db(), "task_bare", {make_dir("elsewhere")}, false, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("WORKSPACE_NOT_ACCESSIBLE: ", 0), 0u);
  // get_task takes no roots, so it still reads a task that get_task_state refuses.
  EXPECT_TRUE(tasks::get_task(db(), "task_bare"));
}

// The words are matched with their case, so a capital letter makes them unknown.
TEST(TaskWords, StatusAndKindFiltersAreExact) {
  EXPECT_EQ(tasks::task_status_from_str("paused"), tasks::TaskStatus::Paused);
  EXPECT_FALSE(tasks::task_status_from_str("Paused"));
  EXPECT_EQ(tasks::event_kind_filter(std::string("mutation")), events::EventKind::Mutation);
  // An unknown word gives no kind, just as a missing one does below; a caller cannot tell the two
  // apart from the result.
  EXPECT_FALSE(tasks::event_kind_filter(std::string("Mutation")));
  EXPECT_FALSE(tasks::event_kind_filter(std::nullopt));
}

}  // namespace
}  // namespace harness_test
