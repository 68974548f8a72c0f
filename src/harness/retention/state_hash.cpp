// The four state objects, their tagged hashes and the per-record lookup.
#include "harness/retention/state_hash.hpp"

#include <array>

#include "harness/retention/compact_writer.hpp"
#include "harness/retention/decimal.hpp"
#include "harness/sql_read.hpp"
#include "util/sqlite.hpp"

namespace harness::governance {

// Turns one stored record into a hash that changes when any of its selected columns changes.
// StateHasher::hash picks the query by record type, binds the workspace and record id, and steps
// to the row; hash_row then copies the columns into a row struct, a *_state_json function writes
// them in a fixed order, and a per-type tag is hashed with that text. The SELECT lists, the read
// order in hash_row and the row structs must be changed together. Prepared statements are kept per
// type in the hasher and reset around each use.
std::string memory_state_json(const MemoryStateRow& r) {
  CompactObject o;
  // The hash covers these bytes, so the order and spelling of the keys are part of the result:
  // swapping two calls would change the hash of each memory even though its data is the same.
  o.text("memory_id", r.memory_id)
      .text("workspace_id", r.workspace_id)
      .optional_text("task_id", r.task_id)
      .optional_text("checkpoint_id", r.checkpoint_id)
      .text("category", r.category)
      .text("key", r.key)
      .text("content", r.content)
      .text("tags_json", r.tags_json)
      .optional_integer("source_event_seq", r.source_event_seq)
      .real("confidence", r.confidence)
      .text("provenance_json", r.provenance_json)
      .text("lifecycle_state", r.lifecycle_state)
      .optional_text("supersedes_memory_id", r.supersedes_memory_id)
      .boolean("is_active", r.is_active)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at)
      .optional_text("archived_at", r.archived_at)
      .optional_text("archive_reason", r.archive_reason);
  return std::move(o).finish();
}

// The columns that hold JSON go in as the text that was stored, without being parsed. A
// baseline_git_state_json rewritten with other spacing therefore counts as a changed task.
std::string task_state_json(const TaskStateRow& r) {
  CompactObject o;
  o.text("task_id", r.task_id)
      .text("workspace_id", r.workspace_id)
      .text("title", r.title)
      .text("objective", r.objective)
      .text("status", r.status)
      .text("baseline_git_state_json", r.baseline_git_state_json)
      .text("started_by_json", r.started_by_json)
      .optional_text("latest_checkpoint_id", r.latest_checkpoint_id)
      .optional_text("client_outcome", r.client_outcome)
      .optional_text("client_summary", r.client_summary)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at)
      .optional_text("finished_at", r.finished_at);
  return std::move(o).finish();
}

// Only client_note may be absent here; the two sequence numbers and the schema version are
// required integers.
std::string checkpoint_state_json(const CheckpointStateRow& r) {
  CompactObject o;
  o.text("checkpoint_id", r.checkpoint_id)
      .text("workspace_id", r.workspace_id)
      .text("task_id", r.task_id)
      .integer("checkpoint_seq", r.checkpoint_seq)
      .text("trigger_kind", r.trigger_kind)
      .integer("snapshot_schema_version", r.snapshot_schema_version)
      .text("dev_state_json", r.dev_state_json)
      .integer("journal_event_seq", r.journal_event_seq)
      .text("journal_health", r.journal_health)
      .text("observed_summary", r.observed_summary)
      .optional_text("client_note", r.client_note)
      .text("created_at", r.created_at);
  return std::move(o).finish();
}

