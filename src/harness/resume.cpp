// Workspace resume: task selection, anchor checkpoint, journal delta, drift and health.
#include "harness/resume.hpp"

#include <algorithm>
#include <array>

#include "harness/sql_read.hpp"

namespace harness::resume {

namespace {

// Answers a resume request in a fixed chain: look up the workspace, inspect its live state, choose
// a task, resolve that task's anchor checkpoint, then measure journal and working state against
// the anchor. resume_workspace drives the chain; the selection made by select_task decides what
// resolve_anchor can do, and the anchor feeds journal_delta and the drift comparison. Finding no
// task, or several, gives a warning inside a successful result, while failed queries and
// mismatched ids end the call with an error. The steps append to one shared warnings list, which
// therefore follows their order.
constexpr std::array<const char*, 6> kSelectionWords = {
    "explicit", "active_in_progress", "single_paused_task", "multiple_paused_candidates",
    "explicit_task_not_resumable", "no_resumable_tasks"};

util::OrderedJson task_json(const tasks::TaskRecord& task) { return util::OrderedJson(tasks::to_json(task)); }

// Covers the outcomes that settle on one task. The candidate list stays empty and
// returned_candidates stays 0, so a single paused task reports total_candidates 1 with no
// candidate listed.
TaskSelection selected(tasks::TaskRecord task, TaskSelectionSource source, bool resume_required,
                       std::uint64_t total) {
  TaskSelection s;
  s.selected_task = std::move(task);
  s.selection_source = source;
  s.resume_required = resume_required;
  s.total_candidates = total;
  return s;
}

// Tries the given task_id, then the workspace's active task, then its paused tasks, and stops at
// the first that decides. A given task_id never falls back to the later sources: a foreign id is
// an error and a finished task is reported, rather than another task being picked silently.
Result<TaskSelection> select_task(sqlite3* db, const workspace::WorkspaceRecord& ws,
                                  const std::optional<std::string>& task_id, std::vector<std::string>& warnings) {
  if (task_id) {
    auto task = TRY(tasks::get_task(db, *task_id));
    if (task.workspace_id != ws.workspace_id) {
      return fail("TASK_WORKSPACE_MISMATCH: Task '" + *task_id + "' belongs to workspace '" + task.workspace_id +
                  "', not '" + ws.workspace_id + "'");
    }
    // A finished task goes back as a candidate and selected_task stays empty, so no anchor, delta
    // or drift is produced for it. If the caller also named a checkpoint, resolve_anchor then
    // fails the call.
    if (task.status == tasks::TaskStatus::Completed || task.status == tasks::TaskStatus::Abandoned) {
      warnings.push_back("TASK_NOT_RESUMABLE: Task '" + *task_id + "' is in terminal state '" +
                         tasks::to_word(task.status) + "' and cannot be resumed");
      TaskSelection s;
      s.selection_source = TaskSelectionSource::ExplicitTaskNotResumable;
      s.task_candidates.push_back(std::move(task));
      s.total_candidates = 1;
      s.returned_candidates = 1;
      return s;
    }
    // Read into a local first: the order in which call arguments are evaluated is unspecified, so
    // the task could already be moved from when its status is read.
    const bool paused = task.status == tasks::TaskStatus::Paused;
    return selected(std::move(task), TaskSelectionSource::Explicit, paused, 0);
  }

  // A workspace named by its root still finds its tasks: the lookups use the registry id.
  auto active = TRY(tasks::get_active_task_for_workspace(db, ws.workspace_id));
  // An active task wins even when paused tasks exist; those are not counted, which is why the
  // total is 0.
  if (active) return selected(std::move(*active), TaskSelectionSource::ActiveInProgress, false, 0);

  // The list below stops at kMaxPausedCandidates rows, so the true total needs its own query.
  auto count = sql::scalar_int64(db, "SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1 AND status = 'paused'",
                                 ws.workspace_id);
  if (!count) return fail("DB_ERROR: Failed to count paused tasks: " + count.error());
  auto st = sqlite::prepare(db, std::string("SELECT ") + tasks::kTaskColumns +
                                    " FROM tasks WHERE workspace_id = ?1 AND status = 'paused' "
                                    "ORDER BY updated_at DESC LIMIT ?2");
  if (!st) return fail("DB_ERROR: Failed to prepare paused tasks query: " + st.error());
  if (auto bound = sql::bind_all(*st, ws.workspace_id, kMaxPausedCandidates); !bound) {
    return fail("DB_ERROR: Failed to query paused tasks: " + bound.error());
  }
  std::vector<tasks::TaskRecord> paused;
  // A row that fails to step or decode fails the whole selection, so a partial candidate list is
  // never returned as if it were complete.
  while (true) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: Failed to fetch paused task row: " + row.error());
    if (!*row) break;
    paused.push_back(TRY(tasks::decode_task_row(*st)));
  }

