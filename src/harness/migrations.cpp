// The harness.db migration ladder: one table of version steps, each run in its own transaction.
#include "harness/migrations.hpp"

#include <array>
#include <string>

#include "util/clock.hpp"
#include "util/hash.hpp"

namespace harness::migrations {

namespace {

// ---- Statement texts, one constant per batch ---------------------------------------------------

constexpr std::string_view kConnectionSetup = R"(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS schema_meta (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
)";

// IF NOT EXISTS leaves a table that is already there untouched, even if its columns differ from
// this text. Changing a CREATE statement therefore reaches new databases only; a table that
// already exists needs a later step that alters it. UNIQUE on canonical_root means no two
// workspaces can share a root path.
constexpr std::string_view kV1Workspaces = R"(
CREATE TABLE IF NOT EXISTS workspaces (
  workspace_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  canonical_root TEXT NOT NULL UNIQUE,
  repo_kind TEXT NOT NULL,
  repo_remote TEXT,
  default_branch TEXT,
  stack_tags_json TEXT NOT NULL,
  instruction_refs_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_workspaces_canonical_root ON workspaces(canonical_root);
)";

// Here tasks comes before events, which refers to it. The partial unique index
// idx_tasks_active_workspace covers only rows with status 'in_progress', so a workspace has at
// most one running task but any number of paused or finished ones: resuming a paused task fails
// while another is in progress. An event may have a NULL task_id, which the foreign key does not
// check. AUTOINCREMENT keeps event_seq from reusing the number of a deleted event. The column
// latest_checkpoint_id is plain text with no foreign key, so the database does not check what it
// names.
constexpr std::string_view kV4TasksAndEvents = R"(
CREATE TABLE IF NOT EXISTS tasks (
  task_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  title TEXT NOT NULL,
  objective TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('in_progress', 'paused', 'completed', 'abandoned')),
  baseline_git_state_json TEXT NOT NULL,
  started_by_json TEXT NOT NULL,
  latest_checkpoint_id TEXT,
  client_outcome TEXT,
  client_summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_tasks_workspace_id ON tasks(workspace_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_active_workspace ON tasks(workspace_id) WHERE status = 'in_progress';
CREATE TABLE IF NOT EXISTS events (
  event_seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  workspace_id TEXT NOT NULL,
  task_id TEXT,
  timestamp TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('task_lifecycle', 'mutation', 'execution', 'verification', 'read', 'discovery')),
  tool_name TEXT NOT NULL,
  request_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('succeeded', 'failed', 'denied', 'cancelled', 'timed_out')),
  target_refs_json TEXT NOT NULL DEFAULT '[]',
  change_id TEXT,
  before_sha256 TEXT,
  after_sha256 TEXT,
  exit_code INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  summary TEXT NOT NULL,
  client_note TEXT,
  redaction_json TEXT NOT NULL DEFAULT '{"applied":false}',
  FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  FOREIGN KEY(task_id) REFERENCES tasks(task_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_events_workspace_seq ON events(workspace_id, event_seq);
CREATE INDEX IF NOT EXISTS idx_events_task_seq ON events(task_id, event_seq);
CREATE INDEX IF NOT EXISTS idx_events_request_id ON events(request_id);
)";

// UNIQUE(task_id, checkpoint_seq) numbers checkpoints per task, so two tasks may both have a
// checkpoint 1. The closing ALTER TABLE has no IF NOT EXISTS form and fails if events already has
// the column. The batch can thus succeed only once, and relies on apply_version to undo it
// completely when a later part fails. The added events.checkpoint_id is NULL on existing events
// and carries no foreign key.
constexpr std::string_view kV5Checkpoints = R"(
CREATE TABLE IF NOT EXISTS checkpoints (
  checkpoint_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE RESTRICT,
  checkpoint_seq INTEGER NOT NULL,
  trigger_kind TEXT NOT NULL CHECK (
    trigger_kind IN ('task_start', 'manual', 'task_finish', 'task_abandon')
  ),
  snapshot_schema_version INTEGER NOT NULL DEFAULT 1,
  dev_state_json TEXT NOT NULL,
  journal_event_seq INTEGER NOT NULL,
  journal_health TEXT NOT NULL CHECK (
    journal_health IN ('healthy', 'degraded')
  ),
  observed_summary TEXT NOT NULL,
  client_note TEXT,
  created_at TEXT NOT NULL,
  UNIQUE(task_id, checkpoint_seq)
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_task ON checkpoints(task_id, checkpoint_seq);
CREATE INDEX IF NOT EXISTS idx_checkpoints_workspace ON checkpoints(workspace_id, created_at);
ALTER TABLE events ADD COLUMN checkpoint_id TEXT;
)";

// The partial unique index applies to rows with is_active = 1 only. For one workspace, category
// and key there may be several inactive memories but one active one, so a replacement can become
// active only after the old row has been deactivated. Version 7 rebuilds this table and ties the
// same rule to lifecycle_state instead.
constexpr std::string_view kV6Memories = R"(
CREATE TABLE IF NOT EXISTS memories (
  memory_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  task_id TEXT REFERENCES tasks(task_id) ON DELETE RESTRICT,
  checkpoint_id TEXT REFERENCES checkpoints(checkpoint_id) ON DELETE RESTRICT,
  category TEXT NOT NULL CHECK (
    category IN ('architecture', 'convention', 'environment', 'decision', 'gotcha', 'task_lesson', 'general')
  ),
  key TEXT NOT NULL,
  content TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  source_event_seq INTEGER,
  confidence REAL NOT NULL DEFAULT 1.0 CHECK (confidence >= 0.0 AND confidence <= 1.0),
  provenance_json TEXT NOT NULL DEFAULT '{}',
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  archive_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_memories_workspace_category ON memories(workspace_id, category);
CREATE INDEX IF NOT EXISTS idx_memories_workspace_active ON memories(workspace_id, is_active);
CREATE INDEX IF NOT EXISTS idx_memories_task ON memories(task_id);
CREATE INDEX IF NOT EXISTS idx_memories_checkpoint ON memories(checkpoint_id);
CREATE INDEX IF NOT EXISTS idx_memories_created_at ON memories(workspace_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_unique_active_key ON memories(workspace_id, category, key) WHERE is_active = 1;
)";

// The self-reference names the new table; renaming it to memories carries the reference along.
constexpr std::string_view kV7CreateNewMemories = R"(
CREATE TABLE IF NOT EXISTS memories_v7_new (
  memory_seq INTEGER PRIMARY KEY AUTOINCREMENT,
  memory_id TEXT NOT NULL UNIQUE,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  task_id TEXT REFERENCES tasks(task_id) ON DELETE RESTRICT,
  checkpoint_id TEXT REFERENCES checkpoints(checkpoint_id) ON DELETE RESTRICT,
  category TEXT NOT NULL CHECK (
    category IN ('architecture', 'convention', 'environment', 'decision', 'gotcha', 'task_lesson', 'general')
  ),
  key TEXT NOT NULL,
  content TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  source_event_seq INTEGER,
  confidence REAL NOT NULL DEFAULT 1.0 CHECK (confidence >= 0.0 AND confidence <= 1.0),
  provenance_json TEXT NOT NULL DEFAULT '{}',
  lifecycle_state TEXT NOT NULL DEFAULT 'active' CHECK (
    lifecycle_state IN ('candidate', 'active', 'superseded', 'archived')
  ),
  supersedes_memory_id TEXT REFERENCES memories_v7_new(memory_id) ON DELETE SET NULL,
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  archive_reason TEXT
);
)";

// From the version-6 shape: numbered afresh by creation time, lifecycle derived from is_active.
constexpr std::string_view kV7CopyFromV6 = R"(
INSERT INTO memories_v7_new (
  memory_id, workspace_id, task_id, checkpoint_id, category,
  key, content, tags_json, source_event_seq, confidence,
  provenance_json, lifecycle_state, supersedes_memory_id, is_active,
  created_at, updated_at, archived_at, archive_reason
)
SELECT
  memory_id, workspace_id, task_id, checkpoint_id, category,
  key, content, tags_json, source_event_seq, confidence,
  provenance_json,
  CASE WHEN is_active = 1 THEN 'active' ELSE 'archived' END,
  NULL,
  is_active,
  created_at, updated_at, archived_at, archive_reason
FROM memories
ORDER BY created_at ASC;
)";