// Both event_seq and event_id are hashed, although the lookup uses the sequence number alone. A
// row with the same number but another event_id therefore gives a different hash.
std::string event_state_json(const EventStateRow& r) {
  CompactObject o;
  o.integer("event_seq", r.event_seq)
      .text("event_id", r.event_id)
      .text("workspace_id", r.workspace_id)
      .optional_text("task_id", r.task_id)
      .text("timestamp", r.timestamp)
      .text("kind", r.kind)
      .text("tool_name", r.tool_name)
      .optional_text("request_id", r.request_id)
      .text("status", r.status)
      .text("target_refs_json", r.target_refs_json)
      .optional_text("change_id", r.change_id)
      .optional_text("checkpoint_id", r.checkpoint_id)
      .optional_text("before_sha256", r.before_sha256)
      .optional_text("after_sha256", r.after_sha256)
      .optional_integer("exit_code", r.exit_code)
      .integer("duration_ms", r.duration_ms)
      .text("summary", r.summary)
      .optional_text("client_note", r.client_note)
      .text("redaction_json", r.redaction_json);
  return std::move(o).finish();
}

// The tag names the record type and a format version, which keeps hashes of different types apart
// even for equal JSON. Changing a tag or the JSON layout makes hashes recorded earlier stop
// matching.
std::string compute_memory_state_sha256(const MemoryStateRow& row) {
  return tagged_sha256("vorlanthe_state_memory_v1", memory_state_json(row));
}
std::string compute_task_state_sha256(const TaskStateRow& row) {
  return tagged_sha256("vorlanthe_state_task_v1", task_state_json(row));
}
std::string compute_checkpoint_state_sha256(const CheckpointStateRow& row) {
  return tagged_sha256("vorlanthe_state_checkpoint_v1", checkpoint_state_json(row));
}
std::string compute_event_state_sha256(const EventStateRow& row) {
  return tagged_sha256("vorlanthe_state_event_v1", event_state_json(row));
}

Result<std::int64_t> parse_event_seq(std::string_view record_id) {
  const auto colon = record_id.find(':');
  // For "42:evt_x" the colon is at 2, so "42" is parsed; a plain "42" is parsed whole. ":x" leaves
  // an empty string, which is a parse error, and whatever follows the colon is ignored.
  return parse_i64(colon == std::string_view::npos ? record_id : record_id.substr(0, colon));
}

