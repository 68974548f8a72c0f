// Executing a stored plan: the re-checks, then the writes, all in one immediate transaction.
#include "harness/retention/execution.hpp"

#include "harness/dev_state.hpp"
#include "harness/events.hpp"
#include "harness/repo_identity.hpp"
#include "harness/retention/compact_writer.hpp"
#include "harness/retention/graph.hpp"
#include "harness/retention/plan_hash.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/queries.hpp"
#include "harness/retention/state_hash.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "harness/workspace_access.hpp"
#include "util/ids.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace harness::governance {
namespace {

// Carries out a stored retention plan in one transaction. The run row and its action rows are read
// back and hashed again to show that the plan is unchanged, and a plan already executed returns
// its stored record. Otherwise the policy, the live state of the eligible records, their
// references and their tombstones are checked before the first write. The writes then follow in a
// fixed order: execution header, one row per action with its archival or tombstone, summary,
// journal event, commit. The action order matters, because both the plan hash and the execution
// rows follow it.
struct PlanRun {
  std::string workspace_id;
  std::string mode;
  std::uint32_t plan_schema_version = 0;
  std::optional<std::string> plan_sha256;
  std::string policy_id;
  std::uint32_t effective_policy_version = 0;
  std::string effective_policy_sha256;
  std::string effective_policy_json;
  bool policy_persisted = false;
  std::string cutoff_time;
};

// One planned action as stored. The fields other than action_seq feed the plan hash, so a change
// to one of them after planning shows up as a corrupt plan.
struct ActionRow {
  std::int64_t action_seq = 0;
  std::string record_type;
  std::string record_id;
  std::optional<std::string> lifecycle_state;
  std::string decision;
  std::string reason_code;
  std::string protected_by_refs_json;
  std::optional<std::string> expected_state_sha256;

  // A null hash reads as empty text. The plan hash takes it in that form, and an eligible action
  // with an empty value is refused later.
  std::string expected() const { return expected_state_sha256.value_or(""); }
};

// A missing run is an empty optional, not a failure, so the caller can word it as a plan that was
// not found. The query does not filter by workspace, which lets the caller tell another
// workspace's plan from an unknown one.
Result<std::optional<PlanRun>> read_plan_run(sqlite3* db, const std::string& plan_run_id) {
  auto st = sqlite::prepare(db,
                            "SELECT workspace_id, mode, plan_schema_version, plan_sha256, policy_id, "
                            "effective_policy_version, effective_policy_sha256, effective_policy_json, "
                            "policy_persisted, cutoff_time FROM retention_runs WHERE run_id = ?1");
  if (!st) return fail("DB_ERROR: " + st.error());
  if (auto b = st->bind(1, plan_run_id); !b) return fail("DB_ERROR: " + b.error());
  auto row = st->step();
  if (!row) return fail("DB_ERROR: " + row.error());
  if (!*row) return std::optional<PlanRun>();
  // The lambda gathers the failures of all column reads so that the prefix is added in one place.
  // The reads name no column, so they must keep the order of the SELECT list.
  auto plan_run = [&]() -> Result<PlanRun> {
    sql::RowReader r{.st = *st, .utf8 = true};
    PlanRun run;
    run.workspace_id = TRY(r.text());
    run.mode = TRY(r.text());
    // The range check comes before the narrowing cast, so a stored value outside 32 bits fails
    // instead of wrapping to a different version.
    run.plan_schema_version = static_cast<std::uint32_t>(TRY(r.int64_in(0, UINT32_MAX)));
    run.plan_sha256 = TRY(r.optional_text());
    run.policy_id = TRY(r.text());
    run.effective_policy_version = static_cast<std::uint32_t>(TRY(r.int64_in(0, UINT32_MAX)));
    run.effective_policy_sha256 = TRY(r.text());
    run.effective_policy_json = TRY(r.text());
    // Exactly 1 means true; any other integer in range reads as false.
    run.policy_persisted = TRY(r.int64_in(INT32_MIN, INT32_MAX)) == 1;
    run.cutoff_time = TRY(r.text());
    return run;
  }();
  if (!plan_run) return fail("DB_ERROR: " + plan_run.error());
  return std::optional<PlanRun>(std::move(*plan_run));
}

// Returns the actions by ascending action_seq. The plan hash is fed in this order, so another
// order would make an intact plan look corrupt. A plan without actions gives an empty list.
Result<std::vector<ActionRow>> read_actions(sqlite3* db, const std::string& plan_run_id) {
  auto st = sqlite::prepare(db,
                            "SELECT action_seq, record_type, record_id, lifecycle_state, decision, reason_code, "
                            "protected_by_refs_json, expected_state_sha256 FROM retention_actions WHERE run_id = ?1 "
                            "ORDER BY action_seq ASC");
  if (!st) return fail("DB_ERROR: " + st.error());
  if (auto b = st->bind(1, plan_run_id); !b) return fail("DB_ERROR: " + b.error());
  std::vector<ActionRow> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: " + row.error());
    if (!*row) return out;
    auto action = [&]() -> Result<ActionRow> {
      sql::RowReader r{.st = *st, .utf8 = true};
      ActionRow a;
      a.action_seq = TRY(r.int64());
      a.record_type = TRY(r.text());
      a.record_id = TRY(r.text());
      a.lifecycle_state = TRY(r.optional_text());
      a.decision = TRY(r.text());
      a.reason_code = TRY(r.text());
      a.protected_by_refs_json = TRY(r.text());
      a.expected_state_sha256 = TRY(r.optional_text());
      return a;
    }();
    if (!action) return fail("DB_ERROR: " + action.error());
    out.push_back(std::move(*action));
  }
}

