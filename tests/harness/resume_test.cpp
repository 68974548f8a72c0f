// Workspace resume over a real harness.db and real git repositories: task selection, anchors,
// the journal delta, drift, health and the order of warnings.
#include <gtest/gtest.h>

#include "harness/events.hpp"
#include "harness/resume.hpp"
#include "harness/tasks.hpp"
#include "harness_fixture.hpp"

namespace harness_test {
namespace {

namespace resume = harness::resume;
namespace tasks = harness::tasks;
namespace events = harness::events;
using resume::TaskSelectionSource;

// Each test gets one registered workspace over its own repository. Database, clock, roots and SQL
// helpers come from the base fixture; the helpers below go through the real task and event
// functions, so the rows are those that production code writes.
class ResumeTest : public HarnessFixture {
 protected:
  // The base class is set up first, and the repository must exist before register_dir is given its
  // path.
  void SetUp() override {
    HarnessFixture::SetUp();
    dir = make_repo("ws");
    workspace = register_dir(dir);
  }

  // Starting a task also creates its first checkpoint, which is why tests can use
  // latest_checkpoint_id at once. On failure the test is marked failed and an empty record
  // returned, since ASSERT cannot be used in a function with a return value.
  tasks::TaskRecord start(const std::string& title) const {
    auto t = tasks::start_task(db(), workspace.workspace_id, title, "objective", {}, roots, false);
    EXPECT_TRUE(t.has_value()) << t.error();
    return t.value_or(tasks::TaskRecord{});
  }

  // Returns the record as it is after pausing; the started one is just the fallback for a failed
  // pause.
  tasks::TaskRecord start_paused(const std::string& title) const {
    auto t = start(title);
    auto paused = tasks::pause_task(db(), t.task_id, std::nullopt, roots);
    EXPECT_TRUE(paused.has_value());
    return paused.value_or(t);
  }

  // Appends n read events named "read 0" to "read n-1" in one transaction, which spares a commit
  // for each row. The numbering starts at 0 on each call. Passing a checkpoint_id ties the events
  // to that checkpoint, which matters for the delta.
  void append(const std::string& task_id, int n, const std::optional<std::string>& checkpoint_id = std::nullopt) const {
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      events::NewEvent e;
      e.workspace_id = workspace.workspace_id;
      e.task_id = task_id;
      e.kind = events::EventKind::Read;
      e.tool_name = "read_file";
      e.summary = "read " + std::to_string(i);
      e.checkpoint_id = checkpoint_id;
      auto appended = events::append_event(db(), std::move(e));
      ASSERT_TRUE(appended) << appended.error();
    }
    exec("COMMIT");
  }

  // Calls the tested function on the fixture's workspace. With no arguments, the task, the anchor
  // and the limit are left for it to choose; degraded reports the state of the current session's
  // journal, not that of the anchor.
  Result<resume::ResumeWorkspaceResponse> run(const std::optional<std::string>& task_id = std::nullopt,
                                              const std::optional<std::string>& checkpoint_id = std::nullopt,
                                              std::optional<std::uint64_t> limit = std::nullopt,
                                              bool degraded = false) const {
    return resume::resume_workspace(db(), workspace.workspace_id, task_id, checkpoint_id, limit, roots, degraded);
  }