namespace {

// The values double as indexes into kTypes and the statement cache, and hash() casts an index back
// to a Type. The order here must therefore match the entries of kTypes.
enum Type : std::size_t { kMemory, kTask, kCheckpoint, kEvent };

struct TypeInfo {
  // The word is matched exactly against the caller's record type and also appears in the database
  // error texts.
  const char* word;
  const char* label;  // in the not-found text
  const char* sql;
};

// hash_row reads by position, so each column list must keep the order of its reads there. Two text
// columns swapped in the SQL alone would raise no error and only give a wrong hash. Each query
// takes the workspace as ?1 and the record as ?2, so a record of another workspace is simply not
// found.
constexpr std::array<TypeInfo, 4> kTypes{{
    {"memory", "Memory",
     "SELECT memory_id, workspace_id, task_id, checkpoint_id, category, key, content, tags_json, source_event_seq, "
     "confidence, provenance_json, lifecycle_state, supersedes_memory_id, is_active, created_at, updated_at, "
     "archived_at, archive_reason FROM memories WHERE workspace_id = ?1 AND memory_id = ?2"},
    {"task", "Task",
     "SELECT task_id, workspace_id, title, objective, status, baseline_git_state_json, started_by_json, "
     "latest_checkpoint_id, client_outcome, client_summary, created_at, updated_at, finished_at FROM tasks "
     "WHERE workspace_id = ?1 AND task_id = ?2"},
    {"checkpoint", "Checkpoint",
     "SELECT checkpoint_id, workspace_id, task_id, checkpoint_seq, trigger_kind, snapshot_schema_version, "
     "dev_state_json, journal_event_seq, journal_health, observed_summary, client_note, created_at FROM checkpoints "
     "WHERE workspace_id = ?1 AND checkpoint_id = ?2"},
    {"event", "Event",
     "SELECT event_seq, event_id, workspace_id, task_id, timestamp, kind, tool_name, request_id, status, "
     "target_refs_json, change_id, checkpoint_id, before_sha256, after_sha256, exit_code, duration_ms, summary, "
     "client_note, redaction_json FROM events WHERE workspace_id = ?1 AND event_seq = ?2"},
}};

// One state row read whole, or the database layer's text of its first column that does not read.
Result<std::string> hash_row(Type type, const sqlite::Statement& st) {
  // Invalid UTF-8 is refused before it can reach the JSON. The coded flag stays off, so faults
  // arrive as bare text and hash() adds the "DB_ERROR: " prefix once.
  sql::RowReader r{.st = st, .utf8 = true};
  switch (type) {
    case kMemory: {
      MemoryStateRow m;
      m.memory_id = TRY(r.text());
      m.workspace_id = TRY(r.text());
      m.task_id = TRY(r.optional_text());
      m.checkpoint_id = TRY(r.optional_text());
      m.category = TRY(r.text());
      m.key = TRY(r.text());
      m.content = TRY(r.text());
      m.tags_json = TRY(r.text());
      // TRY leaves at the first column that cannot be read, so a partly filled struct is never
      // hashed.
      m.source_event_seq = TRY(r.optional_int64());
      // An SQL integer is accepted too: a stored 1 and a stored 1.0 both become the double 1.0 and
      // hash alike.
      m.confidence = TRY(r.real());
      m.provenance_json = TRY(r.text());
      m.lifecycle_state = TRY(r.text());
      m.supersedes_memory_id = TRY(r.optional_text());
      // Only 1 counts as active; 0 and 2 both become false and give the same hash. An integer
      // outside the 32-bit range is a read error instead.
      m.is_active = TRY(r.int64_in(INT32_MIN, INT32_MAX)) == 1;
      m.created_at = TRY(r.text());
      m.updated_at = TRY(r.text());
      m.archived_at = TRY(r.optional_text());
      m.archive_reason = TRY(r.optional_text());
      return compute_memory_state_sha256(m);
    }
    case kTask: {
      TaskStateRow t;
      t.task_id = TRY(r.text());
      t.workspace_id = TRY(r.text());
      t.title = TRY(r.text());
      t.objective = TRY(r.text());
      t.status = TRY(r.text());
      t.baseline_git_state_json = TRY(r.text());
      t.started_by_json = TRY(r.text());
      t.latest_checkpoint_id = TRY(r.optional_text());
      t.client_outcome = TRY(r.optional_text());
      t.client_summary = TRY(r.optional_text());
      t.created_at = TRY(r.text());
      t.updated_at = TRY(r.text());
      t.finished_at = TRY(r.optional_text());
      return compute_task_state_sha256(t);
    }
    case kCheckpoint: {
      CheckpointStateRow c;
      c.checkpoint_id = TRY(r.text());
      c.workspace_id = TRY(r.text());
      c.task_id = TRY(r.text());
      c.checkpoint_seq = TRY(r.int64());
      c.trigger_kind = TRY(r.text());
      c.snapshot_schema_version = TRY(r.int64());
      c.dev_state_json = TRY(r.text());
      c.journal_event_seq = TRY(r.int64());
      c.journal_health = TRY(r.text());
      c.observed_summary = TRY(r.text());
      c.client_note = TRY(r.optional_text());
      c.created_at = TRY(r.text());
      return compute_checkpoint_state_sha256(c);
    }
    case kEvent: {
      EventStateRow e;
      e.event_seq = TRY(r.int64());
      e.event_id = TRY(r.text());
      e.workspace_id = TRY(r.text());
      e.task_id = TRY(r.optional_text());
      e.timestamp = TRY(r.text());
      e.kind = TRY(r.text());
      e.tool_name = TRY(r.text());
      e.request_id = TRY(r.optional_text());
      e.status = TRY(r.text());
      e.target_refs_json = TRY(r.text());
      e.change_id = TRY(r.optional_text());
      e.checkpoint_id = TRY(r.optional_text());
      e.before_sha256 = TRY(r.optional_text());
      e.after_sha256 = TRY(r.optional_text());
      // NULL stays distinct from 0: an event without an exit code is read as nullopt, one that
      // exited with 0 as a present 0.
      e.exit_code = TRY(r.optional_int64());
      e.duration_ms = TRY(r.int64());
      e.summary = TRY(r.text());
      e.client_note = TRY(r.optional_text());
      e.redaction_json = TRY(r.text());
      return compute_event_state_sha256(e);
    }
  }
  // Each of the four cases returns, and hash() admits no other type, so this only gives the
  // function a value on its last path.
  return std::string();
}

}  // namespace

