// The resume bundle of a workspace: which task to continue, from which checkpoint, what the
// journal recorded since, how the workspace drifted, and how far the evidence can be trusted.
// Read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness/checkpoints.hpp"
#include "harness/dev_state.hpp"
#include "harness/dev_state_compare.hpp"
#include "harness/events.hpp"
#include "harness/task_records.hpp"
#include "harness/workspace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace harness::resume {

using Roots = std::vector<std::string>;

// Describes one resume result as a chain of optional parts. TaskSelection holds either a selected
// task, a list of candidates, or neither, and its source tells which case applied. An anchor
// exists only for a selected task, and the journal delta and drift exist only with an anchor. The
// enumerators here also serve as indexes into the word table behind to_word, so their order
// matters.
enum class TaskSelectionSource {
  Explicit,
  ActiveInProgress,
  SinglePausedTask,
  MultiplePausedCandidates,
  ExplicitTaskNotResumable,
  NoResumableTasks,
};
const char* to_word(TaskSelectionSource source);

enum class AnchorSource { Explicit, TaskLatestCheckpoint };
const char* to_word(AnchorSource source);  // "explicit", "task_latest_checkpoint"

struct TaskSelection {
  std::optional<tasks::TaskRecord> selected_task;
  TaskSelectionSource selection_source = TaskSelectionSource::NoResumableTasks;
  // True when the chosen task is paused; false for an active task and whenever no task was
  // selected.
  bool resume_required = false;
  std::vector<tasks::TaskRecord> task_candidates;
  // All paused tasks, which may exceed the listed ones; 0 when an explicit or active task was
  // selected.
  std::uint64_t total_candidates = 0;
  std::uint64_t returned_candidates = 0;
  bool candidates_truncated = false;
};

struct AnchorCheckpoint {
  checkpoints::CheckpointRecord checkpoint;
  AnchorSource anchor_source = AnchorSource::TaskLatestCheckpoint;
};

struct JournalDelta {
  std::vector<events::EventRecord> events;  // oldest first
  // Counts the events left out by the limit too, so it can exceed returned_events.
  std::uint64_t total_events_since_anchor = 0;
  std::uint64_t returned_events = 0;
  std::optional<std::int64_t> first_returned_seq;
  std::optional<std::int64_t> last_returned_seq;
  // When true, the oldest events since the anchor are the ones missing.
  bool truncated = false;
};

struct ResumeWorkspaceResponse {
  workspace::WorkspaceRecord workspace;
  TaskSelection selection;
  std::optional<AnchorCheckpoint> anchor;
  std::optional<JournalDelta> journal_delta;
  dev_state::DevState live_dev_state;
  std::optional<DevStateDrift> drift_analysis;
  std::optional<std::string> anchor_journal_health;
  std::string current_journal_health;
  // "degraded" if the current or the anchor's journal health is, otherwise "healthy".
  std::string evidence_health;
  std::vector<std::string> warnings;
};

inline constexpr std::uint64_t kDefaultDeltaLimit = 100;
inline constexpr std::uint64_t kMaxDeltaLimit = 200;
// Signed because it is bound directly as the SQL LIMIT.
inline constexpr std::int64_t kMaxPausedCandidates = 20;

// Field order kept; absent values are left out (never null).
util::OrderedJson to_json(const TaskSelection& selection);
util::OrderedJson to_json(const AnchorCheckpoint& anchor);
util::OrderedJson to_json(const JournalDelta& delta);
util::OrderedJson to_json(const ResumeWorkspaceResponse& response);

// A delta_limit of 0 is an error, and values above kMaxDeltaLimit are lowered to it. A
// checkpoint_id needs a selected task, whether given or found.
Result<ResumeWorkspaceResponse> resume_workspace(sqlite3* db, const std::string& workspace,
                                                 const std::optional<std::string>& task_id,
                                                 const std::optional<std::string>& checkpoint_id,
                                                 std::optional<std::uint64_t> delta_limit, const Roots& roots,
                                                 bool journal_degraded);

}  // namespace harness::resume
