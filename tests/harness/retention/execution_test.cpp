// Executing stored plans on a real harness.db: the writes of a first execution, the answer of a
// second, every refusal, and a failure injected at each write rolling all of it back.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "harness/retention/compact_writer.hpp"
#include "harness/retention/execution.hpp"
#include "harness/retention/plan.hpp"
#include "harness/retention/plan_hash.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/queries.hpp"
#include "harness/retention/state_hash.hpp"
#include "retention_fixture.hpp"

namespace retention_test {
namespace {

using namespace harness::governance;
// Evaluation time for the plans below, day 1000 written as seconds in text. The seeded records
// date from day 500, so they are 500 days old at that moment, long enough for the default policy
// to find the candidate, the archived memory, the task, the checkpoint and the event eligible.
const std::string kNow = std::to_string(1000 * kDay);

// Seeds six records that give a plan of six actions: one archival, four tombstones and one noop.
// The expected strings in the tests depend on these ids and on the order in which the plan lists
// them.
class ExecutionTest : public RetentionFixture {
 protected:
  // The base SetUp runs first because the inserts below go through the fixture's own helpers and
  // database.
  void SetUp() override {
    RetentionFixture::SetUp();
    const auto old = std::to_string(500 * kDay);
    add_task("t_old", "completed", old, old);
    add_checkpoint("cp_old", "t_old", 1, old);
    add_memory({.id = "m_cand", .state = "candidate", .created_at = old, .updated_at = old});
    // archived_at has to be set here. An archived memory with no such date is planned as protected
    // with RETENTION_TIMESTAMP_INVALID, and then no tombstone would be made for it.
    add_memory({.id = "m_arch", .state = "archived", .created_at = old, .updated_at = old, .archived_at = old});
    // An active memory is a root of the protection graph. This one names no checkpoint, task or
    // older memory, so it protects none of the other records and its own action ends as a noop.
    add_memory({.id = "m_live", .state = "active", .created_at = old, .updated_at = old});
    // The event's id comes from the insert, so it is kept for the expected strings.
    event_id = add_event(old);
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. After a failed plan the
  // caller gets an empty run id, so the execution that follows fails as well.
  std::string make_plan() {
    auto p = plan_retention(db(), ws, kNow, "alice", std::nullopt, "req-plan", roots);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? p->run_id : "";
  }

  // Passes the account and request id with spaces around them, so a record showing "alice" and
  // "req-exec" proves that they are trimmed. An empty workspace argument stands for the fixture's
  // own.
  Result<RetentionExecutionRecord> execute(const std::string& run_id, const ExecutionFaultHook& hook = nullptr,
                                           const std::string& workspace = "") {
    return execute_retention(db(), workspace.empty() ? ws : workspace, run_id, " alice ", "label", " req-exec ", roots,
                             hook);
  }

  // Rewrites the stored plan hash over the stored rows, as if the tampered plan had been made so.
  void rehash(const std::string& run_id) {
    // Reads the rows back as they now stand, tampering included, and hashes those. With the plan
    // hash matching again, execution gets past that check and reaches the later one a case is
    // aimed at.
    auto details = get_retention_run(db(), run_id, roots);
    ASSERT_TRUE(details.has_value() && details->has_value());
    const auto& r = (*details)->run;
    // The policy hash is copied from the row, not computed from the policy text. Policy text that
    // was changed alone therefore still disagrees with its own hash after this call.
    CanonicalPlanV1 plan{run_id, r.workspace_id, r.policy_id, r.cutoff_time, r.effective_policy_version,
                         r.effective_policy_sha256, r.effective_policy_json, r.policy_persisted, {}};
    for (const auto& a : (*details)->actions)
      plan.actions.push_back({a.record_type, a.record_id, a.lifecycle_state, a.decision, a.reason_code,
                              string_array_json(a.protected_by_refs), a.expected_state_sha256.value_or("")});
    run("UPDATE retention_runs SET plan_sha256 = ?1 WHERE run_id = ?2", compute_canonical_plan_sha256(plan), run_id);
  }

  std::string event_id;
};

TEST_F(ExecutionTest, ArchivesTombstonesAuditsAndJournalsOnce) {
  const std::string run_id = make_plan();
  // The clock moves only after planning, to day 2000, so the timestamps written by execution can
  // be told from the plan's cutoff at day 1000.
  harness_test::ClockOverride clock(2000 * kDay);
  auto first = execute(run_id);
  ASSERT_TRUE(first.has_value()) << first.error();
  // In order: six actions processed, one memory archived, four tombstones created, one noop.
  EXPECT_EQ(first->result_summary, (RetentionExecutionSummary{6, 1, 4, 1}));
  EXPECT_EQ(first->authenticated_account, "alice");
  EXPECT_EQ(first->request_id, "req-exec");
  const std::string t = std::to_string(2000 * kDay);
  EXPECT_EQ(first->executed_at, t);

  // The columns are joined without separators: the state, is_active as 0, then archived_at and
  // updated_at, both at execution time, and the reason.
  EXPECT_EQ(text_of("SELECT lifecycle_state || is_active || archived_at || updated_at || archive_reason FROM memories "
                    "WHERE memory_id = 'm_cand'"),
            "archived0" + t + t + "retention_policy");
  // m_cand does not appear here. A candidate is only archived by this execution, and a tombstone
  // is written just for the memory that was archived already.
  EXPECT_EQ(text_of("SELECT group_concat(record_type || ':' || record_id || ':' || reason_code || ':' || "
                    "tombstoned_at, ',') FROM (SELECT * FROM evidence_tombstones ORDER BY tombstone_id)"),
            "memory:m_arch:ARCHIVED_TTL_EXPIRED:" + t + ",task:t_old:COMPLETED_TASK_TTL_EXPIRED:" + t +
                ",checkpoint:cp_old:CHECKPOINT_TTL_EXPIRED:" + t + ",event:" + event_id +
                ":EVENT_PAYLOAD_RETENTION_ELIGIBLE:" + t);
  // The comparison of the two state hashes prints as 1 when they are equal. Only archive_memory
  // changes its record and shows 0. Tombstones lie over the record and leave its state as it was,
  // so those rows show 1 along with the tombstone's id.
  EXPECT_EQ(text_of("SELECT group_concat(record_id || '=' || mutation_kind || '=' || (before_state_sha256 = "
                    "after_state_sha256) || '=' || ifnull(tombstone_id, '-'), ',') FROM (SELECT * FROM "
                    "retention_execution_actions ORDER BY execution_action_seq)"),
            "m_cand=archive_memory=0=-,m_arch=already_archived_tombstone=1=1,m_live=noop=1=-,t_old=tombstone_overlay=1=2,"
            "cp_old=tombstone_overlay=1=3," + event_id + "=tombstone_overlay=1=4");
  // One journal event stands for the whole execution. Its change_id is the execution id, its
  // target refs name both plan and execution, and its before and after hashes are equal.
  EXPECT_EQ(text_of("SELECT summary || '|' || target_refs_json || '|' || change_id || '|' || request_id || '|' || "
                    "client_note || '|' || (before_sha256 = after_sha256) FROM events WHERE tool_name = "
                    "'execute_retention'"),
            "Executed retention plan '" + run_id + "' (archived 1 memories, created 4 tombstones)|[\"retention_plan:" +
                run_id + "\",\"retention_execution:" + first->execution_id + "\"]|" + first->execution_id +
                "|req-exec|label|1");
  // The plan's own rows are not marked as executed. What was done is kept in the execution tables,
  // so the stored plan stays as it was hashed.
  EXPECT_EQ(count("SELECT count(*) FROM retention_actions WHERE executed = 1"), 0);

  // The execution reads back as it was answered.
  auto details = get_retention_execution(db(), ws, first->execution_id, roots);
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(util::compact(to_json(details->execution)), util::compact(to_json(*first)));
  EXPECT_EQ(details->actions.size(), 6u);

  // Twice: the same record, nothing written, even after the policy and a record changed.
  ASSERT_TRUE(set_retention_policy(db(), ws, RetentionPolicy{}, "bob", std::nullopt, "r", std::nullopt, roots));
  run("UPDATE memories SET content = 'changed' WHERE memory_id = 'm_cand'");
  // Taken after both changes, so the comparison below covers only what the second call writes.
  const std::string before = snapshot();
  // On a first execution either change would be refused, the new policy as POLICY_STALE and the
  // edited memory as PLAN_STALE. The repeat must therefore find the finished execution by its plan
  // before those checks can refuse it.
  auto second = execute(run_id);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(util::compact(to_json(*second)), util::compact(to_json(*first)));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ExecutionTest, PlanWithoutActionsAndOnlyNoops) {
  // Everything young: only protected and excluded actions.
  auto p = plan_retention(db(), ws, std::to_string(500 * kDay), "alice", std::nullopt, std::nullopt, roots);
  ASSERT_TRUE(p.has_value());
  // The plan was evaluated at day 500, when the records have an age of zero. It still holds six
  // actions, one for each seeded record, and an execution is recorded even though none of them
  // changes anything.
  auto noops = execute(p->run_id);
  ASSERT_TRUE(noops.has_value()) << noops.error();
  EXPECT_EQ(noops->result_summary, (RetentionExecutionSummary{6, 0, 0, 6}));
  EXPECT_EQ(count("SELECT count(*) FROM evidence_tombstones"), 0);

  auto requires_archival = plan_requires_memory_archival(db(), ws, p->run_id);
  ASSERT_TRUE(requires_archival.has_value());
  EXPECT_FALSE(*requires_archival);
  // Here a plan of another workspace counts as not found, while execute_retention answers the same
  // situation with WORKSPACE_MISMATCH.
  auto other = plan_requires_memory_archival(db(), "ws_other", p->run_id);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "RETENTION_PLAN_NOT_FOUND: Plan run '" + p->run_id + "' not found for workspace 'ws_other'");
  // A new plan at day 1000 finds m_cand eligible, which is the action that needs an archival. The
  // noop execution above left the records as they were, so they can be planned again.
  auto yes = plan_requires_memory_archival(db(), ws, make_plan());
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
}

TEST_F(ExecutionTest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    // Runs after the plan is stored and before it is executed. It is null when a case needs no
    // change to the database.
    std::function<void(const std::string& run_id)> spoil;
    std::string error;  // the start of the refusal
  };
  // The cases share one database and most of their edits to records stay in place, so their order
  // matters. Each case makes a new plan, which freezes the state left by the ones before it.
  const Case cases[] = {
      {"unknown plan", nullptr, "RETENTION_PLAN_NOT_FOUND: Plan run 'run_nope' not found"},
      {"tampered reason",
       [this](const std::string& id) {
         // There is no rehash here, so the stored hash no longer fits the rows. Even the reason of
         // a noop action is covered by the plan hash.
         run("UPDATE retention_actions SET reason_code = 'X' WHERE run_id = ?1 AND record_id = 'm_live'", id);
       },
       "RETENTION_PLAN_CORRUPT: Plan SHA-256 verification failed"},
      {"corrupt frozen policy",
       [this](const std::string& id) {
         run("UPDATE retention_runs SET effective_policy_json = '{\"protect_referenced_evidence\":true,"
             "\"hard_delete_enabled\":false}' WHERE run_id = ?1", id);
         // Without this the plan hash check would refuse first, and the mismatch between the
         // policy text and its hash would not be reached.
         rehash(id);
       },
       "RETENTION_PLAN_CORRUPT: Plan effective_policy_json hash mismatch"},
      {"policy replaced",
       [this](const std::string&) {
         // The new policy has the same values as the default that the plan froze. The refusal
         // therefore rests on the revision having changed, not on the rules being different.
         ASSERT_TRUE(set_retention_policy(db(), ws, RetentionPolicy{}, "bob", std::nullopt, "r", std::nullopt, roots));
       },
       "RETENTION_PLAN_POLICY_STALE: Current effective governance policy revision does not match the frozen plan"},
      {"corrupt current policy",
       [this](const std::string& id) {
         // The plan is bound to a stored revision whose text is then changed under its hash.
         auto rev = set_retention_policy(db(), ws, RetentionPolicy{}, "bob", std::nullopt, "r", std::nullopt, roots);
         ASSERT_TRUE(rev.has_value());
         // Makes the plan look as if it had been made under this revision. The policy hash needs
         // no update, since both sides hold the default values. Version 1 fits because the
         // policies are deleted after each case.
         run("UPDATE retention_runs SET policy_id = ?1, effective_policy_version = 1, policy_persisted = 1 "
             "WHERE run_id = ?2", rev->policy_id, id);
         rehash(id);
         run("UPDATE governance_policies SET policy_json = '{\"protect_referenced_evidence\":true,"
             "\"hard_delete_enabled\":false}'");
       },
       "POLICY_CORRUPT: Current governance policy hash mismatch"},
      {"stale record", [this](const std::string&) { run("UPDATE tasks SET updated_at = '7' WHERE task_id = 't_old'"); },
       "RETENTION_PLAN_STALE: Record 'task:t_old' state has changed since plan was created (expected SHA: "},
      {"archived by another route",
       [this](const std::string&) {
         // The memory is now in the very state the plan would give it, yet this is refused as a
         // change and not counted as work already done.
         run("UPDATE memories SET lifecycle_state = 'archived', archived_at = '1' WHERE memory_id = 'm_cand'");
       },
       "RETENTION_PLAN_STALE: Record 'memory:m_cand' state has changed"},
      {"newly referenced checkpoint",
       [this](const std::string&) { add_memory({.id = "m_new", .state = "active", .checkpoint_id = "cp_old"}); },
       // The checkpoint reaches its task, which comes first in plan order.
       "RETENTION_PLAN_STALE: Task 't_old' has become referenced by active entities since plan creation"},
      {"already tombstoned",
       [this](const std::string&) {
         // Another plan's execution covered the record meanwhile.
         run("INSERT INTO retention_executions (execution_id, workspace_id, source_plan_run_id, source_plan_sha256, "
             "authenticated_account, request_id, executed_at) VALUES ('exec_other', ?1, ?2, 'h', 'a', 'r', '1')",
             ws, make_plan());
         // The tombstone names exec_other, which was inserted just before. That execution belongs
         // to a second plan made for the purpose, so the plan under test still has no execution of
         // its own.
         run("INSERT INTO evidence_tombstones (workspace_id, record_type, record_id, execution_id, tombstoned_at, "
             "reason_code) VALUES (?1, 'memory', 'm_arch', 'exec_other', '1', 'X')", ws);
       },
       "RETENTION_PLAN_STALE: Record 'memory:m_arch' is already tombstoned"},
      {"illegal state",
       [this](const std::string& id) {
         // The table's checks would reject the state 'frozen', so they are off for this one update
         // and on again right after it.
         exec("PRAGMA ignore_check_constraints = ON");
         run("UPDATE memories SET lifecycle_state = 'frozen', is_active = 0 WHERE memory_id = 'm_live'");
         exec("PRAGMA ignore_check_constraints = OFF");
         auto hash = compute_record_expected_state_sha256(db(), ws, "memory", "m_live");
         // The noop is turned into an eligible action bound to the memory's present hash. With
         // that and the rehash, both the plan hash and the state comparison pass, and only the
         // check on the lifecycle state is left to refuse.
         run("UPDATE retention_actions SET decision = 'eligible', expected_state_sha256 = ?1 WHERE run_id = ?2 AND "
             "record_id = 'm_live'", hash.value(), id);
         rehash(id);
       },
       "RETENTION_PLAN_STALE: Memory 'm_live' is in illegal state 'frozen' for archival"},
      {"legacy plan",
       [this](const std::string& id) { run("UPDATE retention_runs SET plan_schema_version = 0 WHERE run_id = ?1", id); },
       "RETENTION_PLAN_LEGACY_NOT_EXECUTABLE: Historical retention plan was created before execution snapshot binding "
       "was introduced and cannot be executed safely"},
      {"unbound plan",
       [this](const std::string& id) { run("UPDATE retention_runs SET plan_sha256 = '' WHERE run_id = ?1", id); },
       "RETENTION_PLAN_LEGACY_NOT_EXECUTABLE: Plan missing plan_sha256 binding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string run_id = make_plan();
    if (c.spoil) c.spoil(run_id);
    if (c.name == "unknown plan") run_id = "run_nope";
    // Taken after the spoiling, so it shows what execution itself writes and not the edits of the
    // case.
    const std::string before = snapshot();
    auto result = execute(run_id);
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, because some messages go on with hashes that differ between
    // runs.
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << result.error();
    EXPECT_EQ(snapshot(), before);
    // Removes what would spoil the next plan: a stored policy would replace the default, and m_new
    // would keep protecting cp_old and t_old.
    exec("DELETE FROM governance_policies; DELETE FROM memories WHERE memory_id = 'm_new'");
  }

  const std::string run_id = make_plan();
  auto mismatch = execute(run_id, nullptr, "ws_other");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "WORKSPACE_MISMATCH: Plan '" + run_id + "' belongs to workspace '" + ws +
                                  "', requested workspace is 'ws_other'");
  // Both values hold only white space, so they count as empty once trimmed. The tuples deduce to
  // the same type of three character pointers, which the braced list needs.
  for (const auto& [account, request, error] :
       {std::tuple{" ", "r", "INVALID_ARGUMENT: authenticated_account cannot be empty"},
        std::tuple{"a", "\t", "INVALID_ARGUMENT: request_id cannot be empty"}}) {
    auto refused = execute_retention(db(), ws, run_id, account, std::nullopt, request, roots);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error);
  }
}

