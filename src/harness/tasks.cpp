// The task lifecycle and the manual checkpoint. Every change reads and checks first, then writes
// the task, its journal events and its checkpoint in one deferred transaction; any failure inside
// rolls the whole change back (the Transaction's destructor).
#include "harness/tasks.hpp"

#include "harness/dev_state.hpp"
#include "harness/events.hpp"
#include "harness/redaction.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/ids.hpp"
#include "util/sqlite.hpp"

namespace harness::tasks {

namespace {

using checkpoints::TriggerKind;

// Moves tasks between in_progress, paused, completed and abandoned, and takes manual checkpoints.
// A lifecycle change loads and tests its rows, masks the agent's text and, where a checkpoint
// follows, inspects the directory, all before its transaction opens. Inside, each step feeds the
// next: the task row is written, the lifecycle event yields a sequence number, the checkpoint
// takes that number as its bound, and the task row and a second event then point at the
// checkpoint. Pause and resume stop after the first event; a manual checkpoint has no lifecycle
// event and reads its bound from the journal. No function here leads out of completed or
// abandoned.
const char* health_word(bool journal_degraded) { return journal_degraded ? "degraded" : "healthy"; }

// Also the base of the checkpoint events, so those carry the kind TaskLifecycle too and only
// tool_name and checkpoint_id set them apart. The status can be fixed to Succeeded because the
// event shares a transaction with the change it reports: if the change is rolled back, the event
// goes with it.
events::NewEvent lifecycle_event(const std::string& workspace_id, const std::string& task_id, std::string tool,
                                 std::string summary, std::optional<std::string> note) {
  events::NewEvent e;
  e.workspace_id = workspace_id;
  e.task_id = task_id;
  e.kind = events::EventKind::TaskLifecycle;
  e.tool_name = std::move(tool);
  e.status = events::EventStatus::Succeeded;
  e.duration_ms = 0;
  e.summary = std::move(summary);
  e.client_note = std::move(note);
  return e;
}

// The caller must keep the returned Transaction in a local for as long as it writes, since
// dropping it uncommitted undoes the work. DEFERRED takes no lock until the first statement; that
// suits the lifecycle changes, whose first statement is already a write. Pass IMMEDIATE where a
// read comes first.
Result<sqlite::Transaction> begin_tx(sqlite3* db, std::string_view mode = "DEFERRED") {
  auto tx = sqlite::begin(db, mode);
  if (!tx) return fail("DB_TX_ERROR: Failed to begin transaction: " + tx.error());
  return tx;
}

// Takes the transaction by reference, so after a failed commit it is still the caller's and is
// destroyed as the caller returns the error. `operation` serves the message only.
Result<void> commit_tx(sqlite::Transaction& tx, const char* operation) {
  if (auto done = tx.commit(); !done) {
    return fail(std::string("DB_COMMIT_ERROR: Failed to commit ") + operation + " transaction: " + done.error());
  }
  return ok();
}

// The guarded status update: a row that no longer has the expected status changes nothing.
Result<void> require_changed(std::int64_t changed_rows) {
  // Callers test the status before their transaction opens, so another connection can change it in
  // between. Example: two pauses both read in_progress; the first UPDATE changes 1 row, the second
  // then matches 0 and ends here, before a second event is written.
  if (changed_rows == 0) return fail("STATE_CONFLICT: Task status changed concurrently");
  return ok();
}

// The lifecycle event of a change; its sequence number bounds the change's checkpoint.
Result<std::int64_t> append_lifecycle(sqlite3* db, const TaskRecord& task, const char* tool, std::string summary,
                                      std::optional<std::string> note, const util::Clock& clock) {
  // Only the two ids are read from `task`, so start_task has to fill them in before it calls this.
  auto event = events::append_event(
      db, lifecycle_event(task.workspace_id, task.task_id, tool, std::move(summary), std::move(note)), clock);
  if (!event) return fail(std::string("DB_ERROR: Failed to append ") + tool + " event: " + event.error());
  return event->event_seq;
}

// The outcome of a guarded status update, then its lifecycle event.
Result<std::int64_t> record_transition(sqlite3* db, const Result<std::int64_t>& changed, const char* new_status,
                                       const TaskRecord& task, const char* tool, std::string summary,
                                       std::optional<std::string> note, const util::Clock& clock) {
  // The error is tested before the row count because *changed holds a count only on success. The
  // event comes last, so neither a failed nor a conflicting update gets one.
  if (!changed) return fail(std::string("DB_ERROR: Failed to update task to ") + new_status + ": " + changed.error());
  TRY(require_changed(*changed));
  return append_lifecycle(db, task, tool, std::move(summary), std::move(note), clock);
}

// The journal event that records a new checkpoint of the task.
Result<void> append_checkpoint_event(sqlite3* db, const std::string& workspace_id, const std::string& task_id,
                                     const checkpoints::CheckpointRecord& checkpoint,
                                     const std::optional<std::string>& note, const util::Clock& clock) {
  // The tool name is create_checkpoint even when start, finish or abandon caused the checkpoint,
  // so each of those changes leaves two events. The summary is what the checkpoint observed; the
  // agent's own text goes into the note.
  auto event = lifecycle_event(workspace_id, task_id, "create_checkpoint", checkpoint.observed_summary, note);
  event.checkpoint_id = checkpoint.checkpoint_id;
  if (auto appended = events::append_event(db, std::move(event), clock); !appended) {
    return fail("DB_ERROR: Failed to append checkpoint event: " + appended.error());
  }
  return ok();
}

// Checkpoint, latest_checkpoint_id and the checkpoint's event, after a lifecycle event.
Result<std::string> checkpoint_step(sqlite3* db, const TaskRecord& task, const dev_state::DevState& state,
                                    TriggerKind trigger, std::int64_t event_seq, bool journal_degraded,
                                    const std::optional<std::string>& note, const util::Clock& clock) {
  // The bound is the lifecycle event the caller has just appended. The checkpoint's own event
  // cannot serve, because it needs the checkpoint_id made here and so is written later.
  auto checkpoint = checkpoints::create_checkpoint_in_tx(db, task.workspace_id, task.task_id, state, trigger,
                                                         event_seq, health_word(journal_degraded), note, clock);
  if (!checkpoint) {
    return fail(std::string("DB_ERROR: Failed to create ") + checkpoints::to_word(trigger) +
                " checkpoint: " + checkpoint.error());
  }
  // Runs in the caller's transaction, so a checkpoint that is rolled back takes this pointer with
  // it. updated_at is left alone because the caller's INSERT or UPDATE has just set it.
  auto updated = sql::run(db, "UPDATE tasks SET latest_checkpoint_id = ?1 WHERE task_id = ?2",
                          checkpoint->checkpoint_id, task.task_id);
  if (!updated) return fail("DB_ERROR: Failed to update task latest_checkpoint_id: " + updated.error());
  TRY(append_checkpoint_event(db, task.workspace_id, task.task_id, *checkpoint, note, clock));
  return checkpoint->checkpoint_id;
}

// Keeps "not given" apart from "given but empty": an absent text stays absent and does not become
// an empty string.
std::optional<std::string> bounded(const std::optional<std::string>& text, std::size_t max_bytes) {
  if (!text) return std::nullopt;
  return sanitize_bounded_text(*text, max_bytes);
}

// The task and its workspace, checked against the roots (the shared preparation of the changes
// of an existing task).
struct TaskInWorkspace {
  TaskRecord task;
  workspace::WorkspaceRecord workspace;
};

// The task is read first because only its row tells which workspace to check. get_workspace fails
// when the root is not accessible or the repository identity does not verify, so under those
// conditions a task can be neither paused, resumed, finished nor abandoned.
Result<TaskInWorkspace> load_task(sqlite3* db, const std::string& task_id, const Roots& roots) {
  auto task = TRY(get_task(db, task_id));
  auto found = TRY(workspace::get_workspace(db, task.workspace_id, roots));
  return TaskInWorkspace{std::move(task), std::move(found)};
}

// Anything not named here counts as open, whereas the UPDATE guards of finish and abandon list
// in_progress and paused by name. A new status therefore has to be weighed in both places, or the
// test passes and the UPDATE reports a conflict.
bool is_terminal(TaskStatus status) { return status == TaskStatus::Completed || status == TaskStatus::Abandoned; }

}  // namespace

std::string sanitize_bounded_text(std::string_view text, std::size_t max_bytes) {
  return events::mask_free_text(text, max_bytes).text;
}

Result<TaskRecord> start_task(sqlite3* db, const std::string& workspace, const std::string& title,
                              const std::string& objective, const TaskProvenance& started_by, const Roots& roots,
                              bool journal_degraded, const util::Clock& clock) {
  auto found = TRY(workspace::get_workspace(db, workspace, roots));
  // Asks with the id of the record found, since `workspace` may be a root path. The refusal names
  // the other task so that the caller knows which one to pause or finish.
  auto active = TRY(get_active_task_for_workspace(db, found.workspace_id));
  if (active) {
    return fail("ACTIVE_TASK_EXISTS: Workspace '" + found.workspace_id + "' already has an active in_progress task '" +
                active->task_id + "' ('" + active->title + "'). Pause or finish it first.");
  }

  TaskRecord task;
  // Masked before any use, because the title goes on into the row, the event summary and the
  // returned record.
  task.title = sanitize_bounded_text(title, kTitleMaxBytes);
  task.objective = sanitize_bounded_text(objective, kObjectiveMaxBytes);
  // One inspection serves both the baseline and the start checkpoint, so the two describe the same
  // state; a second could see files changed in between. It runs ahead of the transaction, so no
  // write lock is held while the directory is examined.
  const auto state = dev_state::inspect_dev_state(found.canonical_root, clock);
  task.baseline_git_state = dev_state::baseline_of(state.git);
  task.started_by = started_by;
  const std::string now = util::unix_seconds_text(clock);
  // The id is made here and not by the database, because the row, both events and the checkpoint
  // need it within one transaction.
  task.task_id = util::ids::prefixed("task_");
  task.workspace_id = found.workspace_id;
  task.status = TaskStatus::InProgress;
  task.created_at = now;
  task.updated_at = now;
  const std::string baseline_json = util::compact(dev_state::to_json(task.baseline_git_state));
  const std::string provenance_json = util::compact(to_json(task.started_by));

  auto tx = TRY(begin_tx(db));
  // ?7 fills created_at and updated_at alike. latest_checkpoint_id starts as NULL because the
  // checkpoint needs the start event, which in turn follows this row; checkpoint_step sets it
  // before the commit.
  auto inserted = sql::run(db,
                           "INSERT INTO tasks (task_id, workspace_id, title, objective, status, "
                           "baseline_git_state_json, started_by_json, latest_checkpoint_id, client_outcome, "
                           "client_summary, created_at, updated_at, finished_at) "
                           "VALUES (?1, ?2, ?3, ?4, 'in_progress', ?5, ?6, NULL, NULL, NULL, ?7, ?7, NULL)",
                           task.task_id, task.workspace_id, task.title, task.objective, baseline_json,
                           provenance_json, now);
  if (!inserted) return fail("DB_ERROR: Failed to create task: " + inserted.error());
  auto event_seq = TRY(append_lifecycle(db, task, "start_task", "Started task: " + task.title, std::nullopt, clock));
  auto checkpoint_id =
      TRY(checkpoint_step(db, task, state, TriggerKind::TaskStart, event_seq, journal_degraded, std::nullopt, clock));
  TRY(commit_tx(tx, "start_task"));
  task.latest_checkpoint_id = checkpoint_id;
  return task;
}

// Takes no checkpoint, hence neither a directory inspection of its own nor a journal_degraded
// parameter. Pausing a paused task is refused, not treated as a success without effect.
Result<TaskRecord> pause_task(sqlite3* db, const std::string& task_id, const std::optional<std::string>& note,
                              const Roots& roots, const util::Clock& clock) {
  auto loaded = TRY(load_task(db, task_id, roots));
  TaskRecord task = std::move(loaded.task);
  if (task.status != TaskStatus::InProgress) {
    return fail(std::string("INVALID_TASK_STATE: Cannot pause task in '") + to_word(task.status) +
                "' state (must be in_progress)");
  }
  const auto bounded_note = bounded(note, kNoteMaxBytes);
  const std::string now = util::unix_seconds_text(clock);

  auto tx = TRY(begin_tx(db));
  // Repeats the status test in the WHERE clause, because the one above ran outside the
  // transaction. The earlier test remains useful for its message, which can name the actual state.
  auto changed = sql::run(db, "UPDATE tasks SET status = 'paused', updated_at = ?1 WHERE task_id = ?2 AND status = 'in_progress'",
                          now, task_id);
  TRY(record_transition(db, changed, "paused", task, "pause_task", "Paused task: " + task.title, bounded_note, clock));
  TRY(commit_tx(tx, "pause_task"));
  task.status = TaskStatus::Paused;
  task.updated_at = now;
  return task;
}

Result<TaskRecord> resume_task(sqlite3* db, const std::string& task_id, const Roots& roots,
                               const util::Clock& clock) {
  auto loaded = TRY(load_task(db, task_id, roots));
  TaskRecord task = std::move(loaded.task);
  if (task.status != TaskStatus::Paused) {
    return fail(std::string("INVALID_TASK_STATE: Cannot resume task in '") + to_word(task.status) +
                "' state (must be paused)");
  }
  auto active = TRY(get_active_task_for_workspace(db, task.workspace_id));
  // The second condition lets the task itself pass. If another connection resumes it after
  // load_task read it as paused, it is now its own active task; the guarded UPDATE below then
  // matches 0 rows and reports STATE_CONFLICT, not a clash with itself.
  if (active && active->task_id != task.task_id) {
    return fail("ACTIVE_TASK_EXISTS: Workspace '" + task.workspace_id + "' already has active task '" +
                active->task_id + "' ('" + active->title + "'). Pause or finish it first.");
  }
  const std::string now = util::unix_seconds_text(clock);

  auto tx = TRY(begin_tx(db));
  auto changed = sql::run(db, "UPDATE tasks SET status = 'in_progress', updated_at = ?1 WHERE task_id = ?2 AND status = 'paused'",
                          now, task_id);
  TRY(record_transition(db, changed, "in_progress", task, "resume_task", "Resumed task: " + task.title, std::nullopt,
                        clock));
  TRY(commit_tx(tx, "resume_task"));
  task.status = TaskStatus::InProgress;
  task.updated_at = now;
  return task;
}

Result<TaskRecord> finish_task(sqlite3* db, const std::string& task_id, const std::optional<std::string>& outcome,
                               const std::optional<std::string>& summary, const Roots& roots, bool journal_degraded,
                               const util::Clock& clock) {
  auto loaded = TRY(load_task(db, task_id, roots));
  TaskRecord task = std::move(loaded.task);
  // A paused task passes too, so it can be finished without being resumed first.
  if (is_terminal(task.status)) {
    return fail(std::string("INVALID_TASK_STATE: Cannot finish task in '") + to_word(task.status) +
                "' state (must be in_progress or paused)");
  }
  const auto bounded_outcome = bounded(outcome, kOutcomeMaxBytes);
  const auto bounded_summary = bounded(summary, kSummaryMaxBytes);
  // Inspected before the transaction so that the write lock is not held meanwhile. The checkpoint
  // therefore shows the directory as it was just before the status changed.
  const auto state = dev_state::inspect_dev_state(loaded.workspace.canonical_root, clock);
  const std::string now = util::unix_seconds_text(clock);

  auto tx = TRY(begin_tx(db));
  auto changed = sql::run(db,
                          "UPDATE tasks\n"
                          "SET status = 'completed', client_outcome = ?1, client_summary = ?2,\n"
                          "updated_at = ?3, finished_at = ?3\n"
                          "WHERE task_id = ?4 AND status IN ('in_progress', 'paused')",
                          bounded_outcome, bounded_summary, now, task_id);
  auto event_seq = TRY(record_transition(db, changed, "completed", task, "finish_task",
                                         "Finished task: " + task.title, bounded_summary, clock));
  // `task` still holds the old status here, as the record is changed only after the commit. The
  // same bounded summary ends up in the row, the finish event, the checkpoint call and the
  // checkpoint's event.
  auto checkpoint_id = TRY(checkpoint_step(db, task, state, TriggerKind::TaskFinish, event_seq, journal_degraded,
                                           bounded_summary, clock));
  TRY(commit_tx(tx, "finish_task"));
  task.status = TaskStatus::Completed;
  task.client_outcome = bounded_outcome;
  task.client_summary = bounded_summary;
  task.updated_at = now;
  task.finished_at = now;
  task.latest_checkpoint_id = checkpoint_id;
  return task;
}

// Goes through the same steps as finish_task, but the reason is stored in client_summary and
// client_outcome is not written, so the returned record keeps the outcome that was loaded.
Result<TaskRecord> abandon_task(sqlite3* db, const std::string& task_id, const std::optional<std::string>& reason,
                                const Roots& roots, bool journal_degraded, const util::Clock& clock) {
  auto loaded = TRY(load_task(db, task_id, roots));
  TaskRecord task = std::move(loaded.task);
  if (is_terminal(task.status)) {
    return fail(std::string("INVALID_TASK_STATE: Cannot abandon task already in terminal state '") +
                to_word(task.status) + "'");
  }
  const auto bounded_reason = bounded(reason, kReasonMaxBytes);
  const auto state = dev_state::inspect_dev_state(loaded.workspace.canonical_root, clock);
  const std::string now = util::unix_seconds_text(clock);

  auto tx = TRY(begin_tx(db));
  auto changed = sql::run(db,
                          "UPDATE tasks\n"
                          "SET status = 'abandoned', client_summary = ?1,\n"
                          "updated_at = ?2, finished_at = ?2\n"
                          "WHERE task_id = ?3 AND status IN ('in_progress', 'paused')",
                          bounded_reason, now, task_id);
  auto event_seq = TRY(record_transition(db, changed, "abandoned", task, "abandon_task",
                                         "Abandoned task: " + task.title, bounded_reason, clock));
  auto checkpoint_id = TRY(checkpoint_step(db, task, state, TriggerKind::TaskAbandon, event_seq, journal_degraded,
                                           bounded_reason, clock));
  TRY(commit_tx(tx, "abandon_task"));
  task.status = TaskStatus::Abandoned;
  task.client_summary = bounded_reason;
  task.updated_at = now;
  task.finished_at = now;
  task.latest_checkpoint_id = checkpoint_id;
  return task;
}

Result<checkpoints::CheckpointRecord> create_checkpoint(sqlite3* db, const std::string& workspace,
                                                        const std::string& task_id,
                                                        const std::optional<std::string>& note, const Roots& roots,
                                                        bool journal_degraded, const util::Clock& clock) {
  auto found = TRY(workspace::get_workspace(db, workspace, roots));
  auto task = TRY(get_task(db, task_id));
  // Compares with the id of the record found, since the caller may have named the workspace by its
  // root. Without this test the state of one directory could be recorded as a checkpoint of a task
  // that belongs to another.
  if (task.workspace_id != found.workspace_id) {
    return fail("TASK_WORKSPACE_MISMATCH: Task '" + task_id + "' belongs to workspace '" + task.workspace_id +
                "', not '" + found.workspace_id + "'");
  }
  if (is_terminal(task.status)) {
    return fail(std::string("INVALID_TASK_STATE: Cannot create checkpoint for task in terminal state '") +
                to_word(task.status) + "' (must be in_progress or paused)");
  }
  const auto state = dev_state::inspect_dev_state(found.canonical_root, clock);
  const std::string now = util::unix_seconds_text(clock);

  // It reads the journal boundary before it writes: a deferred transaction would then fail at once
  // ("database is locked") when the operation journal's connection commits in between.
  auto tx = TRY(begin_tx(db, "IMMEDIATE"));
  // MAX over no rows is NULL, which COALESCE turns into 0. Example: events 12, 15 and 19 of this
  // task give 19, and a task without events gives 0. The checkpoint's own event is appended
  // further down, so it is not part of this boundary but is seen by the next manual checkpoint.
  auto boundary = sql::scalar_int64(db, "SELECT COALESCE(MAX(event_seq), 0) FROM events WHERE task_id = ?1", task_id);
  if (!boundary) {
    return fail("CHECKPOINT_BOUNDARY_ERROR: Failed to query journal event sequence boundary: " + boundary.error());
  }
  const auto bounded_note = bounded(note, kNoteMaxBytes);
  auto checkpoint = TRY(checkpoints::create_checkpoint_in_tx(db, found.workspace_id, task_id, state,
                                                             TriggerKind::Manual, *boundary,
                                                             health_word(journal_degraded), bounded_note, clock));
  // Sets updated_at as well, unlike checkpoint_step, because no status update in this transaction
  // has done so.
  auto updated = sql::run(db, "UPDATE tasks SET latest_checkpoint_id = ?1, updated_at = ?2 WHERE task_id = ?3",
                          checkpoint.checkpoint_id, now, task_id);
  if (!updated) return fail("DB_ERROR: Failed to update task latest_checkpoint_id: " + updated.error());
  TRY(append_checkpoint_event(db, found.workspace_id, task_id, checkpoint, bounded_note, clock));
  TRY(commit_tx(tx, "checkpoint"));
  return checkpoint;
}

}  // namespace harness::tasks
