// Checkpoint creation, row reading and the two checkpoint queries.
#include "harness/checkpoints.hpp"

#include <algorithm>
#include <array>

#include "harness/dev_state_stored.hpp"
#include "harness/redaction.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/enum_words.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace harness::checkpoints {

namespace {

// to_word indexes this array with the enum's numeric value, so the order must match TriggerKind.
// The words are also stored in the trigger_kind column, so changing one makes existing rows that
// use it unreadable.
constexpr std::array<std::string_view, 4> kTriggerWords = {"task_start", "manual", "task_finish", "task_abandon"};
constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::uint64_t kMaxPageSize = 100;

// The columns come back in the order of kCheckpointColumns, and decode_checkpoint_row reads them
// by position, 0 to 11. A change to one needs the same change in the other.
std::string select_checkpoints(std::string_view rest) {
  return std::string("SELECT ") + kCheckpointColumns + "\n" + std::string(rest);
}

// The task's workspace id through the join. No row is an unknown task; a database that cannot
// answer is reported as such rather than as a missing task.
Result<std::string> task_workspace(sqlite3* db, const std::string& task_id) {
  const std::string not_found = "TASK_NOT_FOUND: Task '" + task_id + "' not found";
  const std::string db_error = "DB_ERROR: Failed to look up the workspace of task '" + task_id + "': ";
  auto st = sqlite::prepare(db,
                            "SELECT w.workspace_id\n"
                            "FROM tasks t\n"
                            "JOIN workspaces w ON t.workspace_id = w.workspace_id\n"
                            "WHERE t.task_id = ?1");
  if (!st) return fail(db_error + st.error());
  if (auto bound = st->bind(1, task_id); !bound) return fail(db_error + bound.error());
  auto row = st->step();
  if (!row) return fail(db_error + row.error());
  // The inner join also yields no row when the task exists but its workspace row does not, so that
  // case is reported as an unknown task too.
  if (!*row) return fail(not_found);
  auto id = sql::text(*st, 0);
  if (!id) return fail(not_found);
  return id;
}

// The workspace itself is discarded; only success or the error matters. Both queries call this
// first, so an unknown task is an error rather than an empty answer.
Result<void> check_task_workspace(sqlite3* db, const std::string& task_id, const Roots& roots) {
  const auto workspace_id = TRY(task_workspace(db, task_id));
  TRY(workspace::get_workspace_read_only(db, workspace_id, roots));
  return ok();
}

}  // namespace

// data() gives a usable C string because every view in the table covers a whole string literal.
const char* to_word(TriggerKind kind) { return kTriggerWords[static_cast<std::size_t>(kind)].data(); }

// The reverse of to_word. An unknown word gives no value, which decode_checkpoint_row turns into
// CHECKPOINT_CORRUPT.
std::optional<TriggerKind> trigger_kind_from_str(std::string_view word) {
  return util::enum_from_word<TriggerKind>(kTriggerWords, word);
}

util::Json to_json(const CheckpointRecord& c) {
  util::Json j = util::Json::object();
  j["checkpoint_id"] = c.checkpoint_id;
  j["workspace_id"] = c.workspace_id;
  j["task_id"] = c.task_id;
  j["checkpoint_seq"] = c.checkpoint_seq;
  j["trigger_kind"] = to_word(c.trigger_kind);
  j["snapshot_schema_version"] = c.snapshot_schema_version;
  j["dev_state"] = util::Json(dev_state::to_json(c.dev_state));
  j["journal_event_seq"] = c.journal_event_seq;
  j["journal_health"] = c.journal_health;
  j["observed_summary"] = c.observed_summary;
  // The key is left out when there is no note, rather than written as null.
  if (c.client_note) j["client_note"] = *c.client_note;
  j["created_at"] = c.created_at;
  return j;
}

util::Json to_json(const CheckpointListResponse& page) {
  util::Json list = util::Json::array();
  for (const auto& c : page.checkpoints) list.push_back(to_json(c));
  util::Json j = util::Json::object();
  j["checkpoints"] = std::move(list);
  j["total_count"] = page.total_count;
  j["has_more"] = page.has_more;
  // Left out on the last page, so a client can follow cursors until none comes back.
  if (page.next_cursor) j["next_cursor"] = *page.next_cursor;
  return j;
}