  // Raised to at least 0 before the cast, since a negative value would become a huge unsigned
  // total.
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
  // The count and the list come from two statements and can disagree if a writer commits between
  // them. The empty() tests here and below keep front() from being called on an empty list.
  if (total == 1 && !paused.empty()) {
    return selected(std::move(paused.front()), TaskSelectionSource::SinglePausedTask, true, 1);
  }
  TaskSelection s;
  if (total == 0 || paused.empty()) {
    warnings.push_back("NO_RESUMABLE_TASK: No active in_progress or paused tasks found in workspace");
    s.selection_source = TaskSelectionSource::NoResumableTasks;
    return s;
  }
  warnings.push_back("TASK_SELECTION_REQUIRED: Multiple (" + std::to_string(total) +
                     ") paused tasks exist in workspace. Specify task_id to select an anchor.");
  s.selection_source = TaskSelectionSource::MultiplePausedCandidates;
  // Taken before the vector is moved on the next line.
  s.returned_candidates = paused.size();
  s.task_candidates = std::move(paused);
  s.total_candidates = total;
  // With 25 paused tasks, 20 are returned, the total is 25 and this is true; with exactly 20 it is
  // false.
  s.candidates_truncated = total > static_cast<std::uint64_t>(kMaxPausedCandidates);
  return s;
}

// An empty optional is a valid outcome meaning there is no baseline to compare with; an error
// means that a checkpoint was named, by the caller or by the task, but could not be used.
Result<std::optional<AnchorCheckpoint>> resolve_anchor(sqlite3* db, const TaskSelection& selection,
                                                       const std::optional<std::string>& checkpoint_id,
                                                       const Roots& roots, std::vector<std::string>& warnings) {
  const auto& task = selection.selected_task;
  if (checkpoint_id) {
    if (!task) {
      return fail("CHECKPOINT_TASK_SELECTION_REQUIRED: Cannot resolve explicit checkpoint '" + *checkpoint_id +
                  "' because no resumable task was selected. Specify 'task_id'.");
    }
    auto found = TRY(checkpoints::get_checkpoint(db, task->task_id, *checkpoint_id, roots));
    if (!found) {
      return fail("CHECKPOINT_NOT_FOUND: Checkpoint '" + *checkpoint_id + "' not found for task '" + task->task_id + "'");
    }
    return std::optional<AnchorCheckpoint>(AnchorCheckpoint{std::move(*found), AnchorSource::Explicit});
  }
  // No warning is added here because select_task has already added one for each outcome without a
  // selected task.
  if (!task) return std::optional<AnchorCheckpoint>();
  if (!task->latest_checkpoint_id) {
    warnings.push_back("NO_ANCHOR_CHECKPOINT: Selected task '" + task->task_id +
                       "' has no checkpoint anchor. Create a checkpoint to establish baseline.");
    return std::optional<AnchorCheckpoint>();
  }
  auto found = TRY(checkpoints::get_checkpoint(db, task->task_id, *task->latest_checkpoint_id, roots));
  // Unlike a task that has no checkpoint yet, a recorded id that leads to no checkpoint is an
  // error, so the broken reference is not mistaken for a missing baseline.
  if (!found) {
    return fail("CHECKPOINT_NOT_FOUND: Latest checkpoint '" + *task->latest_checkpoint_id + "' for task '" +
                task->task_id + "' not found in database");
  }
  return std::optional<AnchorCheckpoint>(AnchorCheckpoint{std::move(*found), AnchorSource::TaskLatestCheckpoint});
}

// Returns the newest events since the anchor, at most `limit`, in ascending order. The caller
// keeps `limit` between 1 and 200, so adding one cannot overflow.
Result<JournalDelta> journal_delta(sqlite3* db, const checkpoints::CheckpointRecord& anchor, std::uint64_t limit) {
  // One row past the limit tells whether the delta was cut.
  auto since = TRY(events::events_since_anchor(
      db, anchor.task_id, anchor.journal_event_seq, anchor.checkpoint_id, static_cast<std::int64_t>(limit + 1),
      {"DB_ERROR: Failed to execute journal delta query: ", "DB_ERROR: Failed to decode delta event: "}));
  const std::int64_t count = since.count;
  JournalDelta delta;
  delta.events = std::move(since.newest_first);
  if (delta.events.size() > limit) {
    // Rows arrive newest first, so the cut drops the oldest one. With limit 2 and sequences 9, 8,
    // 7, the list becomes 9, 8 and, once reversed, 8, 9; reversing before the cut would lose the
    // newest event instead.
    delta.events.resize(limit);
    delta.truncated = true;
  }
  std::reverse(delta.events.begin(), delta.events.end());
  delta.returned_events = delta.events.size();
  // An empty delta leaves both sequence numbers unset, and front() and back() need at least one
  // event.
  if (!delta.events.empty()) {
    delta.first_returned_seq = delta.events.front().event_seq;
    delta.last_returned_seq = delta.events.back().event_seq;
  }
  delta.total_events_since_anchor = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  return delta;
}

}  // namespace