// Defined here so that the header needs no SQLite wrapper type. A slot is empty until the first
// record of its type is hashed, so unused types cost no prepare.
struct StateHasher::Queries {
  std::array<std::optional<sqlite::Statement>, 4> statements;
};

StateHasher::StateHasher(sqlite3* db) : db_(db), queries_(std::make_unique<Queries>()) {}
// Must stay in this source file: unique_ptr can delete Queries only where the struct is complete.
StateHasher::~StateHasher() = default;

// Failures carry a code at the start of their text: unsupported type, bad id, missing record or
// database error. The statement is left reset on each path that has stepped it, so the next call
// can bind it again.
Result<std::string> StateHasher::hash(const std::string& workspace_id, const std::string& record_type,
                                      const std::string& record_id) {
  // The table size serves as "no match", being one past the last valid index.
  std::size_t index = kTypes.size();
  for (std::size_t i = 0; i < kTypes.size(); ++i)
    if (record_type == kTypes[i].word) index = i;
  if (index == kTypes.size())
    return fail("UNSUPPORTED_RECORD_TYPE: Record type '" + record_type + "' is not supported for state hashing");
  const auto type = static_cast<Type>(index);
  const TypeInfo& info = kTypes[index];

  std::int64_t seq = 0;
  // Events are looked up by number, the other types by their text id. A malformed event id is
  // refused here, before a query is prepared or run.
  if (type == kEvent) {
    auto parsed = parse_event_seq(record_id);
    if (!parsed) return fail("INVALID_RECORD_ID: " + parsed.error());
    seq = *parsed;
  }

  auto& slot = queries_->statements[index];
  // A failed prepare leaves the slot empty, so a later call tries again.
  if (!slot) {
    auto prepared = sqlite::prepare(db_, info.sql);
    if (!prepared) return fail(std::string("DB_ERROR: Failed to prepare ") + info.word + " state query: " + prepared.error());
    slot = std::move(*prepared);
  }
  // SQLite refuses new bindings on a statement that has been stepped and not reset, hence the
  // reset before the binds.
  sqlite::Statement& st = *slot;
  (void)st.reset();
  const std::string query_failed = std::string("DB_ERROR: Failed to query ") + info.word + " state: ";
  if (auto b = st.bind(1, workspace_id); !b) return fail(query_failed + b.error());
  // The sequence number is bound as an integer, not as the record's text, which may still carry
  // the ":evt_x" part.
  auto bound = type == kEvent ? st.bind(2, seq) : st.bind(2, record_id);
  if (!bound) return fail(query_failed + bound.error());

  auto row = st.step();
  if (!row) {
    (void)st.reset();
    return fail("DB_ERROR: " + row.error());
  }
  // The step worked but gave no row, which is a missing record and not a database error.
  if (!*row) {
    (void)st.reset();
    return fail(std::string("RECORD_NOT_FOUND: ") + info.label + " '" + record_id + "' not found in workspace '" +
                workspace_id + "'");
  }
  // The columns belong to the current row, so they must be read and hashed before the reset. The
  // result is a string of its own and outlives it.
  auto hash = hash_row(type, st);
  (void)st.reset();
  if (!hash) return fail("DB_ERROR: " + hash.error());
  return hash;
}

// Prepares a query for this one record and drops it on return; for many records, one StateHasher
// saves the repeated prepares.
Result<std::string> compute_record_expected_state_sha256(sqlite3* db, const std::string& workspace_id,
                                                         const std::string& record_type, const std::string& record_id) {
  StateHasher hasher(db);
  return hasher.hash(workspace_id, record_type, record_id);
}

}  // namespace harness::governance