bool is_eligible(const ActionRow& a) { return a.decision == "eligible"; }

std::string first8(const std::string& hash) { return hash.substr(0, 8); }

// The one-row lookups of the reference and tombstone passes: a failure counts as no.
bool memory_is_active(sqlite3* db, const std::string& workspace_id, const std::string& memory_id) {
  auto st = sqlite::prepare(db, "SELECT is_active, lifecycle_state FROM memories WHERE workspace_id = ?1 AND memory_id = ?2");
  if (!st || !sql::bind_all(*st, workspace_id, memory_id)) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  // Either column is enough: a row with is_active = 1 counts as active even if its lifecycle_state
  // says 'candidate'.
  return st->column_int64(0) == 1 || st->column_text(1) == "active";
}

}  // namespace

// The run is looked up first, so an unknown id, another workspace's plan or a run of another mode
// gives RETENTION_PLAN_NOT_FOUND instead of a misleading "false".
Result<bool> plan_requires_memory_archival(sqlite3* db, const std::string& workspace_id,
                                           const std::string& plan_run_id) {
  auto exists = sql::scalar_int64(
      db, "SELECT COUNT(*) FROM retention_runs WHERE run_id = ?1 AND workspace_id = ?2 AND mode = 'plan'",
      plan_run_id, workspace_id);
  if (!exists) return fail("DB_ERROR: Failed to query retention run existence: " + exists.error());
  if (*exists == 0)
    return fail("RETENTION_PLAN_NOT_FOUND: Plan run '" + plan_run_id + "' not found for workspace '" + workspace_id +
                "'");
  // Tests the lifecycle state stored with the plan, not the live memory row. Memories planned as
  // 'archived' are left out, because execution gives those a tombstone and no archival.
  auto count = sql::scalar_int64(db,
                                 "SELECT COUNT(*) FROM retention_actions WHERE run_id = ?1 AND record_type = 'memory' "
                                 "AND decision = 'eligible' AND lifecycle_state IN ('candidate', 'superseded')",
                                 plan_run_id);
  if (!count) return fail("DB_ERROR: Failed to query memory archival requirements: " + count.error());
  return *count > 0;
}

