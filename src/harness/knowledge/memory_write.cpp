// Remembering, promoting and forgetting memories, and the bounds and evidence checks before them.
#include "harness/knowledge/memory_write.hpp"

#include <algorithm>

#include "harness/events.hpp"
#include "harness/redaction.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace harness::memory {

// Takes a memory from proposal through promotion to archiving, recording each step in the event
// journal. Input is first trimmed, masked or clamped by the bound functions, and the evidence it
// cites is checked against the workspace. Each of the three operations resolves the workspace,
// opens a transaction, changes the memories table, appends one event and commits, so row and event
// are stored together. A new memory starts as an inactive candidate, only promotion makes it
// active, and that may supersede an active memory with the same category and key.
std::string redact_memory_content(std::string_view text) { return events::mask_secrets(text).text; }

// Trimming comes before the cut, so leading spaces do not use up the character limit. A key of
// blanks alone gives none, which remember_memory reports as an invalid argument.
std::optional<std::string> bound_key(std::string_view key) {
  const std::string trimmed = util::trim(key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(util::first_chars(trimmed, kKeyMaxChars));
}

std::optional<std::string> bound_content(std::string_view content) {
  const std::string trimmed = util::trim(content);
  if (trimmed.empty()) return std::nullopt;
  // Masked before it is cut, so a cut can never leave half a secret behind.
  const std::string masked = redact_memory_content(trimmed);
  // The limit applies to the masked text, so the stored length depends on what the masking put in
  // place of a secret.
  return std::string(util::first_chars(masked, kContentMaxChars));
}

std::vector<std::string> bound_tags(const std::optional<std::vector<std::string>>& tags) {
  std::vector<std::string> out;
  if (!tags) return out;
  // The limit counts entries as given, before blanks are dropped. With a limit of 2, the tags "",
  // "a", "b" would give only "a", since the blank takes a place and "b" is never looked at.
  const std::size_t taken = std::min(tags->size(), kMaxTags);
  for (std::size_t i = 0; i < taken; ++i) {
    const std::string trimmed = util::trim((*tags)[i]);
    if (!trimmed.empty()) out.emplace_back(util::first_chars(trimmed, kTagMaxChars));
  }
  return out;
}

// Out-of-range values are clamped rather than refused: 1.7 becomes 1.0 and -0.2 becomes 0.0. No
// value at all means full confidence.
double bound_confidence(std::optional<double> confidence) {
  if (!confidence) return 1.0;
  if (*confidence < 0.0) return 0.0;
  if (*confidence > 1.0) return 1.0;
  return *confidence;
}

// Unlike a key or content, a reason of blanks alone is kept as an empty string, so "given but
// blank" stays distinct from "not given".
std::optional<std::string> bound_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  return std::string(util::first_chars(util::trim(*reason), kReasonMaxChars));
}