// Builds for example "Checkpoint #3 (manual) at 1a2b3c4 [2 dirty]". Only the first 7 characters of
// the head are shown, or "no-head" without one, and the file count is used only for a dirty
// worktree.
std::string format_checkpoint_summary(TriggerKind trigger, std::int64_t number, const std::optional<std::string>& head,
                                      const dev_state::GitWorktreeStatus& status, std::uint64_t changed_file_count) {
  const std::string head_text = head ? std::string(util::first_chars(*head, 7)) : "no-head";
  std::string worktree;
  switch (status.state) {
    case dev_state::GitWorktreeStatus::State::Clean: worktree = "clean"; break;
    case dev_state::GitWorktreeStatus::State::Dirty: worktree = std::to_string(changed_file_count) + " dirty"; break;
    case dev_state::GitWorktreeStatus::State::Unknown: worktree = "unknown"; break;
  }
  return "Checkpoint #" + std::to_string(number) + " (" + to_word(trigger) + ") at " + head_text + " [" + worktree + "]";
}

// Starts no transaction itself: the caller must hold one around the call. The next number is read
// first and inserted later, so without it two writers could pick the same number for one task.
Result<CheckpointRecord> create_checkpoint_in_tx(sqlite3* db, const std::string& workspace_id,
                                                 const std::string& task_id, const dev_state::DevState& state,
                                                 TriggerKind trigger, std::int64_t journal_event_seq,
                                                 std::string_view journal_health,
                                                 const std::optional<std::string>& note, const util::Clock& clock) {
  // Numbers run per task. COALESCE turns the NULL maximum of a task without checkpoints into 0, so
  // its first checkpoint gets 1.
  auto seq = sql::scalar_int64(db, "SELECT COALESCE(MAX(checkpoint_seq), 0) + 1 FROM checkpoints WHERE task_id = ?1",
                               task_id);
  if (!seq) return fail("DB_ERROR: Failed to calculate next checkpoint_seq: " + seq.error());

  CheckpointRecord c;
  c.checkpoint_id = util::ids::prefixed("chk_");
  c.workspace_id = workspace_id;
  c.task_id = task_id;
  c.checkpoint_seq = *seq;
  c.trigger_kind = trigger;
  c.snapshot_schema_version = kSnapshotSchemaVersion;
  c.created_at = util::unix_seconds_text(clock);
  // Built here and stored as text, so the summary keeps describing the state at creation and is
  // not recomputed on reading.
  c.observed_summary = format_checkpoint_summary(trigger, c.checkpoint_seq, state.git.head, state.git.status,
                                                 state.git.changed_file_count);
  // The masked text, not the caller's note, goes both into the row and into the returned record.
  if (note) c.client_note = events::mask_free_text(*note, kNoteMaxBytes).text;
  const std::string state_json = dev_state::to_compact_json(state);
  // Only these two words reach the column, the same two that decode_checkpoint_row accepts. Any
  // input other than "degraded" is stored as "healthy".
  c.journal_health = journal_health == "degraded" ? "degraded" : "healthy";
  c.journal_event_seq = journal_event_seq;

  // The arguments are bound by position, so their order must follow the column list. A new column
  // needs a name, a placeholder and an argument at the same place.
  auto inserted = sql::run(db,
                           "INSERT INTO checkpoints (checkpoint_id, workspace_id, task_id, checkpoint_seq, "
                           "trigger_kind, snapshot_schema_version, dev_state_json, journal_event_seq, "
                           "journal_health, observed_summary, client_note, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                           c.checkpoint_id, c.workspace_id, c.task_id, c.checkpoint_seq, to_word(trigger),
                           c.snapshot_schema_version, state_json, c.journal_event_seq, c.journal_health,
                           c.observed_summary, c.client_note, c.created_at);
  if (!inserted) return fail("DB_ERROR: Failed to insert checkpoint record: " + inserted.error());
  c.dev_state = state;
  return c;
}