  std::string dir;
  harness::workspace::WorkspaceRecord workspace;
};

// The plain good case, with every part of the answer filled: one running task, its start
// checkpoint as anchor, three events since then and one changed file.
TEST_F(ResumeTest, ActiveTaskAnchorsOnItsLatestCheckpoint) {
  auto t = start("Active");
  // Written after the start checkpoint, so the anchor's snapshot is clean and the live tree is
  // dirty.
  test_support::GitRepo{dir}.write("new.txt", "x");
  append(t.task_id, 3);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->workspace.workspace_id, workspace.workspace_id);
  EXPECT_EQ(r->selection.selection_source, TaskSelectionSource::ActiveInProgress);
  ASSERT_TRUE(r->selection.selected_task);
  // A running task is selected without resume_required; the paused ones in the next tests set it.
  EXPECT_EQ(r->selection.selected_task->task_id, t.task_id);
  EXPECT_FALSE(r->selection.resume_required);
  ASSERT_TRUE(r->anchor);
  EXPECT_EQ(r->anchor->anchor_source, resume::AnchorSource::TaskLatestCheckpoint);
  EXPECT_EQ(r->anchor->checkpoint.checkpoint_id, t.latest_checkpoint_id);
  ASSERT_TRUE(r->journal_delta);
  // The start checkpoint's own event is left out; the three reads are the delta.
  EXPECT_EQ(r->journal_delta->total_events_since_anchor, 3u);
  EXPECT_EQ(r->journal_delta->returned_events, 3u);
  EXPECT_FALSE(r->journal_delta->truncated);
  // Events come oldest first, so the first and last returned numbers are those of the front and
  // the back.
  EXPECT_EQ(r->journal_delta->events.front().summary, "read 0");
  EXPECT_EQ(r->journal_delta->first_returned_seq, r->journal_delta->events.front().event_seq);
  EXPECT_EQ(r->journal_delta->last_returned_seq, r->journal_delta->events.back().event_seq);
  ASSERT_TRUE(r->drift_analysis);
  EXPECT_EQ(r->drift_analysis->git.worktree_transition, "clean -> dirty");
  EXPECT_EQ(r->drift_analysis->changed_path_set.added_to_dirty_set, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(r->anchor_journal_health, "healthy");
  EXPECT_EQ(r->current_journal_health, "healthy");
  EXPECT_EQ(r->evidence_health, "healthy");
  EXPECT_TRUE(r->warnings.empty());

  // The order of the keys is part of the contract. A JSON type that sorts its keys would put
  // "anchor" first and fail here.
  auto j = resume::to_json(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "selection", "anchor", "journal_delta", "live_dev_state",
                                            "drift_analysis", "anchor_journal_health", "current_journal_health",
                                            "evidence_health", "warnings"}));
}

// The workspace argument may be its root path instead of its ID.
TEST_F(ResumeTest, WorkspaceNamedByItsRootFindsItsTasks) {
  auto t = start("By root");
  auto r = resume::resume_workspace(db(), dir, std::nullopt, std::nullopt, std::nullopt, roots, false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->selection.selected_task);
  EXPECT_EQ(r->selection.selected_task->task_id, t.task_id);
}

