// Fingerprints of the exact stored state of one memory, task, checkpoint or journal event: the
// expected state a retention plan records and an execution checks before it changes anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "util/result.hpp"

namespace harness::governance {

struct MemoryStateRow {
  std::string memory_id;
  std::string workspace_id;
  std::optional<std::string> task_id;
  std::optional<std::string> checkpoint_id;
  std::string category;
  std::string key;
  std::string content;
  std::string tags_json;
  std::optional<std::int64_t> source_event_seq;
  double confidence = 1.0;
  std::string provenance_json;
  std::string lifecycle_state;
  std::optional<std::string> supersedes_memory_id;
  bool is_active = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> archive_reason;
};

struct TaskStateRow {
  std::string task_id;
  std::string workspace_id;
  std::string title;
  std::string objective;
  std::string status;
  std::string baseline_git_state_json;
  std::string started_by_json;
  std::optional<std::string> latest_checkpoint_id;
  std::optional<std::string> client_outcome;
  std::optional<std::string> client_summary;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
};

struct CheckpointStateRow {
  std::string checkpoint_id;
  std::string workspace_id;
  std::string task_id;
  std::int64_t checkpoint_seq = 0;
  std::string trigger_kind;
  std::int64_t snapshot_schema_version = 0;
  std::string dev_state_json;
  std::int64_t journal_event_seq = 0;
  std::string journal_health;
  std::string observed_summary;
  std::optional<std::string> client_note;
  std::string created_at;
};

struct EventStateRow {
  std::int64_t event_seq = 0;
  std::string event_id;
  std::string workspace_id;
  std::optional<std::string> task_id;
  std::string timestamp;
  std::string kind;
  std::string tool_name;
  std::optional<std::string> request_id;
  std::string status;
  std::string target_refs_json;
  std::optional<std::string> change_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> before_sha256;
  std::optional<std::string> after_sha256;
  std::optional<std::int64_t> exit_code;
  std::int64_t duration_ms = 0;
  std::string summary;
  std::optional<std::string> client_note;
  std::string redaction_json;
};

// The hashed state object of each type, as compact JSON (exposed for the golden-byte tests).
std::string memory_state_json(const MemoryStateRow& row);
std::string task_state_json(const TaskStateRow& row);
std::string checkpoint_state_json(const CheckpointStateRow& row);
std::string event_state_json(const EventStateRow& row);

std::string compute_memory_state_sha256(const MemoryStateRow& row);
std::string compute_task_state_sha256(const TaskStateRow& row);
std::string compute_checkpoint_state_sha256(const CheckpointStateRow& row);
std::string compute_event_state_sha256(const EventStateRow& row);

// The sequence number of an event's record id ("42:evt_x", "42", "+42:x"): the part before the
// first colon as a signed 64-bit decimal. Errors are the parse texts ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type", ...).
Result<std::int64_t> parse_event_seq(std::string_view record_id);

// The prepared state queries of one connection, reused across the records of a plan or an
// execution. Dropped before the connection.
struct StateHasher {
  explicit StateHasher(sqlite3* db);
  ~StateHasher();
  StateHasher(const StateHasher&) = delete;
  StateHasher& operator=(const StateHasher&) = delete;

  Result<std::string> hash(const std::string& workspace_id, const std::string& record_type,
                           const std::string& record_id);

 private:
  struct Queries;
  sqlite3* db_;
  std::unique_ptr<Queries> queries_;
};

// The hash of one record's current state in the workspace; reads inside the caller's transaction.
Result<std::string> compute_record_expected_state_sha256(sqlite3* db, const std::string& workspace_id,
                                                         const std::string& record_type, const std::string& record_id);

}  // namespace harness::governance