// From a table that already has the lifecycle: every column as it is.
constexpr std::string_view kV7CopyWithLifecycle = R"(
INSERT INTO memories_v7_new (
  memory_seq, memory_id, workspace_id, task_id, checkpoint_id, category,
  key, content, tags_json, source_event_seq, confidence,
  provenance_json, lifecycle_state, supersedes_memory_id, is_active,
  created_at, updated_at, archived_at, archive_reason
)
SELECT
  memory_seq, memory_id, workspace_id, task_id, checkpoint_id, category,
  key, content, tags_json, source_event_seq, confidence,
  provenance_json, lifecycle_state, supersedes_memory_id, is_active,
  created_at, updated_at, archived_at, archive_reason
FROM memories
ORDER BY memory_seq ASC;
)";

// DROP TABLE also removes the old table's indexes, which frees their names. The order matters: if
// the indexes were created before the drop, IF NOT EXISTS would find the old names and skip them,
// and the drop would then leave the new table without them. The unique key now looks at
// lifecycle_state, so candidates, superseded and archived rows may share a key with the active
// memory. The pagination index uses memory_seq, which is unique, where created_at can hold ties.
constexpr std::string_view kV7SwapAndIndex = R"(
DROP TABLE memories;
ALTER TABLE memories_v7_new RENAME TO memories;
CREATE INDEX IF NOT EXISTS idx_memories_workspace_category ON memories(workspace_id, category);
CREATE INDEX IF NOT EXISTS idx_memories_workspace_lifecycle ON memories(workspace_id, lifecycle_state);
CREATE INDEX IF NOT EXISTS idx_memories_workspace_active ON memories(workspace_id, is_active);
CREATE INDEX IF NOT EXISTS idx_memories_task ON memories(task_id);
CREATE INDEX IF NOT EXISTS idx_memories_checkpoint ON memories(checkpoint_id);
CREATE INDEX IF NOT EXISTS idx_memories_supersedes ON memories(supersedes_memory_id);
CREATE INDEX IF NOT EXISTS idx_memories_pagination ON memories(workspace_id, memory_seq);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_unique_active_key ON memories(workspace_id, category, key) WHERE lifecycle_state = 'active';
)";