// Follows the choice as paused tasks pile up: one is selected by itself, several must be chosen
// from, and an explicit ID overrides both.
TEST_F(ResumeTest, PausedTaskSelection) {
  // The overridden clock gives each task its own update time. With real time, tasks made within
  // the same tick could tie and the order of candidates would be uncertain.
  ClockOverride clock(1000);
  auto only = start_paused("Only");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // A single paused task needs no choice, so it is counted as a candidate but not listed.
  EXPECT_EQ(r->selection.selection_source, TaskSelectionSource::SinglePausedTask);
  EXPECT_TRUE(r->selection.resume_required);
  EXPECT_EQ(r->selection.total_candidates, 1u);
  EXPECT_EQ(r->selection.returned_candidates, 0u);
  EXPECT_TRUE(r->selection.task_candidates.empty());

  // These 24 with "Only" make 25 paused tasks, updated at 1000 to 1024. The list stops at 20,
  // newest first, so P23 leads.
  for (int i = 0; i < 24; ++i) {
    clock.set(1001 + i);
    start_paused("P" + std::to_string(i));
  }
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->selection.selection_source, TaskSelectionSource::MultiplePausedCandidates);
  EXPECT_FALSE(r->selection.selected_task);
  EXPECT_EQ(r->selection.total_candidates, 25u);
  EXPECT_EQ(r->selection.returned_candidates, 20u);
  EXPECT_TRUE(r->selection.candidates_truncated);
  EXPECT_EQ(r->selection.task_candidates.front().title, "P23");  // most recently updated first
  // The warning gives the full count of 25, not the 20 that are listed.
  EXPECT_EQ(r->warnings, std::vector<std::string>{"TASK_SELECTION_REQUIRED: Multiple (25) paused tasks exist in "
                                                  "workspace. Specify task_id to select an anchor."});
  EXPECT_FALSE(r->anchor);
  // Without a selected task these parts are left out of the JSON altogether, not written as null.
  auto j = resume::to_json(*r);
  for (const auto* key : {"anchor", "journal_delta", "drift_analysis", "anchor_journal_health"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_FALSE(j["selection"].contains("selected_task"));

  // An explicit paused task is selected even while another one is in progress.
  start("Running");
  // The running task would win if no ID were given, as the first test shows.
  r = run(only.task_id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->selection.selection_source, TaskSelectionSource::Explicit);
  EXPECT_TRUE(r->selection.resume_required);
  EXPECT_EQ(r->selection.selected_task->task_id, only.task_id);
}

// Having nothing to resume is an answer with a warning, not an error. It turns into an error once
// a checkpoint is asked for as well.
TEST_F(ResumeTest, TerminalExplicitTaskAndMissingTasks) {
  auto none = run();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->selection.selection_source, TaskSelectionSource::NoResumableTasks);
  EXPECT_EQ(none->warnings,
            std::vector<std::string>{"NO_RESUMABLE_TASK: No active in_progress or paused tasks found in workspace"});

  auto t = start("Done");
  ASSERT_TRUE(tasks::finish_task(db(), t.task_id, std::nullopt, std::nullopt, roots, false));
  auto r = run(t.task_id);
  ASSERT_TRUE(r) << r.error();
  // The finished task is handed back as the single candidate so that the caller can see it, but it
  // is not selected.
  EXPECT_EQ(r->selection.selection_source, TaskSelectionSource::ExplicitTaskNotResumable);
  EXPECT_FALSE(r->selection.selected_task);
  ASSERT_EQ(r->selection.task_candidates.size(), 1u);
  EXPECT_EQ(r->selection.total_candidates, 1u);
  EXPECT_EQ(r->selection.returned_candidates, 1u);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"TASK_NOT_RESUMABLE: Task '" + t.task_id +
                                                  "' is in terminal state 'completed' and cannot be resumed"});
  // No checkpoint "chk_any" exists, yet the error is about the missing task selection: the task is
  // settled before the checkpoint is looked up.
  auto with_checkpoint = run(t.task_id, std::string("chk_any"));
  ASSERT_FALSE(with_checkpoint);
  EXPECT_EQ(with_checkpoint.error(),
            "CHECKPOINT_TASK_SELECTION_REQUIRED: Cannot resolve explicit checkpoint 'chk_any' because no resumable "
            "task was selected. Specify 'task_id'.");
}