// The statement must stand on a row, that is, its last step() returned true. Fields are read in
// column order and the first failure ends the call, so a record is complete or not returned at
// all.
Result<CheckpointRecord> decode_checkpoint_row(const sqlite::Statement& row) {
  auto db_error = [](const char* name, const std::string& cause) {
    return fail(sql::column_read_error(name, cause));
  };
  CheckpointRecord c;
  auto id = sql::text(row, 0);
  if (!id) return db_error("checkpoint_id", id.error());
  // Read before the checks on content, because their messages name the checkpoint by this id.
  c.checkpoint_id = *id;
  auto workspace = sql::text(row, 1);
  if (!workspace) return db_error("workspace_id", workspace.error());
  c.workspace_id = *workspace;
  auto task = sql::text(row, 2);
  if (!task) return db_error("task_id", task.error());
  c.task_id = *task;
  auto seq = sql::int64(row, 3);
  if (!seq) return db_error("checkpoint_seq", seq.error());
  c.checkpoint_seq = *seq;
  auto trigger_word = sql::text(row, 4);
  if (!trigger_word) return db_error("trigger_kind", trigger_word.error());
  auto trigger = trigger_kind_from_str(*trigger_word);
  if (!trigger) {
    return fail("CHECKPOINT_CORRUPT: Invalid trigger_kind '" + *trigger_word + "' in checkpoint '" + c.checkpoint_id +
                "'");
  }
  c.trigger_kind = *trigger;
  auto version = sql::int64(row, 5);
  if (!version) return db_error("snapshot_schema_version", version.error());
  // Checked before the snapshot JSON is parsed, so a row written with another schema version is
  // reported as unsupported rather than as corrupt. Raising kSnapshotSchemaVersion makes all rows
  // with the old number unreadable here.
  if (*version != kSnapshotSchemaVersion) {
    return fail("UNSUPPORTED_SNAPSHOT_SCHEMA_VERSION: Checkpoint '" + c.checkpoint_id + "' has snapshot schema version " +
                std::to_string(*version) + ", expected " + std::to_string(kSnapshotSchemaVersion));
  }
  c.snapshot_schema_version = *version;
  auto state_text = sql::text(row, 6);
  if (!state_text) return db_error("dev_state_json", state_text.error());
  auto state = dev_state::dev_state_from_json(*state_text);
  // Separate from the column error above: the text was read, but it does not form a DevState.
  if (!state) {
    return fail("CHECKPOINT_SNAPSHOT_CORRUPT: Failed to deserialize DevState snapshot in checkpoint '" +
                c.checkpoint_id + "': " + state.error());
  }
  c.dev_state = std::move(*state);
  auto journal_seq = sql::int64(row, 7);
  if (!journal_seq) return db_error("journal_event_seq", journal_seq.error());
  c.journal_event_seq = *journal_seq;
  auto health = sql::text(row, 8);
  if (!health) return db_error("journal_health", health.error());
  if (*health != "healthy" && *health != "degraded") {
    return fail("CHECKPOINT_CORRUPT: Invalid journal_health '" + *health + "' in checkpoint '" + c.checkpoint_id + "'");
  }
  c.journal_health = *health;
  auto summary = sql::text(row, 9);
  if (!summary) return db_error("observed_summary", summary.error());
  c.observed_summary = *summary;
  // Two levels: the outer result says whether the column could be read, the inner optional whether
  // there is a note. A missing note is therefore not an error.
  auto note = sql::optional_text(row, 10);
  if (!note) return db_error("client_note", note.error());
  c.client_note = *note;
  auto created = sql::text(row, 11);
  if (!created) return db_error("created_at", created.error());
  c.created_at = *created;
  return c;
}

// Three outcomes: an error, an empty optional when the task has no such checkpoint, or the record.
// Since the query matches both ids, a checkpoint of another task counts as not found.
Result<std::optional<CheckpointRecord>> get_checkpoint(sqlite3* db, const std::string& task_id,
                                                       const std::string& checkpoint_id, const Roots& roots) {
  TRY(check_task_workspace(db, task_id, roots));
  auto st = sqlite::prepare(db, select_checkpoints("FROM checkpoints\nWHERE task_id = ?1 AND checkpoint_id = ?2"));
  if (!st) return fail("DB_ERROR: Failed to prepare get_checkpoint query: " + st.error());
  if (auto bound = sql::bind_all(*st, task_id, checkpoint_id); !bound) {
    return fail("DB_ERROR: Failed to query checkpoint: " + bound.error());
  }
  auto row = st->step();
  if (!row) return fail("DB_ERROR: Failed to step checkpoint row: " + row.error());
  if (!*row) return std::optional<CheckpointRecord>();
  return std::optional<CheckpointRecord>(TRY(decode_checkpoint_row(*st)));
}

