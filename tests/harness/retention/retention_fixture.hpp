// A registered workspace in a real harness.db and helpers that insert memories, tasks, checkpoints
// and events with chosen timestamps and references, for the retention tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../harness_fixture.hpp"
#include "harness/sql_read.hpp"

// The record specs are written with designated initializers that name only what a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace retention_test {

using std::optional;
using std::string;
// Registers a workspace and fills it with rows by direct SQL, so that a test can pick ages, states
// and references freely. Timestamps are passed as decimal text in seconds, and this constant is
// one day in that unit. SetUp must run first, since the insert helpers store the workspace id it
// obtains. A test typically adds rows, plans or executes, and compares snapshots taken before and
// after.
inline constexpr std::int64_t kDay = 86400;

// Has to stay an aggregate for designated initializers, which must name members in the order
// declared here, so reordering them breaks callers.
struct MemorySpec {
  string id;
  string state = "candidate";
  string created_at = "0";
  string updated_at = "0";
  optional<string> archived_at;
  optional<string> task_id;
  optional<string> checkpoint_id;
  optional<std::int64_t> source_event_seq;
  optional<string> supersedes;
};

class RetentionFixture : public harness_test::HarnessFixture {
 protected:
  // A derived fixture that overrides this must call it before adding rows, because ws is empty
  // until then.
  void SetUp() override {
    HarnessFixture::SetUp();
    ws = register_dir(make_dir("proj")).workspace_id;
  }

  // A failed ASSERT returns from this function only, so the test goes on after being marked as
  // failed.
  void run(const string& sql_text, const auto&... args) const {
    auto done = harness::sql::run(db(), sql_text, args...);
    ASSERT_TRUE(done.has_value()) << done.error() << " in " << sql_text;
  }

  void add_memory(const MemorySpec& m) const {
    // ?1 serves as id, key and part of the content: "m_1" gets the content "content of m_1".
    // is_active is derived from the state, 1 for "active" and 0 otherwise, so the two cannot
    // disagree.
    run("INSERT INTO memories (memory_id, workspace_id, task_id, checkpoint_id, category, key, content, "
        "source_event_seq, lifecycle_state, supersedes_memory_id, is_active, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, ?3, ?4, 'general', ?1, 'content of ' || ?1, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        m.id, ws, m.task_id, m.checkpoint_id, m.source_event_seq, m.state, m.supersedes,
        static_cast<std::int64_t>(m.state == "active" ? 1 : 0), m.created_at, m.updated_at, m.archived_at);
  }

  void add_task(const string& id, const string& status, const string& created_at = "0",
                const optional<string>& finished_at = std::nullopt,
                const optional<string>& latest_checkpoint = std::nullopt) const {
    // ?5 fills both created_at and updated_at. finished_at is independent of the status, so a
    // finished task needs it passed.
    run("INSERT INTO tasks (task_id, workspace_id, title, objective, status, baseline_git_state_json, "
        "started_by_json, latest_checkpoint_id, created_at, updated_at, finished_at) "
        "VALUES (?1, ?2, 'title', 'objective', ?3, '{}', '{}', ?4, ?5, ?5, ?6)",
        id, ws, status, latest_checkpoint, created_at, finished_at);
  }

  void add_checkpoint(const string& id, const string& task, std::int64_t seq, const string& created_at,
                      std::int64_t journal_event_seq = 0) const {
    // Does not touch the task row; a test that wants this to be the latest checkpoint passes its
    // id to add_task.
    run("INSERT INTO checkpoints (checkpoint_id, workspace_id, task_id, checkpoint_seq, trigger_kind, "
        "dev_state_json, journal_event_seq, journal_health, observed_summary, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'manual', '{}', ?5, 'healthy', 'summary', ?6)",
        id, ws, task, seq, journal_event_seq, created_at);
  }

  // The record id of the new event ("seq:evt_...").
  string add_event(const string& timestamp, const optional<string>& task = std::nullopt) const {
    const string event_id = "evt_" + std::to_string(++events_made);
    run("INSERT INTO events (event_id, workspace_id, task_id, timestamp, kind, tool_name, status, summary) "
        "VALUES (?1, ?2, ?3, ?4, 'mutation', 'tool', 'succeeded', 'did a thing')",
        event_id, ws, task, timestamp);
    // Must directly follow the insert, as a later one on this connection would change the row id.
    return std::to_string(sqlite3_last_insert_rowid(db())) + ":" + event_id;
  }

  // Every row of the tables that an execution writes, as one text, to compare before and after.
  string snapshot() const {
    string out;
    // The ifnull around archived_at matters: a NULL would make the whole joined row NULL, and
    // group_concat would skip that memory.
    for (const char* query :
         {"SELECT group_concat(memory_id || '|' || lifecycle_state || '|' || is_active || '|' || "
          "ifnull(archived_at, '-') || '|' || updated_at, ';') FROM memories",
          "SELECT group_concat(tombstone_id || record_type || record_id, ';') FROM evidence_tombstones",
          "SELECT group_concat(execution_id || result_summary_json, ';') FROM retention_executions",
          "SELECT group_concat(execution_action_seq || mutation_kind, ';') FROM retention_execution_actions",
          "SELECT group_concat(event_seq || tool_name, ';') FROM events",
          "SELECT count(*) || '/' || ifnull(sum(executed), 0) FROM retention_actions",
          "SELECT count(*) FROM retention_runs"}) {
      // group_concat over an empty table gives NULL, which becomes a visible marker here.
      out += text_of(query).value_or("<null>");
      out += "\n";
    }
    return out;
  }

  std::string ws;
  // Mutable because add_event is const; numbering starts at evt_1 for each test.
  mutable int events_made = 0;
};

}  // namespace retention_test