// Requests that end in an error, each with its full message, since callers see the text and its
// leading code.
TEST_F(ResumeTest, Refusals) {
  auto t = start("Mine");
  const auto other_ws = register_dir(make_dir("other"));
  auto other_task = tasks::start_task(db(), other_ws.workspace_id, "Theirs", "o", {}, roots, false);
  ASSERT_TRUE(other_task);
  // The first three fields go to run() as they are; error is the complete expected message.
  struct Case {
    std::optional<std::string> task_id;
    std::optional<std::string> checkpoint_id;
    std::optional<std::uint64_t> limit;
    std::string error;
  };
  // The last row names a checkpoint that does exist but belongs to the other workspace's task. It
  // is reported as not found for this task, so a checkpoint cannot be borrowed across tasks.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, "INVALID_ARGUMENT: delta_limit must be between 1 and 200"},
      {other_task->task_id, std::nullopt, std::nullopt,
       "TASK_WORKSPACE_MISMATCH: Task '" + other_task->task_id + "' belongs to workspace '" + other_ws.workspace_id +
           "', not '" + workspace.workspace_id + "'"},
      {"task_nope", std::nullopt, std::nullopt, "TASK_NOT_FOUND: Task 'task_nope' does not exist"},
      {t.task_id, *other_task->latest_checkpoint_id, std::nullopt,
       "CHECKPOINT_NOT_FOUND: Checkpoint '" + *other_task->latest_checkpoint_id + "' not found for task '" +
           t.task_id + "'"},
  };
  for (const auto& c : cases) {
    auto r = run(c.task_id, c.checkpoint_id, c.limit);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto unknown_ws = resume::resume_workspace(db(), "ws_nope", std::nullopt, std::nullopt, std::nullopt, roots, false);
  ASSERT_FALSE(unknown_ws);
  EXPECT_EQ(unknown_ws.error(), "WORKSPACE_NOT_FOUND: Workspace 'ws_nope' not found in registry");

  exec("PRAGMA foreign_keys = OFF");
  exec("UPDATE tasks SET latest_checkpoint_id = 'chk_lost' WHERE task_id = '" + t.task_id + "'");
  // A checkpoint ID that leads nowhere is an error. A task with no checkpoint ID at all gives just
  // a warning, as the health test below shows.
  auto lost = run();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "CHECKPOINT_NOT_FOUND: Latest checkpoint 'chk_lost' for task '" + t.task_id +
                              "' not found in database");
}

// Covers which events count as new since the anchor and which of them are returned when there are
// too many.
TEST_F(ResumeTest, JournalDeltaLimitsAndExclusions) {
  auto t = start("Delta");
  append(t.task_id, 150);
  append(t.task_id, 2, t.latest_checkpoint_id);  // tied to the anchor: neither counted nor returned

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  const auto& d = *r->journal_delta;
  // 152 events were appended, but the two tied to the anchor are left out of the total.
  EXPECT_EQ(d.total_events_since_anchor, 150u);
  // Without a limit 100 events are returned. They are the newest ones, "read 50" to "read 149",
  // still in ascending order.
  EXPECT_EQ(d.returned_events, 100u);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.events.front().summary, "read 50");
  EXPECT_EQ(d.events.back().summary, "read 149");
  EXPECT_TRUE(std::is_sorted(d.events.begin(), d.events.end(),
                             [](const auto& a, const auto& b) { return a.event_seq < b.event_seq; }));

  // A limit of 500 is not refused and returns all 150 events, while the 0 in the test above is an
  // error.
  for (auto [limit, expected] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {500, 150}, {200, 150}}) {
    r = run(std::nullopt, std::nullopt, limit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->journal_delta->returned_events, expected) << limit;
  }

  // A fresh manual checkpoint: nothing since it.
  auto manual = tasks::create_checkpoint(db(), workspace.workspace_id, t.task_id, std::nullopt, roots, false);
  ASSERT_TRUE(manual);
  r = run(t.task_id, manual->checkpoint_id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->anchor->anchor_source, resume::AnchorSource::Explicit);
  EXPECT_TRUE(r->journal_delta->events.empty());
  EXPECT_EQ(r->journal_delta->returned_events, 0u);
  EXPECT_FALSE(r->journal_delta->truncated);
  // With no events there is no first or last number, so both keys are missing instead of holding a
  // zero.
  auto j = resume::to_json(*r->journal_delta);
  EXPECT_FALSE(j.contains("first_returned_seq"));
  EXPECT_FALSE(j.contains("last_returned_seq"));
}