// Returns one page, in ascending checkpoint_seq whichever way it was fetched. Without a cursor it
// is the newest page; before_seq moves to older checkpoints and after_seq to newer ones, both
// excluding the cursor itself.
Result<CheckpointListResponse> list_checkpoints(sqlite3* db, const std::string& task_id,
                                                std::optional<std::uint64_t> limit,
                                                std::optional<std::int64_t> before_seq,
                                                std::optional<std::int64_t> after_seq, const Roots& roots) {
  // Refused before the database is touched, since the two cursors need opposite sort orders.
  if (before_seq && after_seq) {
    return fail("INVALID_ARGUMENT: Cannot specify both 'before_seq' and 'after_seq' simultaneously");
  }
  TRY(check_task_workspace(db, task_id, roots));
  // No limit gives 20, and a limit of 250 is cut to 100. The cap also keeps the addition and the
  // signed cast below from overflowing.
  const std::uint64_t page_size = limit ? std::min(*limit, kMaxPageSize) : kDefaultPageSize;
  // One row more than the page holds shows whether anything follows, without a second query.
  const auto fetch = static_cast<std::int64_t>(page_size + 1);

  CheckpointListResponse out;
  // Counts all checkpoints of the task, whatever the cursor, so it can exceed what is left to page
  // through.
  auto total = sql::scalar_int64(db, "SELECT COUNT(*) FROM checkpoints WHERE task_id = ?1", task_id);
  if (!total) return fail("DB_ERROR: Failed to count checkpoints: " + total.error());
  out.total_count = *total > 0 ? static_cast<std::uint64_t>(*total) : 0;

  std::string clauses;
  if (before_seq) {
    // Descending order makes LIMIT keep the rows nearest below the cursor; ascending order would
    // return the task's oldest ones instead.
    clauses = " AND checkpoint_seq < ?2 ORDER BY checkpoint_seq DESC LIMIT ?3";
  } else if (after_seq) {
    clauses = " AND checkpoint_seq > ?2 ORDER BY checkpoint_seq ASC LIMIT ?3";
  } else {
    // Without a cursor ?2 is the limit, while in the other two forms it is the cursor and ?3 the
    // limit. The bind calls below must choose by the same conditions.
    clauses = " ORDER BY checkpoint_seq DESC LIMIT ?2";
  }
  auto st = sqlite::prepare(db, select_checkpoints("FROM checkpoints WHERE task_id = ?1" + clauses));
  if (!st) return fail("DB_ERROR: Failed to prepare checkpoints query: " + st.error());
  auto bound = before_seq  ? sql::bind_all(*st, task_id, *before_seq, fetch)
               : after_seq ? sql::bind_all(*st, task_id, *after_seq, fetch)
                           : sql::bind_all(*st, task_id, fetch);
  if (!bound) return fail("DB_ERROR: Failed to execute checkpoints query: " + bound.error());

  while (true) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: Failed to fetch checkpoint row: " + row.error());
    if (!*row) break;
    // One row that cannot be decoded fails the whole page instead of being skipped.
    out.checkpoints.push_back(TRY(decode_checkpoint_row(*st)));
  }
  // The extra row was fetched last, so it is the one farthest from the cursor. It has to go before
  // the reversal, which would move it to the front.
  if (out.checkpoints.size() > page_size) {
    out.has_more = true;
    out.checkpoints.pop_back();
  }
  const bool descending = !after_seq;
  // With checkpoints 1 to 9, before_seq 8 and limit 3, the query gives 7, 6, 5, 4. Dropping 4 and
  // reversing leaves 5, 6, 7.
  if (descending) std::reverse(out.checkpoints.begin(), out.checkpoints.end());
  // With a limit of 0 the single fetched row is dropped again, so has_more can be true while the
  // page is empty and has no end to take a cursor from.
  if (out.has_more && !out.checkpoints.empty()) {
    // The cursor is the end of the page facing the next one, to be passed back in the same
    // direction. In the example above it is 5, for before_seq. With after_seq 2 and limit 3 the
    // page is 3, 4, 5 and the cursor is also 5, for after_seq.
    out.next_cursor = descending ? out.checkpoints.front().checkpoint_seq : out.checkpoints.back().checkpoint_seq;
  }
  return out;
}

}  // namespace harness::checkpoints
