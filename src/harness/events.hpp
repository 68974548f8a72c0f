// The append-only event journal of the harness (table `events`): append, read, row decoding and
// the wording helpers of primitive actions' journal entries. Functions run on a connection (or an
// open transaction) that the caller holds; none takes a lock of its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness::events {

enum class EventKind { TaskLifecycle, Mutation, Execution, Verification, Read, Discovery };
enum class EventStatus { Succeeded, Failed, Denied, Cancelled, TimedOut };

const char* to_word(EventKind kind);      // "task_lifecycle", ...
const char* to_word(EventStatus status);  // "succeeded", ..., "timed_out"
// Exact, case-sensitive words; none for any other text.
std::optional<EventKind> event_kind_from_str(std::string_view word);
std::optional<EventStatus> event_status_from_str(std::string_view word);

inline constexpr const char* kRedactionReason = "Sensitive token or credential redacted from journal entry";

struct RedactionMetadata {
  bool applied = false;
  std::optional<std::string> reason;  // left out of the JSON when absent
};
util::OrderedJson to_json(const RedactionMetadata& redaction);  // {"applied":..,"reason":..}
// Stored-JSON reader: `applied` required, `reason` optional, unknown keys skipped, duplicates
// refused; the error is the reader's description with line and column.
Result<RedactionMetadata> redaction_from_json(std::string_view text);

// What a caller hands to the journal; the journal adds id, time and redaction record.
struct NewEvent {
  std::string workspace_id;
  std::optional<std::string> task_id;
  EventKind kind = EventKind::TaskLifecycle;
  std::string tool_name;
  std::optional<std::string> request_id;
  std::optional<std::string> operation_id;
  EventStatus status = EventStatus::Succeeded;
  std::vector<std::string> target_refs;
  std::optional<std::string> change_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> before_sha256;
  std::optional<std::string> after_sha256;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string summary;
  std::optional<std::string> client_note;
};

struct EventRecord {
  std::int64_t event_seq = 0;
  std::string event_id;
  std::string workspace_id;
  std::optional<std::string> task_id;
  std::string timestamp;  // whole Unix seconds, decimal
  EventKind kind = EventKind::TaskLifecycle;
  std::string tool_name;
  std::optional<std::string> request_id;
  std::optional<std::string> operation_id;
  EventStatus status = EventStatus::Succeeded;
  std::vector<std::string> target_refs;
  std::optional<std::string> change_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> before_sha256;
  std::optional<std::string> after_sha256;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string summary;           // masked
  std::string observed_summary;  // always a copy of summary
  std::optional<std::string> client_note;  // masked
  RedactionMetadata redaction;
};

// Sorted-key JSON as sent to the control plane: task_id, request_id, change_id, before_sha256,
// after_sha256 and exit_code are null when absent; operation_id, checkpoint_id and client_note
// are left out when absent.
util::Json to_json(const EventRecord& event);

// The column list that decode_event_row expects, in its order, for SELECTs of other modules.
inline constexpr const char* kEventColumns =
    "event_seq, event_id, workspace_id, task_id, timestamp, kind, tool_name, request_id, "
    "operation_id, status, target_refs_json, change_id, checkpoint_id, before_sha256, "
    "after_sha256, exit_code, duration_ms, summary, client_note, redaction_json";

inline constexpr std::int64_t kDefaultEventLimit = 30;
inline constexpr std::int64_t kMaxEventLimit = 100;

// Masks summary and note, inserts, answers the stored record ("DB_ERROR: Failed to append
// journal event: {}" on failure, leaving no row). Reads the clock once.
Result<EventRecord> append_event(sqlite3* db, NewEvent event, const util::Clock& clock = util::default_clock());

// Filters in this order; limit 30 by default, capped at 100 (0 or less: no rows). Newest first,
// except after an `after_seq` cursor (oldest first); `before_seq` wins over `after_seq`.
Result<std::vector<EventRecord>> get_events(sqlite3* db, const std::optional<std::string>& task_id,
                                            const std::optional<std::string>& workspace_id,
                                            std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> before_seq,
                                            std::optional<std::int64_t> after_seq,
                                            std::optional<EventKind> kind);

Result<std::optional<EventRecord>> get_last_event_for_task(sqlite3* db, const std::string& task_id);

// The events of a task recorded after an anchor checkpoint: those past its journal sequence that
// the checkpoint itself did not record. `count` is every such event; `newest_first` holds at most
// `limit` of them, newest first.
struct EventsSinceAnchor {
  std::int64_t count = 0;
  std::vector<EventRecord> newest_first;
};
// The two callers word a failed bind and a row that does not decode differently.
struct AnchorDeltaTexts {
  std::string_view bind_failed;    // "DB_ERROR: Failed to ... : " prefix of a bind failure
  std::string_view decode_failed;  // prefix of a decoding error; empty passes it as is
};
Result<EventsSinceAnchor> events_since_anchor(sqlite3* db, const std::string& task_id, std::int64_t anchor_event_seq,
                                              const std::string& anchor_checkpoint_id, std::int64_t limit,
                                              const AnchorDeltaTexts& texts);

// One row with the columns of kEventColumns, in that order (starting at column `first`).
Result<EventRecord> decode_event_row(const sqlite::Statement& row, int first = 0);

// Wording of primitive actions' journal entries; these cannot fail.
std::string format_discovery_summary(std::string_view verb, std::string_view path,
                                     const std::optional<std::string>& detail);
std::string format_command_summary(std::string_view program, std::size_t arg_count,
                                   std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
                                   const std::optional<std::string>& cwd);
std::string format_command_blocked_summary(std::string_view program, std::size_t arg_count,
                                           std::string_view error, const std::optional<std::string>& cwd);
// The one code a blocked command's entry may show, never the error text itself.
std::string safe_reason_code(std::string_view error);
// The path relative to the root ("." for the root itself), or the path unchanged when outside.
std::string to_workspace_relative(std::string_view path, std::string_view root);

}  // namespace harness::events
