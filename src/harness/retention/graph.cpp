// Loading the record summaries and sweeping the references to a fixed point.
#include "harness/retention/graph.hpp"

#include "harness/sql_read.hpp"
#include "util/sqlite.hpp"

namespace harness::governance {
namespace {

// Runs one list query; `read` turns a row into an element, or fails with the reader's text. Prepare failures carry the
// list's text, everything later "DB_ERROR: {}".
template <class T, class Read>
Result<std::vector<T>> load_list(sqlite3* db, const std::string& workspace_id, const char* sql, const char* what,
                                 Read read) {
  // Each query must take the workspace id as its single parameter ?1.
  auto st = sqlite::prepare(db, sql);
  if (!st) return fail(std::string("DB_ERROR: Failed to query ") + what + ": " + st.error());
  if (auto b = st->bind(1, workspace_id); !b) return fail("DB_ERROR: " + b.error());
  std::vector<T> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: " + row.error());
    if (!*row) break;
    // A new reader for each row, so that reading starts again at the first column.
    sql::RowReader r{.st = *st, .utf8 = true};
    auto item = read(r);
    // One unreadable row fails the whole list. A shortened list could miss references and leave
    // records unprotected.
    if (!item) return fail("DB_ERROR: " + item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Returns true only when the value was not in the set before, which is how the sweeps notice
// progress.
template <class Set, class Value>
bool add(Set& set, const Value& value) {
  return set.insert(value).second;
}

}  // namespace

// Runs four separate queries. They describe one consistent state only while the caller holds a
// transaction around them. Each reader lambda must take its columns in the order of its SELECT
// list.
Result<WorkspaceRecordMetas> load_record_metas(sqlite3* db, const std::string& workspace_id) {
  WorkspaceRecordMetas metas;
  metas.memories = TRY(load_list<MemoryMeta>(
      db, workspace_id,
      "SELECT memory_id, lifecycle_state, created_at, updated_at, archived_at, task_id, checkpoint_id, "
      "source_event_seq, supersedes_memory_id FROM memories WHERE workspace_id = ?1 ORDER BY memory_seq ASC",
      "memories", [](sql::RowReader& r) -> Result<MemoryMeta> {
        MemoryMeta m;
        m.memory_id = TRY(r.text());
        m.lifecycle_state = TRY(r.text());
        m.created_at = TRY(r.text());
        m.updated_at = TRY(r.text());
        m.archived_at = TRY(r.optional_text());
        m.task_id = TRY(r.optional_text());
        m.checkpoint_id = TRY(r.optional_text());
        m.source_event_seq = TRY(r.optional_int64());
        m.supersedes_memory_id = TRY(r.optional_text());
        return m;
      }));
  metas.tasks = TRY(load_list<TaskMeta>(
      db, workspace_id,
      "SELECT task_id, status, created_at, finished_at, latest_checkpoint_id FROM tasks WHERE workspace_id = ?1 "
      "ORDER BY created_at ASC",
      "tasks", [](sql::RowReader& r) -> Result<TaskMeta> {
        TaskMeta t;
        t.task_id = TRY(r.text());
        t.status = TRY(r.text());
        t.created_at = TRY(r.text());
        t.finished_at = TRY(r.optional_text());
        t.latest_checkpoint_id = TRY(r.optional_text());
        return t;
      }));
  metas.checkpoints = TRY(load_list<CheckpointMeta>(
      db, workspace_id,
      "SELECT checkpoint_id, task_id, created_at, journal_event_seq FROM checkpoints WHERE workspace_id = ?1 "
      "ORDER BY checkpoint_seq ASC",
      "checkpoints", [](sql::RowReader& r) -> Result<CheckpointMeta> {
        CheckpointMeta c;
        c.checkpoint_id = TRY(r.text());
        c.task_id = TRY(r.text());
        c.created_at = TRY(r.text());
        c.journal_event_seq = TRY(r.int64());
        return c;
      }));
  metas.events = TRY(load_list<EventMeta>(
      db, workspace_id,
      "SELECT event_seq, event_id, task_id, timestamp FROM events WHERE workspace_id = ?1 ORDER BY event_seq ASC",
      "events", [](sql::RowReader& r) -> Result<EventMeta> {
        EventMeta e;
        e.event_seq = TRY(r.int64());
        e.event_id = TRY(r.text());
        e.task_id = TRY(r.optional_text());
        e.timestamp = TRY(r.text());
        return e;
      }));
  return metas;
}

// Works on the loaded rows alone, without the database. It marks the live records first and then
// follows their references. For example, an active memory M2 that supersedes M1 protects M1, then
// M1's task, then that task's latest checkpoint, then the checkpoint's journal event.
LiveReferenceProtectionGraph compute_protection_graph(const WorkspaceRecordMetas& metas) {
  LiveReferenceProtectionGraph g;
  for (const auto& m : metas.memories)
    if (m.lifecycle_state == "active") g.protected_memory_ids.insert(m.memory_id);
  for (const auto& t : metas.tasks) {
    // Tasks in other states are not starting points; they are protected only if a protected memory
    // or checkpoint refers to them.
    if (t.status != "in_progress" && t.status != "paused") continue;
    g.protected_task_ids.insert(t.task_id);
    if (t.latest_checkpoint_id) g.protected_checkpoint_ids.insert(*t.latest_checkpoint_id);
  }
  // Sets only grow, so the sweeps end, cycles included.
  bool grew = true;
  // One sweep may not be enough, since a reference can lead to a row already passed. With M1
  // listed before the active M2 that supersedes it, the first sweep skips M1 and then adds it, and
  // only the second follows M1's own references. A sweep that adds nothing ends the loop.
  while (grew) {
    grew = false;
    for (const auto& m : metas.memories) {
      if (!g.protected_memory_ids.contains(m.memory_id)) continue;
      // `|=` always calls add. A short-circuiting `||` would skip the insertion as soon as `grew`
      // is true.
      if (m.supersedes_memory_id) grew |= add(g.protected_memory_ids, *m.supersedes_memory_id);
      if (m.task_id) grew |= add(g.protected_task_ids, *m.task_id);
      if (m.checkpoint_id) grew |= add(g.protected_checkpoint_ids, *m.checkpoint_id);
      if (m.source_event_seq) grew |= add(g.protected_event_seqs, *m.source_event_seq);
    }
    for (const auto& t : metas.tasks) {
      // A task passes protection to its latest checkpoint only; its older ones need a reference of
      // their own.
      if (t.latest_checkpoint_id && g.protected_task_ids.contains(t.task_id))
        grew |= add(g.protected_checkpoint_ids, *t.latest_checkpoint_id);
    }
    for (const auto& c : metas.checkpoints) {
      if (!g.protected_checkpoint_ids.contains(c.checkpoint_id)) continue;
      // Protection also runs back from a checkpoint to its task, which on the next sweep can bring
      // in a newer checkpoint of that task.
      grew |= add(g.protected_task_ids, c.task_id);
      grew |= add(g.protected_event_seqs, c.journal_event_seq);
    }
    for (const auto& e : metas.events) {
      // Every event of a protected task is kept. The link is one-way: a protected event does not
      // protect its task.
      if (e.task_id && g.protected_task_ids.contains(*e.task_id)) grew |= add(g.protected_event_seqs, e.event_seq);
    }
  }
  return g;
}

Result<LiveReferenceProtectionGraph> compute_live_reference_protection_graph_in_tx(sqlite3* db,
                                                                                    const std::string& workspace_id) {
  auto metas = TRY(load_record_metas(db, workspace_id));
  return compute_protection_graph(metas);
}

}  // namespace harness::governance