// The enumerator's value is the index into kSelectionWords, so a new or moved enumerator needs the
// same change in that array.
const char* to_word(TaskSelectionSource source) { return kSelectionWords[static_cast<std::size_t>(source)]; }

const char* to_word(AnchorSource source) {
  return source == AnchorSource::Explicit ? "explicit" : "task_latest_checkpoint";
}

util::OrderedJson to_json(const TaskSelection& s) {
  util::OrderedJson j = util::OrderedJson::object();
  if (s.selected_task) j["selected_task"] = task_json(*s.selected_task);
  j["selection_source"] = to_word(s.selection_source);
  j["resume_required"] = s.resume_required;
  // Written even when empty, unlike selected_task, so readers can rely on the array being there.
  util::OrderedJson candidates = util::OrderedJson::array();
  for (const auto& t : s.task_candidates) candidates.push_back(task_json(t));
  j["task_candidates"] = std::move(candidates);
  j["total_candidates"] = s.total_candidates;
  j["returned_candidates"] = s.returned_candidates;
  j["candidates_truncated"] = s.candidates_truncated;
  return j;
}

util::OrderedJson to_json(const AnchorCheckpoint& a) {
  util::OrderedJson j = util::OrderedJson::object();
  j["checkpoint"] = util::OrderedJson(checkpoints::to_json(a.checkpoint));
  j["anchor_source"] = to_word(a.anchor_source);
  return j;
}

util::OrderedJson to_json(const JournalDelta& d) {
  util::OrderedJson j = util::OrderedJson::object();
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& e : d.events) list.push_back(util::OrderedJson(events::to_json(e)));
  j["events"] = std::move(list);
  j["total_events_since_anchor"] = d.total_events_since_anchor;
  j["returned_events"] = d.returned_events;
  if (d.first_returned_seq) j["first_returned_seq"] = *d.first_returned_seq;
  if (d.last_returned_seq) j["last_returned_seq"] = *d.last_returned_seq;
  j["truncated"] = d.truncated;
  return j;
}