// Walks through the combinations of anchor and current journal health. The evidence is healthy
// only if both are, and the warnings are compared as whole lists, so their order counts.
TEST_F(ResumeTest, HealthMatrixAndWarningOrder) {
  auto t = start("Health");
  // Healthy anchor, degraded store.
  auto r = run(std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->anchor_journal_health, "healthy");
  EXPECT_EQ(r->current_journal_health, "degraded");
  EXPECT_EQ(r->evidence_health, "degraded");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"JOURNAL_DEGRADED: Current session event journal is in a degraded "
                                                  "state due to previous storage write failure"});

  // Degraded anchor whose snapshot had an unknown status, healthy store, unknown live status.
  auto degraded = tasks::create_checkpoint(db(), workspace.workspace_id, t.task_id, std::nullopt, roots, true);
  ASSERT_TRUE(degraded);
  // A copy of the stored snapshot is changed and written back as JSON. The SQL is put together as
  // text, so the state must not contain a single quote.
  auto state = degraded->dev_state;
  state.git.status = harness::dev_state::GitWorktreeStatus::unknown("GIT_STATUS_ERROR: stale index");
  exec("UPDATE checkpoints SET dev_state_json = '" + harness::dev_state::to_compact_json(state) +
       "' WHERE checkpoint_id = '" + degraded->checkpoint_id + "'");
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->anchor_journal_health, "degraded");
  EXPECT_EQ(r->current_journal_health, "healthy");
  EXPECT_EQ(r->evidence_health, "degraded");
  // There is no JOURNAL_DEGRADED line although the evidence is degraded: that warning follows the
  // current session, not the anchor. The unknown status of the snapshot alone is enough to make
  // the drift partial.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "GIT_STATUS_UNKNOWN: Anchor checkpoint dev_state has unknown git status: "
                             "GIT_STATUS_ERROR: stale index",
                             "DRIFT_PARTIAL_TRUNCATED: Drift analysis is partial because git status is unknown or "
                             "changed files list was truncated"}));

  // A selected task without any checkpoint.
  exec("PRAGMA foreign_keys = OFF");
  // NULL means that no checkpoint was ever set, unlike the lost ID in the refusals test. The task
  // is still selected, just without an anchor.
  exec("UPDATE tasks SET latest_checkpoint_id = NULL WHERE task_id = '" + t.task_id + "'");
  r = run(std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->anchor);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "NO_ANCHOR_CHECKPOINT: Selected task '" + t.task_id +
                                 "' has no checkpoint anchor. Create a checkpoint to establish baseline.",
                             "JOURNAL_DEGRADED: Current session event journal is in a degraded state due to previous "
                             "storage write failure"}));
}

// The live status is broken instead of the stored one, and its warning must come before those for
// drift and journal.
TEST_F(ResumeTest, UnknownLiveStatusWarnsFirst) {
  start("Broken index");
  // Overwritten after the task has started, so the anchor still holds a good status and the live
  // check alone fails.
  test_support::write_file(fs::path(dir) / ".git" / "index", "not an index");
  auto r = run(std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->live_dev_state.git.status.is_unknown());
  ASSERT_EQ(r->warnings.size(), 3u);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the git layer, so
  // its wording is not fixed here.
  EXPECT_EQ(r->warnings[0].rfind("GIT_STATUS_UNKNOWN: Live workspace has unknown git status: GIT_STATUS_ERROR: ", 0), 0u)
      << r->warnings[0];
  EXPECT_EQ(r->warnings[1].rfind("DRIFT_PARTIAL_TRUNCATED: ", 0), 0u);
  EXPECT_EQ(r->warnings[2].rfind("JOURNAL_DEGRADED: ", 0), 0u);
  EXPECT_EQ(r->drift_analysis->completeness, harness::resume::DriftCompleteness::Partial);
}

// Resuming must be a pure read: it adds no event and no checkpoint, and does not mark the
// workspace as seen.
TEST_F(ResumeTest, ReadsNothingIntoTheDatabase) {
  auto t = start("Quiet");
  // Packs two counts into one number: a new event would raise it by 1 and a new checkpoint by
  // 1000.
  const auto before = count("SELECT (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM checkpoints) * 1000");
  const auto seen = text_of("SELECT last_seen_at FROM workspaces");
  ASSERT_TRUE(run(t.task_id));
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM checkpoints) * 1000"), before);
  EXPECT_EQ(text_of("SELECT last_seen_at FROM workspaces"), seen);
}

}  // namespace
}  // namespace harness_test
