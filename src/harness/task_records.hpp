// Harness tasks, read side: the task record with its stored JSON values, row reading, the task
// queries and the task state report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "harness/dev_state.hpp"
#include "harness/events.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness::tasks {

using Roots = std::vector<std::string>;

enum class TaskStatus { InProgress, Paused, Completed, Abandoned };
const char* to_word(TaskStatus status);  // "in_progress", "paused", "completed", "abandoned"
std::optional<TaskStatus> task_status_from_str(std::string_view word);  // exact words only

using dev_state::BaselineGitState;

// Who started a task, stored unchanged.
struct TaskProvenance {
  std::optional<std::string> authenticated_account;
  std::optional<std::string> client_label;
  bool operator==(const TaskProvenance&) const = default;
};

struct TaskRecord {
  std::string task_id;
  std::string workspace_id;
  std::string title;
  std::string objective;
  TaskStatus status = TaskStatus::InProgress;
  BaselineGitState baseline_git_state;
  TaskProvenance started_by;
  std::optional<std::string> latest_checkpoint_id;
  std::optional<std::string> client_outcome;
  std::optional<std::string> client_summary;
  std::string created_at;  // whole Unix seconds, decimal
  std::string updated_at;
  std::optional<std::string> finished_at;
};

struct TaskStateResponse {
  TaskRecord task;
  std::uint64_t active_duration_secs = 0;
  std::uint64_t event_count = 0;
  std::optional<events::EventRecord> last_event;
  std::string journal_health;  // "healthy" or "degraded"
  std::vector<std::string> warnings;
};

inline constexpr const char* kJournalWriteFailedWarning =
    "JOURNAL_WRITE_FAILED: One or more previous events could not be recorded";

// Compact stored form of the provenance (field order, absent as null).
util::OrderedJson to_json(const TaskProvenance& provenance);
// Stored-JSON reader: both fields optional, unknown keys skipped, duplicates refused.
Result<TaskProvenance> provenance_from_json(std::string_view text);

// JSON values (sorted keys), absent optionals as null.
util::Json to_json(const TaskRecord& task);
util::Json to_json(const TaskStateResponse& state);

// The task column list in reading order, for SELECTs of other modules.
inline constexpr const char* kTaskColumns =
    "task_id, workspace_id, title, objective, status, baseline_git_state_json, started_by_json, "
    "latest_checkpoint_id, client_outcome, client_summary, created_at, updated_at, finished_at";

// One row of kTaskColumns (from column 0).
Result<TaskRecord> decode_task_row(const sqlite::Statement& row);

Result<TaskRecord> get_task(sqlite3* db, const std::string& task_id);
Result<std::optional<TaskRecord>> get_active_task_for_workspace(sqlite3* db, const std::string& workspace_id);
// The workspace (id or root) is checked read-only first; its tasks newest first.
Result<std::vector<TaskRecord>> list_tasks_for_workspace(sqlite3* db, const std::string& workspace,
                                                         const Roots& roots);
Result<TaskStateResponse> get_task_state(sqlite3* db, const std::string& task_id, const Roots& roots,
                                         bool journal_degraded, std::vector<std::string> warnings,
                                         const util::Clock& clock = util::default_clock());

// An event-kind filter word: exact words only, none otherwise.
std::optional<events::EventKind> event_kind_filter(const std::optional<std::string>& word);

}  // namespace harness::tasks