// Works in three stages: prove that the plan is intact, prove that the live data still matches it,
// then write. It opens its own transaction, and SQLite does not nest BEGIN, so `db` must not
// already be inside one. Calling it again for an executed plan returns the first execution's
// record and writes nothing.
Result<RetentionExecutionRecord> execute_retention(sqlite3* db, const std::string& workspace_id,
                                                   const std::string& plan_run_id,
                                                   const std::string& authenticated_account,
                                                   const std::optional<std::string>& client_label,
                                                   const std::string& request_id,
                                                   const std::vector<std::string>& roots,
                                                   const ExecutionFaultHook& fault_hook) {
  // The trimmed forms are what gets stored. Blank values are refused here, before the write lock
  // is taken.
  const std::string account = util::trim(authenticated_account);
  if (account.empty()) return fail("INVALID_ARGUMENT: authenticated_account cannot be empty");
  const std::string request = util::trim(request_id);
  if (request.empty()) return fail("INVALID_ARGUMENT: request_id cannot be empty");

  // Every return below before the commit rolls this back.
  auto tx = sqlite::begin(db, "IMMEDIATE");
  // An immediate transaction takes SQLite's write lock at once, so no other connection can change
  // the checked rows between the checks below and the writes that rely on them.
  if (!tx) return fail("DB_ERROR: Failed to start immediate transaction: " + tx.error());

  auto found_run = TRY(read_plan_run(db, plan_run_id));
  if (!found_run) return fail("RETENTION_PLAN_NOT_FOUND: Plan run '" + plan_run_id + "' not found");
  const PlanRun& run = *found_run;
  if (run.workspace_id != workspace_id)
    return fail("WORKSPACE_MISMATCH: Plan '" + plan_run_id + "' belongs to workspace '" + run.workspace_id +
                "', requested workspace is '" + workspace_id + "'");
  if (run.mode != "plan")
    return fail("INVALID_ARGUMENT: Retention run '" + plan_run_id + "' has mode '" + run.mode + "', expected 'plan'");

  auto ws = workspace::find_workspace_by_id(db, workspace_id);
  if (!ws) return fail("DB_ERROR: " + ws.error());
  if (!*ws) return fail("WORKSPACE_NOT_FOUND: Workspace '" + workspace_id + "' not found");
  // Access to the workspace root and the repository identity are checked before the lookup of an
  // earlier execution, so even a repeated call that only reads back a result must pass them.
  auto live_root = TRY(workspace::validate_live_workspace_access((*ws)->canonical_root, roots));
  TRY(workspace::verify_repo_identity_read_only(**ws, dev_state::inspect_dev_state(live_root)));

  // Version 0 is told apart from other unsupported versions, because such plans lack the snapshot
  // binding that the checks below compare against.
  if (run.plan_schema_version == 0)
    return fail(
        "RETENTION_PLAN_LEGACY_NOT_EXECUTABLE: Historical retention plan was created before execution snapshot "
        "binding was introduced and cannot be executed safely");
  if (run.plan_schema_version != 1)
    return fail("UNSUPPORTED_RETENTION_PLAN_SCHEMA_VERSION: Plan schema version " +
                std::to_string(run.plan_schema_version) + " is not supported by this runtime");
  // Without a stored hash there is nothing to verify the rows against, so null and empty are both
  // refused.
  if (!run.plan_sha256 || run.plan_sha256->empty())
    return fail("RETENTION_PLAN_LEGACY_NOT_EXECUTABLE: Plan missing plan_sha256 binding");
  const std::string& plan_sha256 = *run.plan_sha256;

  auto actions = TRY(read_actions(db, plan_run_id));
  {
    // The initializers are positional and several neighbours are strings, so two swapped values
    // would still compile but give a different hash. The last member stays empty because the
    // actions go to the hasher one by one.
    CanonicalPlanV1 header{plan_run_id,
                           workspace_id,
                           run.policy_id,
                           run.cutoff_time,
                           run.effective_policy_version,
                           run.effective_policy_sha256,
                           run.effective_policy_json,
                           run.policy_persisted,
                           {}};
    CanonicalPlanHasher hasher(header);
    for (const auto& a : actions)
      hasher.add({a.record_type, a.record_id, a.lifecycle_state, a.decision, a.reason_code, a.protected_by_refs_json,
                  a.expected()});
    // The result covers the header and the action rows, so an edited, added or removed action row
    // no longer matches the stored plan_sha256.
    const std::string computed = hasher.finish();
    if (computed != plan_sha256)
      return fail("RETENTION_PLAN_CORRUPT: Plan SHA-256 verification failed (stored: '" + plan_sha256 +
                  "', computed: '" + computed + "')");
  }

  // This must come after the integrity check but before the policy and staleness checks. An
  // executed plan would fail the latter: its memories are now archived and its tombstones exist,
  // so a repeated call would report a stale plan instead of the stored result.
  auto earlier = TRY(find_execution_of_plan(db, plan_run_id));
  if (earlier) {
    auto& stored = *earlier;
    // The execution row keeps its own copy of the plan hash; a difference means that the row and
    // the plan no longer belong together.
    if (stored.record.source_plan_sha256 != plan_sha256)
      return fail("RETENTION_PLAN_CORRUPT: Existing execution source_plan_sha256 '" +
                  stored.record.source_plan_sha256 + "' does not match plan SHA '" + plan_sha256 + "'");
    auto summary = read_execution_summary(stored.summary_json);
    if (!summary)
      return fail("RETENTION_EXECUTION_CORRUPT: Failed to deserialize execution result_summary_json: " +
                  summary.error());
    // The summary is stored as JSON text and has to be parsed into the record. The account, label
    // and request id returned are those of the first execution, not of this call.
    stored.record.result_summary = *summary;
    return stored.record;  // the transaction rolls back: nothing written
  }

  // The policy in force must be the very one the plan was made under. Id, version, persisted flag
  // and hash must all agree, so a plan made under version 3 is stale once version 4 applies, even
  // if the change would not affect its records.
  auto current = TRY(load_effective_retention_policy_read_only_in_tx(db, workspace_id));
  if (current.policy_id != run.policy_id || current.policy_version != run.effective_policy_version ||
      current.persisted != run.policy_persisted || current.policy_sha256 != run.effective_policy_sha256)
    return fail("RETENTION_PLAN_POLICY_STALE: Current effective governance policy revision does not match the frozen plan");
  auto frozen = read_policy_text(run.effective_policy_json);
  if (!frozen) return fail("RETENTION_PLAN_CORRUPT: " + frozen.error());
  // The plan hash covers the policy text and the policy hash as two separate values, which does
  // not show that they agree with each other. Hashing the parsed text again does.
  if (compute_policy_sha256(*frozen) != run.effective_policy_sha256)
    return fail("RETENTION_PLAN_CORRUPT: Plan effective_policy_json hash mismatch");
  // The comparison above used the current policy's recorded hash, so that hash is checked against
  // the policy's content too.
  if (compute_policy_sha256(current.policy) != current.policy_sha256)
    return fail("POLICY_CORRUPT: Current governance policy hash mismatch");

  // Three passes over the eligible actions: every state, then every reference, then every tombstone.
  StateHasher hasher(db);
  for (const auto& a : actions) {
    if (!is_eligible(a)) continue;
    // A null hash counts as empty text in the plan hash, so a plan can pass verification with this
    // value absent. An eligible action needs it as the baseline for the comparison below.
    if (a.expected().empty())
      return fail("RETENTION_PLAN_CORRUPT: Action " + std::to_string(a.action_seq) + " is missing expected_state_sha256");
    // Hashes the record as it is now. A difference from the planned hash stops the whole
    // execution; there is no partial run that skips the changed record.
    auto live = TRY(hasher.hash(workspace_id, a.record_type, a.record_id));
    if (live != a.expected())
      return fail("RETENTION_PLAN_STALE: Record '" + a.record_type + ":" + a.record_id +
                  "' state has changed since plan was created (expected SHA: " + first8(a.expected()) +
                  ".., live SHA: " + first8(live) + "..)");
  }
  {
    // The graph is built anew from live rows instead of using the protected_by_refs_json of the
    // plan. A reference added since planning sits in another record's row, so the target's own
    // state need not show it.
    auto graph = TRY(compute_live_reference_protection_graph_in_tx(db, workspace_id));
    auto referenced = [&](const char* label, const std::string& id) {
      return fail(std::string("RETENTION_PLAN_STALE: ") + label + " '" + id +
                  "' has become referenced by active entities since plan creation");
    };
    for (const auto& a : actions) {
      if (!is_eligible(a)) continue;
      if (a.record_type == "task" && graph.protected_task_ids.contains(a.record_id))
        return referenced("Task", a.record_id);
      if (a.record_type == "checkpoint" && graph.protected_checkpoint_ids.contains(a.record_id))
        return referenced("Checkpoint", a.record_id);
      if (a.record_type == "event") {
        // The graph holds events by number, while actions store every record id as text.
        auto seq = parse_event_seq(a.record_id);
        if (seq && graph.protected_event_seqs.contains(*seq)) return referenced("Event", a.record_id);
      }
      if (a.record_type == "memory") {
        if (graph.protected_memory_ids.contains(a.record_id)) return referenced("Memory", a.record_id);
        // The graph starts from memories whose lifecycle_state is 'active'. This lookup also
        // catches one that has only is_active = 1.
        if (memory_is_active(db, workspace_id, a.record_id))
          return fail("RETENTION_PLAN_STALE: Memory '" + a.record_id + "' has become active since plan creation");
      }
    }
  }
  {
    // One statement serves all actions and is reset before each new binding. A tombstone found
    // here makes this plan stale, for instance when a second plan names a record that the first
    // one has already tombstoned.
    auto st = sqlite::prepare(db,
                              "SELECT 1 FROM evidence_tombstones WHERE workspace_id = ?1 AND record_type = ?2 AND "
                              "record_id = ?3");
    for (const auto& a : actions) {
      if (!is_eligible(a) || !st) continue;
      (void)st->reset();
      if (!sql::bind_all(*st, workspace_id, a.record_type, a.record_id)) continue;
      auto row = st->step();
      if (row && *row)
        return fail("RETENTION_PLAN_STALE: Record '" + a.record_type + ":" + a.record_id + "' is already tombstoned");
    }
  }

  // An empty hook counts as success, so the steps below can call it without a test of their own.
  auto hook = [&](std::string_view step) -> Result<void> { return fault_hook ? fault_hook(step) : ok(); };
  RetentionExecutionRecord record;
  record.execution_id = util::ids::prefixed("exec_");
  record.workspace_id = workspace_id;
  record.source_plan_run_id = plan_run_id;
  record.source_plan_sha256 = plan_sha256;
  record.authenticated_account = account;
  record.client_label = client_label;
  record.request_id = request;
  record.executed_at = now_secs_str();
  // A reference to the record's own time, so the execution header, tombstones and archived
  // memories all carry the same timestamp.
  const std::string& now = record.executed_at;

  if (auto h = hook("header"); !h) return fail("DB_ERROR: Failed to insert retention execution header: " + h.error());
  // The header goes in first because the action and tombstone rows carry its execution_id. The
  // counts are not known yet, so '{}' holds the place until the update after the loop; a failure
  // in between rolls the header back too.
  if (auto done = sql::run(db,
                           "INSERT INTO retention_executions (execution_id, workspace_id, source_plan_run_id, "
                           "source_plan_sha256, authenticated_account, client_label, request_id, executed_at, "
                           "result_summary_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}')",
                           record.execution_id, workspace_id, plan_run_id, plan_sha256, account, client_label, request,
                           now);
      !done)
    return fail("DB_ERROR: Failed to insert retention execution header: " + done.error());

  // Both inserts are prepared once and reused for every action, so each helper below must reset
  // its statement before binding again.
  auto insert_action = sqlite::prepare(
      db,
      "INSERT INTO retention_execution_actions (execution_id, source_plan_run_id, source_action_seq, record_type, "
      "record_id, mutation_kind, before_state_sha256, after_state_sha256, tombstone_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert_action) return fail("DB_ERROR: " + insert_action.error());
  auto insert_tombstone = sqlite::prepare(db,
                                          "INSERT INTO evidence_tombstones (workspace_id, record_type, record_id, "
                                          "execution_id, tombstoned_at, reason_code) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert_tombstone) return fail("DB_ERROR: " + insert_tombstone.error());

  // Records what was done for one action. `tombstone` is null when the action created none.
  // Failures come back without the prefix, which the callers add.
  auto write_action = [&](const ActionRow& a, const char* kind, const std::string& before, const std::string& after,
                          std::optional<std::int64_t> tombstone) -> Result<void> {
    (void)insert_action->reset();
    TRY(sql::bind_all(*insert_action, record.execution_id, plan_run_id, a.action_seq, a.record_type, a.record_id,
                      std::string(kind), before, after, tombstone));
    TRY(sqlite::execute(*insert_action));
    return ok();
  };
  // Returns the new row's id. It must be read straight after this insert, because the next insert
  // on the same connection, such as the action row, replaces it.
  auto write_tombstone = [&](const ActionRow& a) -> Result<std::int64_t> {
    (void)insert_tombstone->reset();
    TRY(sql::bind_all(*insert_tombstone, workspace_id, a.record_type, a.record_id, record.execution_id, now,
                      a.reason_code));
    TRY(sqlite::execute(*insert_tombstone));
    return sqlite3_last_insert_rowid(db);
  };

  // Refers into the record, so the counts made in the loop are also the ones returned to the
  // caller.
  RetentionExecutionSummary& summary = record.result_summary;
  for (const auto& a : actions) {
    // Counts the noops too. Five actions with two noops, two tombstones and one archived memory
    // give a total of 5.
    ++summary.total_actions_executed;
    if (auto h = hook("action:" + std::to_string(a.action_seq)); !h) return fail("DB_ERROR: " + h.error());
    // Actions that are not eligible still get a row, so a finished execution has one row for every
    // action of the plan. No state check ran for them; both hashes are simply the planned value.
    if (!is_eligible(a)) {
      if (auto w = write_action(a, "noop", a.expected(), a.expected(), std::nullopt); !w)
        return fail("DB_ERROR: Failed to insert noop execution action: " + w.error());
      ++summary.noop_count;
      continue;
    }
    // Tasks, checkpoints and events are not modified themselves; the tombstone is a separate row
    // laid over them. The hash before and after is therefore the same, and the first pass has
    // already matched it to the live state.
    if (a.record_type != "memory") {
      auto tombstone = write_tombstone(a);
      if (!tombstone) return fail("DB_ERROR: Failed to insert evidence tombstone: " + tombstone.error());
      if (auto w = write_action(a, "tombstone_overlay", a.expected(), a.expected(), *tombstone); !w)
        return fail("DB_ERROR: " + w.error());
      ++summary.tombstones_created;
      continue;
    }
    // The branch is chosen by the live lifecycle_state, not by the one stored in the action.
    auto live_state = sqlite::prepare(db, "SELECT lifecycle_state FROM memories WHERE workspace_id = ?1 AND memory_id = ?2");
    if (!live_state) return fail("DB_ERROR: " + live_state.error());
    if (auto b = sql::bind_all(*live_state, workspace_id, a.record_id); !b) return fail("DB_ERROR: " + b.error());
    auto row = live_state->step();
    if (!row) return fail("DB_ERROR: " + row.error());
    if (!*row) return fail("DB_ERROR: Memory '" + a.record_id + "' not found");
    auto lifecycle = sql::text(*live_state, 0);
    if (!lifecycle) return fail("DB_ERROR: " + lifecycle.error());
    // Such a memory is only archived in this execution and gets no tombstone. The branch for
    // 'archived' memories below is the one that writes tombstones.
    if (*lifecycle == "candidate" || *lifecycle == "superseded") {
      // The state and the is_active flag change together, because the active check above treats
      // either one as a sign of an active memory.
      if (auto done = sql::run(db,
                               "UPDATE memories SET lifecycle_state = 'archived', is_active = 0, archived_at = ?1, "
                               "updated_at = ?1, archive_reason = 'retention_policy' WHERE workspace_id = ?2 AND "
                               "memory_id = ?3",
                               now, workspace_id, a.record_id);
          !done)
        return fail("DB_ERROR: Failed to archive memory: " + done.error());
      // Hashed again after the update, on the same connection, so it sees the uncommitted change.
      // This is the one kind of action whose hash before and after come from different states.
      auto after = TRY(hasher.hash(workspace_id, "memory", a.record_id));
      if (auto w = write_action(a, "archive_memory", a.expected(), after, std::nullopt); !w)
        return fail("DB_ERROR: " + w.error());
      ++summary.memories_archived;
    } else if (*lifecycle == "archived") {
      // An already archived memory needs no change to its row, so only the tombstone is added and
      // the planned hash stands for both sides.
      auto tombstone = write_tombstone(a);
      if (!tombstone) return fail("DB_ERROR: Failed to insert memory tombstone overlay: " + tombstone.error());
      if (auto w = write_action(a, "already_archived_tombstone", a.expected(), a.expected(), *tombstone); !w)
        return fail("DB_ERROR: " + w.error());
      ++summary.tombstones_created;
    } else {
      // Any other state, 'active' included, ends the execution. Archivals and tombstones made for
      // earlier actions in this loop are rolled back with it.
      return fail("RETENTION_PLAN_STALE: Memory '" + a.record_id + "' is in illegal state '" + *lifecycle +
                  "' for archival");
    }
  }

  if (auto h = hook("summary"); !h) return fail("DB_ERROR: Failed to update execution result summary: " + h.error());
  // Replaces the '{}' placeholder with the final counts. A later call for the same plan parses
  // this text to rebuild its result.
  if (auto done = sql::run(db, "UPDATE retention_executions SET result_summary_json = ?1 WHERE execution_id = ?2",
                           summary_text(summary), record.execution_id);
      !done)
    return fail("DB_ERROR: Failed to update execution result summary: " + done.error());

  // The journal event is appended inside the same transaction, so there is no execution without
  // its event and no event for an execution that was rolled back.
  events::NewEvent event;
  event.workspace_id = workspace_id;
  event.kind = events::EventKind::Mutation;
  event.tool_name = "execute_retention";
  event.request_id = request;
  event.status = events::EventStatus::Succeeded;
  event.target_refs = {"retention_plan:" + plan_run_id, "retention_execution:" + record.execution_id};
  event.change_id = record.execution_id;
  // Both hashes are the plan's, because execution leaves the plan itself unchanged. The hashes of
  // the affected records are in the execution's action rows.
  event.before_sha256 = plan_sha256;
  event.after_sha256 = plan_sha256;
  event.exit_code = 0;
  event.duration_ms = 0;
  event.summary = "Executed retention plan '" + plan_run_id + "' (archived " + std::to_string(summary.memories_archived) +
                  " memories, created " + std::to_string(summary.tombstones_created) + " tombstones)";
  event.client_note = client_label;
  if (auto h = hook("journal"); !h) return fail("DB_ERROR: Failed to append retention execution event: " + h.error());
  // The event is moved from and must not be used after this call.
  if (auto appended = events::append_event(db, std::move(event)); !appended)
    return fail("DB_ERROR: Failed to append retention execution event: " + appended.error());

  // This hook runs before the commit, so an error here still discards every write above.
  if (auto h = hook("commit"); !h) return fail("DB_ERROR: Failed to commit retention execution: " + h.error());
  if (auto committed = tx->commit(); !committed)
    return fail("DB_ERROR: Failed to commit retention execution: " + committed.error());
  // Reached only after a successful commit, so a returned new record always stands for stored
  // rows.
  return record;
}

}  // namespace harness::governance