TEST_F(ExecutionTest, FailureAtAnyWriteRollsEverythingBack) {
  const std::string run_id = make_plan();
  const std::string before = snapshot();
  std::vector<std::string> steps;
  {
    // A dry run that records the steps, then fails at the commit.
    auto recorded = execute(run_id, [&](std::string_view step) -> Result<void> {
      // Copied into a string, since the view need not outlive the call.
      steps.emplace_back(step);
      // Failing at the commit lets the run pass through the other steps and still leaves the plan
      // unexecuted. Had it succeeded, the later calls would just return the stored record and
      // reach no write.
      return step == "commit" ? fail("injected") : ok();
    });
    ASSERT_FALSE(recorded.has_value());
  }
  ASSERT_EQ(steps.size(), 10u);  // header, the six actions, summary, journal, commit
  for (const auto& target : steps) {
    SCOPED_TRACE(target);
    // Fails at one step by its name and lets the ones before it write, so the snapshot shows
    // whether those earlier writes were undone too.
    auto failed = execute(run_id, [&](std::string_view step) -> Result<void> {
      return step == target ? fail("injected") : ok();
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("injected"), std::string::npos);
    EXPECT_EQ(snapshot(), before);
  }
  // After eleven failed attempts, the recording run and one for each of the ten steps, the same
  // plan still executes. A failed attempt must leave no execution record behind that would answer
  // in its place.
  auto done = execute(run_id);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_NE(snapshot(), before);
}

}  // namespace
}  // namespace retention_test