// Several policy rows may exist per workspace, told apart by policy_version, and the unique index
// forbids using a version twice. In retention_runs, policy_id deliberately has no foreign key to
// governance_policies in the schema: a run may carry the id 'default', which version 10 handles as
// a policy without a stored row. Actions do refer to their run with ON DELETE RESTRICT, so a run
// cannot be deleted while it still has actions.
constexpr std::string_view kV9Governance = R"(
CREATE TABLE IF NOT EXISTS governance_policies (
  policy_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  policy_version INTEGER NOT NULL,
  policy_json TEXT NOT NULL,
  policy_sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  authenticated_account TEXT NOT NULL,
  client_label TEXT,
  change_reason TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_governance_policies_ws_version ON governance_policies(workspace_id, policy_version DESC);
CREATE TABLE IF NOT EXISTS retention_runs (
  run_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  policy_id TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('plan', 'execute')),
  started_at TEXT NOT NULL,
  completed_at TEXT NOT NULL,
  authenticated_account TEXT NOT NULL,
  client_label TEXT,
  cutoff_time TEXT NOT NULL,
  result_summary_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_retention_runs_ws ON retention_runs(workspace_id, started_at);
CREATE TABLE IF NOT EXISTS retention_actions (
  action_seq INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES retention_runs(run_id) ON DELETE RESTRICT,
  record_type TEXT NOT NULL CHECK (record_type IN ('memory', 'task', 'checkpoint', 'event')),
  record_id TEXT NOT NULL,
  lifecycle_state TEXT,
  decision TEXT NOT NULL CHECK (decision IN ('eligible', 'protected', 'excluded')),
  reason_code TEXT NOT NULL,
  protected_by_refs_json TEXT NOT NULL DEFAULT '[]',
  executed INTEGER NOT NULL DEFAULT 0 CHECK (executed IN (0, 1))
);
CREATE INDEX IF NOT EXISTS idx_retention_actions_run ON retention_actions(run_id, action_seq);
)";

// Finds a run that names a policy other than 'default' with no matching row in
// governance_policies. LIMIT 1 is enough because one such run already stops the migration; others
// may exist beyond the one reported.
constexpr std::string_view kV10FindUnrecoverableRun = R"(
SELECT r.run_id, r.policy_id
FROM retention_runs r
WHERE r.policy_id != 'default'
AND NOT EXISTS (
  SELECT 1 FROM governance_policies gp WHERE gp.policy_id = r.policy_id
)
LIMIT 1
)";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default, hence 0 and
// ''. These are placeholders for the old rows, which the two fill statements overwrite within the
// same transaction. request_id may be NULL because old runs have no value for it.
constexpr std::string_view kV10AddAuditColumns = R"(
ALTER TABLE retention_runs ADD COLUMN effective_policy_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE retention_runs ADD COLUMN effective_policy_sha256 TEXT NOT NULL DEFAULT '';
ALTER TABLE retention_runs ADD COLUMN effective_policy_json TEXT NOT NULL DEFAULT '';
ALTER TABLE retention_runs ADD COLUMN policy_persisted INTEGER NOT NULL DEFAULT 0 CHECK (policy_persisted IN (0, 1));
ALTER TABLE retention_runs ADD COLUMN request_id TEXT;
)";

