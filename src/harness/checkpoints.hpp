// Checkpoints of a task: the workspace's development state and the journal position at one moment,
// created inside the caller's transaction, read back one at a time or page by page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "harness/dev_state.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness::checkpoints {

using Roots = std::vector<std::string>;

enum class TriggerKind { TaskStart, Manual, TaskFinish, TaskAbandon };
const char* to_word(TriggerKind kind);  // "task_start", "manual", "task_finish", "task_abandon"
std::optional<TriggerKind> trigger_kind_from_str(std::string_view word);  // exact words only

struct CheckpointRecord {
  std::string checkpoint_id;
  std::string workspace_id;
  std::string task_id;
  std::int64_t checkpoint_seq = 0;
  TriggerKind trigger_kind = TriggerKind::Manual;
  std::int64_t snapshot_schema_version = 1;
  dev_state::DevState dev_state;
  std::int64_t journal_event_seq = 0;
  std::string journal_health;  // "healthy" or "degraded"
  std::string observed_summary;
  std::optional<std::string> client_note;
  std::string created_at;  // whole Unix seconds, decimal
};

struct CheckpointListResponse {
  std::vector<CheckpointRecord> checkpoints;  // ascending checkpoint_seq
  std::uint64_t total_count = 0;
  bool has_more = false;
  std::optional<std::int64_t> next_cursor;
};

inline constexpr std::int64_t kSnapshotSchemaVersion = 1;
inline constexpr std::size_t kNoteMaxBytes = 2000;

// JSON values (sorted keys); an absent client_note / next_cursor is left out.
util::Json to_json(const CheckpointRecord& checkpoint);
util::Json to_json(const CheckpointListResponse& page);

// "Checkpoint #{n} ({trigger}) at {head7|no-head} [{clean|N dirty|unknown}]"
std::string format_checkpoint_summary(TriggerKind trigger, std::int64_t number, const std::optional<std::string>& head,
                                      const dev_state::GitWorktreeStatus& status, std::uint64_t changed_file_count);

// Writes one row inside the caller's open transaction; checks neither task nor workspace.
Result<CheckpointRecord> create_checkpoint_in_tx(sqlite3* db, const std::string& workspace_id,
                                                 const std::string& task_id, const dev_state::DevState& state,
                                                 TriggerKind trigger, std::int64_t journal_event_seq,
                                                 std::string_view journal_health,
                                                 const std::optional<std::string>& note,
                                                 const util::Clock& clock = util::default_clock());

// The checkpoint column list in reading order.
inline constexpr const char* kCheckpointColumns =
    "checkpoint_id, workspace_id, task_id, checkpoint_seq, trigger_kind,\n"
    "snapshot_schema_version, dev_state_json, journal_event_seq, journal_health,\n"
    "observed_summary, client_note, created_at";

Result<CheckpointRecord> decode_checkpoint_row(const sqlite::Statement& row);

// None when the task has no checkpoint with that id.
Result<std::optional<CheckpointRecord>> get_checkpoint(sqlite3* db, const std::string& task_id,
                                                       const std::string& checkpoint_id, const Roots& roots);

Result<CheckpointListResponse> list_checkpoints(sqlite3* db, const std::string& task_id,
                                                std::optional<std::uint64_t> limit,
                                                std::optional<std::int64_t> before_seq,
                                                std::optional<std::int64_t> after_seq, const Roots& roots);

}  // namespace harness::checkpoints