namespace {

// One row of two optional texts; none when the row is missing or cannot be read.
struct Owner {
  std::string workspace_id;
  std::optional<std::string> task_id;
};

template <class Key>
std::optional<Owner> read_owner(sqlite3* db, std::string_view query, const Key& key, bool has_task) {
  auto st = sqlite::prepare(db, query);
  // A failed prepare, bind or step looks the same to the caller as a missing row, so
  // resolve_memory_evidence reports each of them with its NOT_FOUND code.
  if (!st || !st->bind(1, key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto workspace = sql::text(*st, 0);
  if (!workspace) return std::nullopt;
  Owner owner{std::move(*workspace), std::nullopt};
  // Set only for queries that select a second column; the tasks query selects just the workspace.
  // A null task is a valid answer and leaves task_id empty, while an unreadable one drops the
  // whole owner.
  if (has_task) {
    auto task = sql::optional_text(*st, 1);
    if (!task) return std::nullopt;
    owner.task_id = std::move(*task);
  }
  return owner;
}

// Names a memory by its subject, for example "convention:naming". Successive memories for one key
// therefore share the same reference in the journal.
std::string category_ref(const MemoryRecord& m) { return std::string(as_str(m.category)) + ":" + m.key; }

// Builds the event without storing it. The record must already carry its final workspace, task and
// checkpoint, because they are copied from it; callers then add what is specific to their
// operation before appending.
events::NewEvent memory_event(const MemoryRecord& m, std::string tool_name, std::string summary) {
  events::NewEvent e;
  e.workspace_id = m.workspace_id;
  e.task_id = m.task_id;
  e.kind = events::EventKind::Mutation;
  e.tool_name = std::move(tool_name);
  e.status = events::EventStatus::Succeeded;
  e.target_refs = {category_ref(m)};
  e.checkpoint_id = m.checkpoint_id;
  e.duration_ms = 0;
  e.summary = std::move(summary);
  return e;
}

// The memory select list with `where`; the first row decoded, or none.
template <class... Args>
Result<std::optional<MemoryRecord>> fetch_memory(sqlite3* db, std::string_view where, const Args&... args) {
  // The condition is joined into the SQL text, so it must be fixed text with numbered
  // placeholders; values go in through args. Selecting kMemoryColumns is what lets
  // decode_memory_row read the result.
  auto st = sqlite::prepare(db, std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + std::string(where));
  if (!st) return fail("DB_ERROR: Failed to prepare memory fetch: " + st.error());
  if (auto bound = sql::bind_all(*st, args...); !bound) return fail("DB_ERROR: Failed to query memory: " + bound.error());
  auto row = st->step();
  if (!row) return fail("DB_ERROR: Failed to step memory: " + row.error());
  // No row is a success with an empty value, so callers choose their own not-found error. Database
  // and decoding failures come back as errors instead.
  if (!*row) return std::optional<MemoryRecord>();
  return std::optional<MemoryRecord>(TRY(decode_memory_row(*st)));
}

}  // namespace

// Checks task, checkpoint and event in that order, while e carries the task agreed so far. Each
// source either supplies that task or must match it. With no task named, a checkpoint of task T1
// sets e to T1, and an event of task T2 is then refused. The result is the agreed task, or none if
// no source supplied one.
Result<std::optional<std::string>> resolve_memory_evidence(sqlite3* db, const std::string& workspace_id,
                                                           const std::optional<std::string>& task_id,
                                                           const std::optional<std::string>& checkpoint_id,
                                                           std::optional<std::int64_t> source_event_seq) {
  const std::string& w = workspace_id;
  std::optional<std::string> e;
  if (task_id) {
    auto owner = read_owner(db, "SELECT workspace_id FROM tasks WHERE task_id = ?1", *task_id, false);
    if (!owner) return fail("TASK_NOT_FOUND: Task '" + *task_id + "' not found in workspace '" + w + "'");
    // The lookup goes by id alone, so a task that exists in another workspace gets its own error
    // rather than "not found".
    if (owner->workspace_id != w)
      return fail("TASK_WORKSPACE_MISMATCH: Task '" + *task_id + "' does not belong to workspace '" + w + "'");
    e = *task_id;
  }
  if (checkpoint_id) {
    auto owner =
        read_owner(db, "SELECT workspace_id, task_id FROM checkpoints WHERE checkpoint_id = ?1", *checkpoint_id, true);
    if (!owner)
      return fail("CHECKPOINT_NOT_FOUND: Checkpoint '" + *checkpoint_id + "' not found in workspace '" + w + "'");
    if (owner->workspace_id != w)
      return fail("CHECKPOINT_WORKSPACE_MISMATCH: Checkpoint '" + *checkpoint_id +
                  "' does not belong to workspace '" + w + "'");
    const std::string checkpoint_task = owner->task_id.value_or("");
    // A checkpoint can supply the task the caller left out; the event check below is then held to
    // it.
    if (!e) {
      e = checkpoint_task;
    } else if (*e != checkpoint_task) {
      return fail("CHECKPOINT_TASK_MISMATCH: Checkpoint '" + *checkpoint_id + "' belongs to task '" + checkpoint_task +
                  "', but task '" + *e + "' was specified");
    }
  }
  if (source_event_seq) {
    const std::int64_t s = *source_event_seq;
    // Zero and negative numbers are refused before the lookup, so they give an argument error
    // instead of a missing event.
    if (s <= 0) return fail("INVALID_ARGUMENT: 'source_event_seq' must be a positive integer");
    auto owner = read_owner(db, "SELECT workspace_id, task_id FROM events WHERE event_seq = ?1", s, true);
    const std::string seq = std::to_string(s);
    if (!owner)
      return fail("SOURCE_EVENT_NOT_FOUND: Journal event with sequence '" + seq + "' does not exist in workspace '" +
                  w + "'");
    if (owner->workspace_id != w)
      return fail("SOURCE_EVENT_WORKSPACE_MISMATCH: Journal event '" + seq + "' belongs to workspace '" +
                  owner->workspace_id + "', not '" + w + "'");
    if (owner->task_id) {
      if (!e) {
        e = owner->task_id;
      } else if (*e != *owner->task_id) {
        return fail("SOURCE_EVENT_TASK_MISMATCH: Journal event '" + seq + "' belongs to " + *owner->task_id +
                    ", but task '" + *e + "' was specified");
      }
    } else if (e) {
      // An event without a task is accepted only while no task has been settled. Once the caller
      // or the checkpoint supplied one, such an event cannot support it.
      return fail("SOURCE_EVENT_TASK_MISMATCH: Journal event '" + seq +
                  "' belongs to no task (workspace-level), but task '" + *e + "' was specified");
    }
  }
  return e;
}

Result<MemoryRecord> remember_memory(sqlite3* db, const RememberRequest& request, const Roots& roots,
                                     const util::Clock& clock) {
  const auto workspace = TRY(workspace::get_workspace(db, request.workspace, roots));
  MemoryRecord m;
  // The resolved id is used from here on, not the reference the caller passed in.
  m.workspace_id = workspace.workspace_id;
  auto key = bound_key(request.key);
  if (!key) return fail("INVALID_ARGUMENT: 'key' cannot be empty");
  m.key = std::move(*key);
  auto content = bound_content(request.content);
  if (!content) return fail("INVALID_ARGUMENT: 'content' cannot be empty");
  m.content = std::move(*content);
  m.tags = bound_tags(request.tags);
  // Serialized from the bounded tags, so the column and the returned record hold the same list.
  const std::string tags_json = tags_to_json(m.tags);
  m.provenance = request.provenance;
  const std::string provenance_json = provenance_to_json(m.provenance);
  m.confidence = bound_confidence(request.confidence);
  // Read once, so created_at and updated_at of a new memory are equal.
  const std::string now = util::unix_seconds_text(clock);
  m.category = request.category;
  m.checkpoint_id = request.checkpoint_id;
  m.source_event_seq = request.source_event_seq;

  // The checks run before the transaction begins, so bad evidence is refused with nothing written.
  const auto task = TRY(resolve_memory_evidence(db, m.workspace_id, request.task_id, request.checkpoint_id,
                                                request.source_event_seq));
  // A task found through the checkpoint or the event is stored even if the request named none, and
  // the journal event inherits it from the record.
  m.task_id = task ? task : request.task_id;

  auto tx = sqlite::begin(db, "DEFERRED");
  if (!tx) return fail("DB_TX_ERROR: Failed to begin transaction: " + tx.error());
  m.memory_id = util::ids::prefixed("mem_");
  // The state columns are literals in the SQL: whatever the request holds, a new memory is an
  // inactive candidate that supersedes nothing.
  auto inserted = sql::run(db,
                           "INSERT INTO memories (memory_id, workspace_id, task_id, checkpoint_id, category, key, "
                           "content, tags_json, source_event_seq, confidence, provenance_json, created_at, "
                           "updated_at, lifecycle_state, supersedes_memory_id, is_active, archived_at, "
                           "archive_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                           "'candidate', NULL, 0, NULL, NULL)",
                           m.memory_id, m.workspace_id, m.task_id, m.checkpoint_id, as_str(m.category), m.key,
                           m.content, tags_json, m.source_event_seq, m.confidence, provenance_json, now, now);
  if (!inserted) return fail("DB_ERROR: Failed to insert candidate memory: " + inserted.error());
  // Must be read before the event is appended, because a later insert on this connection would
  // replace the last row id.
  m.memory_seq = sqlite3_last_insert_rowid(db);
  // The row is not read back, so these fields repeat by hand what the INSERT stored; a change to
  // its literals must be made here too.
  m.lifecycle_state = MemoryLifecycleState::Candidate;
  m.is_active = false;
  m.created_at = now;
  m.updated_at = now;

  auto event = memory_event(m, "remember_memory",
                            "Proposed candidate memory [" + std::string(as_str(m.category)) + "]: '" + m.key + "'");
  if (auto appended = events::append_event(db, std::move(event), clock); !appended)
    return fail("DB_ERROR: Failed to append memory event: " + appended.error());
  // Until this succeeds neither the memory nor its event is permanent, which is why the record is
  // returned only afterwards.
  if (auto committed = tx->commit(); !committed)
    return fail("DB_COMMIT_ERROR: Failed to commit remember_memory: " + committed.error());
  return m;
}

Result<MemoryRecord> promote_memory(sqlite3* db, const std::string& workspace_ref, const std::string& memory_id,
                                    const Roots& roots, const util::Clock& clock) {
  const auto workspace = TRY(workspace::get_workspace(db, workspace_ref, roots));
  const std::string& w = workspace.workspace_id;
  const std::string now = util::unix_seconds_text(clock);

  auto tx = sqlite::begin(db, "DEFERRED");
  if (!tx) return fail("DB_TX_ERROR: Failed to begin transaction: " + tx.error());
  // The read is inside the transaction, so the state check and the updates below belong to one
  // unit of work. Including the workspace in the condition makes another workspace's memory look
  // missing.
  const auto found = TRY(fetch_memory(db, "workspace_id = ?1 AND memory_id = ?2", w, memory_id));
  if (!found) return fail("MEMORY_NOT_FOUND: Memory '" + memory_id + "' not found in workspace '" + w + "'");
  const MemoryRecord& candidate = *found;
  // Promotion is a one-way step: active, superseded and archived memories are all refused, so
  // promoting the same memory twice fails the second time.
  if (candidate.lifecycle_state != MemoryLifecycleState::Candidate)
    return fail("INVALID_LIFECYCLE_STATE: Memory '" + memory_id + "' is in state '" +
                as_str(candidate.lifecycle_state) + "', only 'candidate' memories can be promoted");

  // A failed read of the active memory counts as none: the unique index on active keys still guards.
  std::optional<std::string> superseded;
  if (auto st = sqlite::prepare(db,
                                "SELECT memory_id FROM memories WHERE workspace_id = ?1 AND category = ?2 AND "
                                "key = ?3 AND lifecycle_state = 'active'");
      st && sql::bind_all(*st, w, as_str(candidate.category), candidate.key)) {
    if (auto row = st->step(); row && *row) {
      // The id is copied out because the statement ends with this block, before the updates run.
      if (auto id = sql::text(*st, 0)) superseded = std::move(*id);
    }
  }

  const std::string promote_failed = "DB_ERROR: Failed to promote candidate memory '" + memory_id + "': ";
  // With nothing to replace, supersedes_memory_id is not touched and keeps the NULL it was
  // inserted with.
  if (!superseded) {
    auto done = sql::run(db, "UPDATE memories SET lifecycle_state = 'active', is_active = 1, updated_at = ?1 "
                             "WHERE memory_id = ?2", now, memory_id);
    if (!done) return fail(promote_failed + done.error());
  } else {
    // The old memory has to step down first, since the unique index allows one active memory per
    // key. If mem_a is active and mem_b is promoted for the same key, mem_a becomes superseded,
    // then mem_b becomes active and points back to mem_a.
    auto old = sql::run(db, "UPDATE memories SET lifecycle_state = 'superseded', is_active = 0, updated_at = ?1 "
                            "WHERE memory_id = ?2", now, *superseded);
    if (!old) return fail("DB_ERROR: Failed to supersede existing memory '" + *superseded + "': " + old.error());
    auto done = sql::run(db, "UPDATE memories SET lifecycle_state = 'active', is_active = 1, "
                             "supersedes_memory_id = ?1, updated_at = ?2 WHERE memory_id = ?3",
                         *superseded, now, memory_id);
    if (!done) return fail(promote_failed + done.error());
  }

  // Read again because the record fetched earlier still shows the candidate state; the caller and
  // the event need the row as updated.
  auto promoted = TRY(fetch_memory(db, "workspace_id = ?1 AND memory_id = ?2", w, memory_id));
  if (!promoted) return fail("MEMORY_NOT_FOUND: Memory '" + memory_id + "' missing");
  MemoryRecord m = std::move(*promoted);

  std::string summary = "Promoted memory [" + std::string(as_str(m.category)) + "]: '" + m.key + "' to active";
  if (superseded) summary += " (supersedes '" + *superseded + "')";
  auto event = memory_event(m, "promote_memory", std::move(summary));
  // Adds the id to the category and key reference, which alone would not tell this memory from the
  // one it replaced.
  event.target_refs.push_back(m.memory_id);
  if (auto appended = events::append_event(db, std::move(event), clock); !appended)
    return fail("DB_ERROR: Failed to append promote_memory event: " + appended.error());
  if (auto committed = tx->commit(); !committed)
    return fail("DB_COMMIT_ERROR: Failed to commit promote_memory: " + committed.error());
  return m;
}

Result<MemoryRecord> forget_memory(sqlite3* db, const std::string& workspace_ref, const std::string& memory_id,
                                   const std::optional<std::string>& reason, const Roots& roots,
                                   const util::Clock& clock) {
  const auto workspace = TRY(workspace::get_workspace(db, workspace_ref, roots));
  const std::string& w = workspace.workspace_id;
  const std::string now = util::unix_seconds_text(clock);
  // Bounded once, so the archive_reason column and the event's note carry the same text.
  const std::optional<std::string> stored_reason = bound_reason(reason);

  auto tx = sqlite::begin(db, "DEFERRED");
  if (!tx) return fail("DB_TX_ERROR: Failed to begin transaction: " + tx.error());
  // The condition does the state check, so no read is needed beforehand. Archiving an active
  // memory does not bring back the one it superseded; the key is then left without an active
  // memory.
  auto changed = sql::run(db,
                          "UPDATE memories SET lifecycle_state = 'archived', is_active = 0, archived_at = ?1, "
                          "archive_reason = ?2, updated_at = ?3 WHERE memory_id = ?4 AND workspace_id = ?5 AND "
                          "lifecycle_state IN ('active', 'candidate')",
                          now, stored_reason, now, memory_id, w);
  if (!changed) return fail("DB_ERROR: Failed to deactivate memory: " + changed.error());
  // No changed row covers several cases with one error: an unknown id, another workspace, or a
  // memory already superseded or archived. Forgetting the same memory twice therefore fails the
  // second time.
  if (*changed == 0)
    return fail("MEMORY_NOT_FOUND: Active or candidate memory '" + memory_id + "' not found in workspace '" + w + "'");

  // The id alone is enough here, because the update has just matched it within this workspace.
  auto archived = TRY(fetch_memory(db, "memory_id = ?1", memory_id));
  if (!archived) return fail("MEMORY_NOT_FOUND: Memory '" + memory_id + "' missing");
  MemoryRecord m = std::move(*archived);

  auto event = memory_event(m, "forget_memory",
                            "Archived memory [" + std::string(as_str(m.category)) + "]: '" + m.key + "'");
  event.client_note = stored_reason;
  if (auto appended = events::append_event(db, std::move(event), clock); !appended)
    return fail("DB_ERROR: Failed to append forget_memory event: " + appended.error());
  // Any earlier return skips this commit, so an archived row is not committed without its event.
  if (auto committed = tx->commit(); !committed)
    return fail("DB_COMMIT_ERROR: Failed to commit forget_memory transaction: " + committed.error());
  return m;
}

}  // namespace harness::memory