// Parameter ?1 takes the hash and ?2 the policy text it was computed from; swapping the two would
// still run, as both are text. Version 0 with policy_persisted = 0 marks a run that used the
// built-in policy instead of a stored one.
constexpr std::string_view kV10FillDefaultRuns = R"(
UPDATE retention_runs
SET effective_policy_version = 0,
effective_policy_sha256 = ?1,
effective_policy_json = ?2,
policy_persisted = 0
WHERE policy_id = 'default'
)";

// Together with the 'default' update this covers every run exactly once, since policy_id is NOT
// NULL and the two WHERE clauses are opposites. Each subquery finds at most one row because
// policy_id is the primary key of governance_policies. For a missing policy it would yield NULL
// and break the NOT NULL columns, which is why kV10FindUnrecoverableRun is run first.
constexpr std::string_view kV10FillStoredRuns = R"(
UPDATE retention_runs
SET effective_policy_version = (SELECT gp.policy_version FROM governance_policies gp WHERE gp.policy_id = retention_runs.policy_id),
effective_policy_sha256 = (SELECT gp.policy_sha256 FROM governance_policies gp WHERE gp.policy_id = retention_runs.policy_id),
effective_policy_json = (SELECT gp.policy_json FROM governance_policies gp WHERE gp.policy_id = retention_runs.policy_id),
policy_persisted = 1
WHERE policy_id != 'default'
)";