// The anchor, journal_delta, drift_analysis and anchor_journal_health keys appear or disappear
// together, because resume_workspace fills them only when an anchor was resolved.
util::OrderedJson to_json(const ResumeWorkspaceResponse& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["workspace"] = util::OrderedJson(workspace::to_json(r.workspace));
  j["selection"] = to_json(r.selection);
  if (r.anchor) j["anchor"] = to_json(*r.anchor);
  if (r.journal_delta) j["journal_delta"] = to_json(*r.journal_delta);
  j["live_dev_state"] = dev_state::to_json(r.live_dev_state);
  if (r.drift_analysis) j["drift_analysis"] = to_json(*r.drift_analysis);
  if (r.anchor_journal_health) j["anchor_journal_health"] = *r.anchor_journal_health;
  j["current_journal_health"] = r.current_journal_health;
  j["evidence_health"] = r.evidence_health;
  j["warnings"] = r.warnings;
  return j;
}

Result<ResumeWorkspaceResponse> resume_workspace(sqlite3* db, const std::string& workspace,
                                                 const std::optional<std::string>& task_id,
                                                 const std::optional<std::string>& checkpoint_id,
                                                 std::optional<std::uint64_t> delta_limit, const Roots& roots,
                                                 bool journal_degraded) {
  if (delta_limit && *delta_limit == 0) return fail("INVALID_ARGUMENT: delta_limit must be between 1 and 200");
  // An absent limit becomes 100 and a larger one is lowered without an error: 500 gives 200. Only
  // 0 is rejected, above.
  const std::uint64_t limit = delta_limit ? std::min(*delta_limit, kMaxDeltaLimit) : kDefaultDeltaLimit;

  auto ws = TRY(workspace::get_workspace_read_only(db, workspace, roots));
  ResumeWorkspaceResponse out;
  // Inspected once and used both in the response and as the live side of the drift comparison, so
  // the two cannot differ.
  out.live_dev_state = dev_state::inspect_dev_state(ws.canonical_root);
  if (out.live_dev_state.git.status.is_unknown()) {
    out.warnings.push_back("GIT_STATUS_UNKNOWN: Live workspace has unknown git status: " +
                           out.live_dev_state.git.status.error);
  }

  // Must run before resolve_anchor, which reads the selected task and its latest checkpoint id.
  out.selection = TRY(select_task(db, ws, task_id, out.warnings));
  out.anchor = TRY(resolve_anchor(db, out.selection, checkpoint_id, roots, out.warnings));

  if (out.anchor) {
    const auto& checkpoint = out.anchor->checkpoint;
    if (checkpoint.dev_state.git.status.is_unknown()) {
      out.warnings.push_back("GIT_STATUS_UNKNOWN: Anchor checkpoint dev_state has unknown git status: " +
                             checkpoint.dev_state.git.status.error);
    }
    out.journal_delta = TRY(journal_delta(db, checkpoint, limit));
    out.drift_analysis = compare_dev_state(checkpoint.dev_state, out.live_dev_state);
    // The partial drift is still returned; the warning tells the reader that changes may be
    // missing from it.
    if (out.drift_analysis->completeness == DriftCompleteness::Partial) {
      out.warnings.push_back(
          "DRIFT_PARTIAL_TRUNCATED: Drift analysis is partial because git status is unknown or changed files list "
          "was truncated");
    }
    out.anchor_journal_health = checkpoint.journal_health;
  }

  if (journal_degraded) {
    out.warnings.push_back(
        "JOURNAL_DEGRADED: Current session event journal is in a degraded state due to previous storage write "
        "failure");
  }
  out.current_journal_health = journal_degraded ? "degraded" : "healthy";
  // One degraded side is enough, either this session's journal or the one recorded with the
  // anchor. Without an anchor the optional is empty, compares unequal, and the current state alone
  // decides.
  out.evidence_health =
      out.current_journal_health == "degraded" || out.anchor_journal_health == std::optional<std::string>("degraded")
          ? "degraded"
          : "healthy";
  // Moved last, since the steps above still read the workspace's root and id.
  out.workspace = std::move(ws);
  return out;
}

}  // namespace harness::resume