// The unique indexes come first: the composite foreign keys of the new tables refer to them.
constexpr std::string_view kV11Executions = R"(
ALTER TABLE retention_runs ADD COLUMN plan_schema_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE retention_runs ADD COLUMN plan_sha256 TEXT;
ALTER TABLE retention_actions ADD COLUMN expected_state_sha256 TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_retention_runs_ws_run ON retention_runs(workspace_id, run_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_retention_actions_run_seq_rec ON retention_actions(run_id, action_seq, record_type, record_id);
CREATE TABLE IF NOT EXISTS retention_executions (
  execution_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_plan_run_id TEXT NOT NULL UNIQUE,
  source_plan_sha256 TEXT NOT NULL,
  authenticated_account TEXT NOT NULL,
  client_label TEXT,
  request_id TEXT NOT NULL,
  executed_at TEXT NOT NULL,
  result_summary_json TEXT NOT NULL DEFAULT '{}',
  FOREIGN KEY (workspace_id, source_plan_run_id) REFERENCES retention_runs(workspace_id, run_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_retention_executions_ws ON retention_executions(workspace_id, executed_at);
CREATE TABLE IF NOT EXISTS evidence_tombstones (
  tombstone_id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id) ON DELETE RESTRICT,
  record_type TEXT NOT NULL CHECK (record_type IN ('memory', 'task', 'checkpoint', 'event')),
  record_id TEXT NOT NULL,
  execution_id TEXT NOT NULL REFERENCES retention_executions(execution_id) ON DELETE RESTRICT,
  tombstoned_at TEXT NOT NULL,
  reason_code TEXT NOT NULL,
  UNIQUE(workspace_id, record_type, record_id)
);
CREATE INDEX IF NOT EXISTS idx_evidence_tombstones_ws ON evidence_tombstones(workspace_id, record_type);
CREATE TABLE IF NOT EXISTS retention_execution_actions (
  execution_action_seq INTEGER PRIMARY KEY AUTOINCREMENT,
  execution_id TEXT NOT NULL REFERENCES retention_executions(execution_id) ON DELETE RESTRICT,
  source_plan_run_id TEXT NOT NULL,
  source_action_seq INTEGER NOT NULL,
  record_type TEXT NOT NULL CHECK (record_type IN ('memory', 'task', 'checkpoint', 'event')),
  record_id TEXT NOT NULL,
  mutation_kind TEXT NOT NULL CHECK (mutation_kind IN ('archive_memory', 'tombstone_overlay', 'already_archived_tombstone', 'noop')),
  before_state_sha256 TEXT NOT NULL,
  after_state_sha256 TEXT NOT NULL,
  tombstone_id INTEGER REFERENCES evidence_tombstones(tombstone_id) ON DELETE RESTRICT,
  FOREIGN KEY (source_plan_run_id, source_action_seq, record_type, record_id) REFERENCES retention_actions(run_id, action_seq, record_type, record_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_retention_execution_actions_exec ON retention_execution_actions(execution_id, execution_action_seq);
)";

// The primary key (device_id, request_id) lets a device use a request id for one operation only,
// while two devices may use the same id. Deleting an operation cascades to its request key, after
// which that id can be used again. Deleting a workspace or task only clears the reference here, so
// the operation record outlives it. Times in these tables are integers, unlike the TEXT times of
// the earlier tables.
constexpr std::string_view kV12Operations = R"(
CREATE TABLE IF NOT EXISTS operations (
  operation_id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  action TEXT NOT NULL,
  protocol_version INTEGER NOT NULL DEFAULT 1,
  authority TEXT NOT NULL CHECK (authority IN ('desktop', 'control_plane')),
  state TEXT NOT NULL CHECK (state IN ('created', 'queued', 'waiting_approval', 'approved', 'running', 'completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')),
  side_effect_state TEXT NOT NULL CHECK (side_effect_state IN ('none', 'possible', 'confirmed')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  completed_at INTEGER,
  request_fingerprint TEXT NOT NULL,
  result_snapshot_json TEXT,
  error_json TEXT,
  workspace_id TEXT REFERENCES workspaces(workspace_id) ON DELETE SET NULL,
  task_id TEXT REFERENCES tasks(task_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_operations_device_state ON operations(device_id, state);
CREATE INDEX IF NOT EXISTS idx_operations_updated_at ON operations(updated_at);
CREATE INDEX IF NOT EXISTS idx_operations_workspace_updated ON operations(workspace_id, updated_at);
CREATE TABLE IF NOT EXISTS operation_request_keys (
  device_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  operation_id TEXT NOT NULL UNIQUE,
  request_fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(device_id, request_id),
  FOREIGN KEY(operation_id) REFERENCES operations(operation_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_op_req_keys_op_id ON operation_request_keys(operation_id);
)";

// The index must follow the ALTER TABLE, as it names the new column. Existing events get NULL.
constexpr std::string_view kV12EventsOperationId = R"(
ALTER TABLE events ADD COLUMN operation_id TEXT;
CREATE INDEX IF NOT EXISTS idx_events_operation_id ON events(operation_id);
)";

// With workspace_id as primary key there is at most one policy row per workspace, and it
// disappears with the workspace through ON DELETE CASCADE. A new mode, scope or credential policy
// needs a table rebuild, since SQLite cannot alter a CHECK constraint in place with the statements
// used here.
constexpr std::string_view kV13TrustPolicies = R"(
CREATE TABLE IF NOT EXISTS workspace_trust_policies (
  workspace_id TEXT PRIMARY KEY,
  mode TEXT NOT NULL CHECK (mode IN ('guarded', 'approve_for_me', 'full_access')),
  sandbox_scope TEXT NOT NULL CHECK (sandbox_scope IN ('workspace', 'allowed_roots', 'device')),
  credential_policy TEXT NOT NULL CHECK (credential_policy IN ('local_broker')),
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id) ON DELETE CASCADE
);
)";

// The operation journal's purge keeps each device's newest 1000 finished records. The partial index
// holds the finished records in the order they go (earliest completed, then earliest created), and
// the count per device is kept by triggers for every writer of the table, so finding the surplus
// reads neither the kept rows nor their order.
constexpr std::string_view kV15TerminalOrder = R"(
CREATE INDEX IF NOT EXISTS idx_operations_terminal_order ON operations(device_id, completed_at, created_at)
  WHERE state IN ('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted');
CREATE TABLE IF NOT EXISTS operation_terminal_counts (
  device_id TEXT PRIMARY KEY,
  terminal INTEGER NOT NULL
) WITHOUT ROWID;
DELETE FROM operation_terminal_counts;
INSERT INTO operation_terminal_counts (device_id, terminal)
  SELECT device_id, COUNT(*) FROM operations
  WHERE state IN ('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')
  GROUP BY device_id;
CREATE TRIGGER IF NOT EXISTS operations_terminal_inserted AFTER INSERT ON operations
  WHEN NEW.state IN ('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')
BEGIN
  INSERT INTO operation_terminal_counts (device_id, terminal) VALUES (NEW.device_id, 1)
    ON CONFLICT(device_id) DO UPDATE SET terminal = terminal + 1;
END;
CREATE TRIGGER IF NOT EXISTS operations_terminal_left AFTER UPDATE OF state, device_id ON operations
  WHEN OLD.state IN ('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')
BEGIN
  UPDATE operation_terminal_counts SET terminal = terminal - 1 WHERE device_id = OLD.device_id;
END;
CREATE TRIGGER IF NOT EXISTS operations_terminal_entered AFTER UPDATE OF state, device_id ON operations
  WHEN NEW.state IN ('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')
BEGIN
  INSERT INTO operation_terminal_counts (device_id, terminal) VALUES (NEW.device_id, 1)
    ON CONFLICT(device_id) DO UPDATE SET terminal = terminal + 1;
END;
CREATE TRIGGER IF NOT EXISTS operations_terminal_deleted AFTER DELETE ON operations
  WHEN OLD.state IN ('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')
BEGIN
  UPDATE operation_terminal_counts SET terminal = terminal - 1 WHERE device_id = OLD.device_id;
END;
)";

// ---- Helpers -------------------------------------------------------------------------------

// Whether a fixed "PRAGMA table_info(...)" statement lists the column.
Result<bool> pragma_lists_column(sqlite3* db, std::string_view pragma, std::string_view column) {
  // For a table that does not exist, table_info returns no rows and no error, so the answer is
  // false, the same as for a missing column. Callers that must tell the two apart have to check
  // the table first, as repair_missing_column does.
  auto st = TRY(sqlite::prepare(db, pragma));
  for (;;) {
    const bool row = TRY(st.step());
    if (!row) return false;
    // Column 1 of a table_info row is the column's name; column 0 is its position. The comparison
    // is exact, so `column` must be spelled with the same case as in the schema.
    if (st.column_text(1) == column) return true;
  }
}

// Runs `alter` when the fixed pragma does not list the column.
Result<void> add_column_if_missing(sqlite3* db, std::string_view pragma, std::string_view column,
                                   std::string_view alter) {
  // The table has to exist already: for a missing one the check says "not present" and the ALTER
  // then fails, which ends the step with an error. The check is needed because SQLite has no ADD
  // COLUMN IF NOT EXISTS.
  const bool present = TRY(pragma_lists_column(db, pragma, column));
  if (present) return ok();
  return sqlite::exec(db, alter);
}

Result<void> exec_batch(sqlite3* db, std::string_view sql) { return sqlite::exec(db, sql); }

// ---- Version steps with logic ----------------------------------------------------------------

Result<void> v1(sqlite3* db) { return exec_batch(db, kV1Workspaces); }

// The column is nullable and has no default, so workspaces recorded before this version read NULL
// until something fills it in.
Result<void> v2(sqlite3* db) {
  return add_column_if_missing(db, "PRAGMA table_info(workspaces)", "repo_fingerprint",
                               "ALTER TABLE workspaces ADD COLUMN repo_fingerprint TEXT;");
}

Result<void> v3(sqlite3* db) {
  return add_column_if_missing(db, "PRAGMA table_info(workspaces)", "repo_fingerprint_version",
                               "ALTER TABLE workspaces ADD COLUMN repo_fingerprint_version INTEGER;");
}

Result<void> v4(sqlite3* db) { return exec_batch(db, kV4TasksAndEvents); }
Result<void> v5(sqlite3* db) { return exec_batch(db, kV5Checkpoints); }
Result<void> v6(sqlite3* db) { return exec_batch(db, kV6Memories); }

// Rebuilds memories instead of altering it, because SQLite cannot add a primary key column to an
// existing table. The order is create, copy, swap: the old table is dropped only after its rows
// are in the new one, and the surrounding transaction restores it if any part fails.
Result<void> v7(sqlite3* db) {
  // The memories table can already have this column when version 7 is not yet recorded, because
  // version 6 leaves an existing table as it is. Treating such a table as the old shape would
  // reset its superseded and candidate rows and lose their links.
  const bool has_lifecycle = TRY(pragma_lists_column(db, "PRAGMA table_info(memories)", "lifecycle_state"));
  TRY(exec_batch(db, kV7CreateNewMemories));
  // From the old shape, rows get new numbers in created_at order: three memories made one after
  // another become 1, 2 and 3, and one with is_active = 0 becomes 'archived'. The other copy keeps
  // memory_seq, so stored positions stay valid. A row there may name a superseded memory that is
  // copied after it, since SQLite checks these foreign keys at the end of the statement, not per
  // row.
  TRY(exec_batch(db, has_lifecycle ? kV7CopyWithLifecycle : kV7CopyFromV6));
  return exec_batch(db, kV7SwapAndIndex);
}

// An error returned here rolls back like that of any other step, leaving the database at version 7
// with the rebuilt table in place.
Result<void> v8(sqlite3* db) { return repair_memory_lifecycle(db); }

Result<void> v9(sqlite3* db) { return exec_batch(db, kV9Governance); }

// Gives each existing run a copy of the policy it ran under. The sequence is fixed: look for runs
// that cannot be filled, add the columns with placeholders, then fill default runs and stored
// runs. The step depends on version 9 for both tables it reads.
Result<void> v10(sqlite3* db) {
  const bool present = TRY(pragma_lists_column(db, "PRAGMA table_info(retention_runs)", "effective_policy_version"));
  // One column stands for all five, since kV10AddAuditColumns adds them in a single transaction.
  // When it is present the fills are skipped too, so values already recorded are not overwritten.
  if (present) return ok();

  // A run whose stored policy is gone cannot be given its audit values: refuse the version.
  auto find = TRY(sqlite::prepare(db, kV10FindUnrecoverableRun));
  const bool row = TRY(find.step());
  // Failing here leaves the database at version 9 with its rows unchanged, and
  // run_migrations_up_to stops without trying later versions. Each further attempt fails the same
  // way until the named policy or run is dealt with.
  if (row) {
    return fail("MIGRATION_AUDIT_POLICY_UNRECOVERABLE: Retention run '" + find.column_text(0) +
                "' references missing persisted policy '" + find.column_text(1) +
                "' which cannot be recovered from governance_policies");
  }

  TRY(exec_batch(db, kV10AddAuditColumns));

  auto fill_default = TRY(sqlite::prepare(db, kV10FillDefaultRuns));
  // The same string is hashed and stored, so the recorded hash matches the recorded text byte for
  // byte. Even a whitespace change to kDefaultRetentionPolicyJson would give databases migrated
  // afterwards a different text and hash for their old default runs.
  const std::string default_json(kDefaultRetentionPolicyJson);
  TRY(fill_default.bind(1, util::sha256_hex(default_json)));
  TRY(fill_default.bind(2, default_json));
  TRY(sqlite::execute(fill_default));

  return exec_batch(db, kV10FillStoredRuns);
}

// Runs from before this version get plan_schema_version 0 and no plan_sha256. In
// retention_executions, source_plan_run_id is UNIQUE, so a plan can be executed once, and the
// composite key (workspace_id, source_plan_run_id) makes the database reject an execution filed
// under a workspace other than its plan's. The four-column key of retention_execution_actions
// likewise ties each row to a planned action with the same record type and id.
Result<void> v11(sqlite3* db) { return exec_batch(db, kV11Executions); }

// The operations tables come first and do not depend on events; only the link from events to
// operations is conditional.
Result<void> v12(sqlite3* db) {
  TRY(exec_batch(db, kV12Operations));
  // A failed existence query counts as "no events table": there is nothing to extend then.
  auto has_events = table_exists(db, "events");
  if (!has_events || !*has_events) return ok();
  return add_column_if_missing(db, "PRAGMA table_info(events)", "operation_id", kV12EventsOperationId);
}

Result<void> v13(sqlite3* db) { return exec_batch(db, kV13TrustPolicies); }

// Adds `alter` to a table that exists but lacks the column; errors of either check end the ladder.
Result<void> repair_missing_column(sqlite3* db, std::string_view table, std::string_view column,
                                   std::string_view alter) {
  // Unlike add_column_if_missing, a missing table counts as success here: there is nothing to
  // repair, and an ALTER would fail. This check is what keeps the two cases apart, since
  // column_exists answers false for both.
  const bool exists = TRY(table_exists(db, table));
  if (!exists) return ok();
  const bool has = TRY(column_exists(db, table, column));
  if (has) return ok();
  return sqlite::exec(db, alter);
}

// Covers tables that existed before versions 4 or 9 ran and so kept their own shape; a table
// created by those steps already has the column and passes through unchanged.
Result<void> v14(sqlite3* db) {
  TRY(repair_missing_column(db, "events", "client_note", "ALTER TABLE events ADD COLUMN client_note TEXT;"));
  // The default is required because the column is NOT NULL and the table may hold rows. Those rows
  // then read 'legacy_unknown', which marks them as having no recorded account.
  return repair_missing_column(
      db, "retention_runs", "authenticated_account",
      "ALTER TABLE retention_runs ADD COLUMN authenticated_account TEXT NOT NULL DEFAULT 'legacy_unknown';");
}

// Clearing and refilling the counts makes them exact even if the table already existed, and the
// transaction lets no other writer slip in between the count and the triggers. An update from
// 'running' to 'completed' fires only the "entered" trigger (+1); 'completed' to 'failed' fires
// both (-1 and +1, net 0); moving a finished record to another device takes one from the old
// device and adds one to the new. A new finished state must be added to the index, the count and
// all four triggers alike.
Result<void> v15(sqlite3* db) { return exec_batch(db, kV15TerminalOrder); }

// A context pack counts every event of a task since its anchor. The index covers that count, so it
// walks index entries only, never the event rows with their payloads.
constexpr std::string_view kV16EventsSinceAnchor = R"(
CREATE INDEX IF NOT EXISTS idx_events_task_seq_checkpoint ON events(task_id, event_seq, checkpoint_id);
)";

Result<void> v16(sqlite3* db) { return exec_batch(db, kV16EventsSinceAnchor); }

// ---- The ladder ----------------------------------------------------------------------------

struct VersionStep {
  // Recorded in schema_meta once the step succeeds. Numbers already in use must keep their
  // meaning, as existing databases skip them.
  int version;
  // Called with a transaction already open, so a step must not begin or commit one itself: SQLite
  // rejects a nested BEGIN, and an early commit would separate the changes from their version row.
  Result<void> (*apply)(sqlite3*);
};

// Entries must be in ascending order, because the loop runs them as listed and current_version
// looks only at the highest number. If 3 ran before 2 and 2 then failed, the next run would read 3
// and skip 2. A new version needs both a higher kLatestVersion and an entry here: too many entries
// do not compile, but a missing one becomes a zero-filled step that the loop passes over without
// an error.
constexpr std::array<VersionStep, kLatestVersion> kSteps{{
    {1, v1},   {2, v2},   {3, v3},   {4, v4},   {5, v5},   {6, v6},   {7, v7},
    {8, v8},   {9, v9},   {10, v10}, {11, v11}, {12, v12}, {13, v13}, {14, v14}, {15, v15}, {16, v16},
}};

// Applies one step and records it as a unit: either both the schema change and its version row are
// committed or neither is.
Result<void> apply_version(sqlite3* db, const VersionStep& step) {
  auto tx = TRY(sqlite::begin(db, "DEFERRED"));
  TRY(step.apply(db));  // tx rolls back

  // A plain INSERT is used on purpose of the primary key: if the version is already recorded it
  // fails and the step is rolled back, where INSERT OR REPLACE would let a repeated step through.
  auto record = TRY(sqlite::prepare(db, "INSERT INTO schema_meta (version, applied_at) VALUES (?1, ?2)"));
  TRY(record.bind(1, static_cast<std::int64_t>(step.version)));
  TRY(record.bind(2, util::unix_seconds_text()));
  TRY(sqlite::execute(record));
  return tx.commit();
}

}  // namespace

// COALESCE turns the NULL that MAX gives on an empty table into 0, so a new database starts at
// version 0. Without schema_meta the statement cannot be prepared and an error comes back, so
// kConnectionSetup has to run first. Only the highest number counts; a gap below it is not
// noticed.
Result<std::int64_t> current_version(sqlite3* db) {
  auto st = TRY(sqlite::prepare(db, "SELECT COALESCE(MAX(version), 0) FROM schema_meta"));
  const bool row = TRY(st.step());
  if (!row) return std::int64_t{0};
  return st.column_int64(0);
}

// Must be called outside a transaction: SQLite ignores a change to foreign_keys inside one, and
// each step opens its own.
Result<void> run_migrations_up_to(sqlite3* db, int target) {
  // Runs before the version check, even for an up-to-date database, since foreign_keys applies to
  // the connection and is not stored in the file. It also creates schema_meta, which
  // current_version reads.
  TRY(sqlite::exec(db, kConnectionSetup));

  // An unreadable version counts as 0: the ladder then starts again and stops at the first
  // schema_meta row that already exists, changing nothing.
  const std::int64_t current = current_version(db).value_or(0);
  // The ladder only goes up. A database already beyond the target is left as it is and reported as
  // success.
  if (current >= target) return ok();

  for (const VersionStep& step : kSteps) {
    // With current 9 and target 12 this runs 10, 11 and 12. If 11 fails, 10 stays committed and
    // the next call resumes at 11. A target above kLatestVersion simply runs every remaining step.
    if (step.version <= current || step.version > target) continue;
    TRY(apply_version(db, step));
  }
  return ok();
}

Result<void> run_migrations(sqlite3* db) { return run_migrations_up_to(db, kLatestVersion); }

Result<bool> table_exists(sqlite3* db, std::string_view table) {
  // Views and indexes do not count, nor do temporary tables, which SQLite lists in a separate
  // schema table. The name is compared with exact case, although SQLite itself ignores case in
  // table names.
  auto st = TRY(sqlite::prepare(db, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name = ?1"));
  TRY(st.bind(1, table));
  const bool row = TRY(st.step());
  return row && st.column_int64(0) != 0;
}

Result<bool> column_exists(sqlite3* db, std::string_view table, std::string_view column) {
  return pragma_lists_column(db, "PRAGMA table_info(" + std::string(table) + ")", column);
}

}  // namespace harness::migrations
