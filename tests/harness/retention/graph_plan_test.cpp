// The protection graph and the planning ladder on a real harness.db.
#include <gtest/gtest.h>

#include "harness/retention/graph.hpp"
#include "harness/retention/plan.hpp"
#include "harness/retention/plan_hash.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/queries.hpp"
#include "harness/retention/state_hash.hpp"
#include "retention_fixture.hpp"

namespace retention_test {
namespace {

using namespace harness::governance;
using Graph = LiveReferenceProtectionGraph;

class GraphTest : public RetentionFixture {
 protected:
  // On an error the test is marked as failed and an empty graph is returned, so the caller's
  // checks can still run.
  Graph graph() {
    auto g = compute_live_reference_protection_graph_in_tx(db(), ws);
    EXPECT_TRUE(g.has_value()) << g.error();
    return g.value_or(Graph{});
  }
};

// The four records point at one another, but none is an active memory or a task in progress or
// paused. Links alone protect nothing without such a root, and a candidate memory is not one.
TEST_F(GraphTest, NoLiveRootsProtectNothing) {
  add_task("t_done", "completed", "1", "2", "cp_1");
  add_checkpoint("cp_1", "t_done", 1, "1", 1);
  add_event("1", "t_done");
  add_memory({.id = "m_cand", .state = "candidate", .task_id = "t_done", .checkpoint_id = "cp_1"});
  const Graph g = graph();
  EXPECT_TRUE(g.protected_memory_ids.empty());
  EXPECT_TRUE(g.protected_task_ids.empty());
  EXPECT_TRUE(g.protected_checkpoint_ids.empty());
  EXPECT_TRUE(g.protected_event_seqs.empty());
}

// There are two roots. m_a leads to m_b and on to m_c, and through cp_early to t_done, from there
// to cp_late and e1, and to the anchor event. t_paused protects itself and e_paused.
TEST_F(GraphTest, ReachesThroughSupersedesCheckpointsTasksAndEvents) {
  add_task("t_done", "completed", "1", "5", "cp_late");
  const std::string e1 = add_event("1", "t_done");
  // This event has no task and no checkpoint anchored at it, so it must stay outside the graph.
  const std::string e_free = add_event("1");
  const std::string e_anchor = add_event("1");
  // e_anchor has no task either. The sequence number stored in this checkpoint is the only way to
  // reach it.
  add_checkpoint("cp_early", "t_done", 1, "2", parse_event_seq(e_anchor).value());
  add_checkpoint("cp_late", "t_done", 2, "3", 0);
  add_memory({.id = "m_c", .state = "superseded"});
  add_memory({.id = "m_b", .state = "superseded", .supersedes = "m_c"});
  add_memory({.id = "m_a", .state = "active", .checkpoint_id = "cp_early", .supersedes = "m_b"});
  add_task("t_paused", "paused", "4");
  const std::string e_paused = add_event("4", "t_paused");

  const Graph g = graph();
  // Memories, tasks and checkpoints are compared as whole sets, so an extra member fails too.
  // Events are checked one at a time, with e_free as the one that must be absent.
  EXPECT_EQ(g.protected_memory_ids, (std::unordered_set<std::string>{"m_a", "m_b", "m_c"}));
  EXPECT_EQ(g.protected_task_ids, (std::unordered_set<std::string>{"t_done", "t_paused"}));
  EXPECT_EQ(g.protected_checkpoint_ids, (std::unordered_set<std::string>{"cp_early", "cp_late"}));
  EXPECT_TRUE(g.protected_event_seqs.contains(parse_event_seq(e1).value()));
  EXPECT_TRUE(g.protected_event_seqs.contains(parse_event_seq(e_anchor).value()));
  EXPECT_TRUE(g.protected_event_seqs.contains(parse_event_seq(e_paused).value()));
  EXPECT_TRUE(g.protected_event_seqs.contains(0));  // cp_late's anchor, matching no event
  EXPECT_FALSE(g.protected_event_seqs.contains(parse_event_seq(e_free).value()));
}

TEST_F(GraphTest, SupersedesCycleTerminates) {
  add_memory({.id = "m_x", .state = "superseded"});
  add_memory({.id = "m_y", .state = "superseded", .supersedes = "m_x"});
  // Closes the loop m_x to m_y and back to m_x. It takes an update because m_y did not exist when
  // m_x was inserted.
  run("UPDATE memories SET supersedes_memory_id = 'm_y' WHERE memory_id = 'm_x'");
  // Leads from a live root into the loop. The walk has to stop at memories it has already seen, or
  // it would go round forever.
  add_memory({.id = "m_root", .state = "active", .supersedes = "m_x"});
  EXPECT_EQ(graph().protected_memory_ids, (std::unordered_set<std::string>{"m_root", "m_x", "m_y"}));
}

class PlanTest : public RetentionFixture {
 protected:
  // An evaluation time of nullopt makes the plan take the current clock.
  Result<RetentionPlanResponse> plan(const std::optional<std::string>& at) {
    return plan_retention(db(), ws, at, "alice", std::nullopt, "req", roots);
  }
  // The pointer leads into the items of p, so it is valid only as long as p lives and its items
  // are unchanged.
  const RetentionActionItem* item(const RetentionPlanResponse& p, const std::string& id) {
    for (const auto& i : p.items)
      if (i.record_id == id) return &i;
    ADD_FAILURE() << "no item " << id;
    return nullptr;
  }
};

// An evaluation time is an unsigned 64-bit count of seconds: a leading plus and zeros are
// accepted, while a minus, a space, a fraction or a plus alone are not. 18446744073709551615 is
// the largest value, and one more overflows.
TEST_F(PlanTest, EvaluatedAtTable) {
  struct Case {
    std::optional<std::string> at;
    std::string error;
  } cases[] = {
      {"+0000100", ""},
      {"18446744073709551615", ""},
      {"", "cannot parse integer from empty string"},
      {"-5", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.at);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error();
      // The text is kept as it was given: "+0000100" is answered and stored in that form, not as
      // "100".
      EXPECT_EQ(p->evaluated_at, *c.at);
      EXPECT_EQ(text_of("SELECT cutoff_time FROM retention_runs WHERE run_id = '" + p->run_id + "'"), *c.at);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), "INVALID_ARGUMENT: evaluated_at must be unix epoch timestamp in seconds: " + c.error);
    }
  }
  // Set only now, for the call without a time. The cases above bring their own.
  harness_test::ClockOverride clock(1234);
  auto now = plan(std::nullopt);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->evaluated_at, "1234");
}

TEST_F(PlanTest, EmptyWorkspaceStoresAnEmptyRun) {
  auto p = plan("100");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->items.empty());
  EXPECT_EQ(p->policy_id, "default");
  // The last two characters are policy_persisted and the policy version, both 0 because the
  // built-in default is in force and no revision is stored.
  EXPECT_EQ(text_of("SELECT result_summary_json || policy_persisted || effective_policy_version FROM retention_runs"),
            R"({"eligible":0,"protected":0,"excluded":0,"actionable":0,"total_evaluated":0}00)");
  EXPECT_EQ(count("SELECT count(*) FROM retention_actions"), 0);
  // The run id is part of the hash and is known only after planning, so the expected hash is built
  // here from the returned id, the default policy and an empty list of actions.
  CanonicalPlanV1 expected{p->run_id, ws, "default", "100", 0, compute_policy_sha256(RetentionPolicy{}),
                           policy_text(RetentionPolicy{}), false, {}};
  EXPECT_EQ(text_of("SELECT plan_sha256 FROM retention_runs"), compute_canonical_plan_sha256(expected));
}

TEST_F(PlanTest, LadderDecisions) {
  const std::int64_t E = 1000 * kDay;
  // Gives the time so many seconds before E. A negative argument lies after it, as at(-1) does by
  // one second.
  auto at = [&](std::int64_t seconds_before) { return std::to_string(E - seconds_before); };
  RetentionPolicy policy;  // defaults, but no time to live for superseded memories
  // With no limit set, a superseded memory is protected as NO_TTL_CONFIGURED however old it is.
  policy.superseded_memory_ttl_days = std::nullopt;
  // Storing the policy also writes a journal event, which the plan then evaluates like any other
  // event.
  ASSERT_TRUE(set_retention_policy(db(), ws, policy, "alice", std::nullopt, "r", std::nullopt, roots).has_value());

  add_memory({.id = "m_active", .state = "active", .created_at = at(999 * kDay)});
  // Thirty days less an hour counts as 29 whole days, since ages are rounded down. That is one
  // short of the limit of 30, which the next memory reaches exactly.
  add_memory({.id = "m_cand_29", .state = "candidate", .created_at = at(30 * kDay - 3600)});
  add_memory({.id = "m_cand_30", .state = "candidate", .created_at = at(30 * kDay)});
  // One second after E gives an invalid timestamp, not an age of zero. Created exactly at E, the
  // next memory is valid with age 0.
  add_memory({.id = "m_cand_future", .state = "candidate", .created_at = at(-1)});
  add_memory({.id = "m_cand_now", .state = "candidate", .created_at = at(0)});
  add_memory({.id = "m_cand_junk", .state = "candidate", .created_at = "soon"});
  // Age for an archived memory runs from archived_at. Without it the memory is protected, and no
  // other date is used in its place.
  add_memory({.id = "m_arch_no_date", .state = "archived"});
  add_memory({.id = "m_arch_old", .state = "archived", .archived_at = at(200 * kDay)});
  // Two reasons apply to this memory: it has no time to live, and m_live refers to it. The reason
  // code reports the first, while the refs still name the graph. Its age of 500 days comes from
  // updated_at.
  add_memory({.id = "m_sup_ref", .state = "superseded", .updated_at = at(500 * kDay)});
  add_memory({.id = "m_live", .state = "active", .supersedes = "m_sup_ref"});
  // A task in progress is a root, so it protects itself and, further down, the event that belongs
  // to it.
  add_task("t_run", "in_progress", at(kDay));
  add_task("t_done_no_date", "completed", at(kDay));
  // Created 100 days before E and finished 91 days before it. The expected age is 91, so the limit
  // runs from the end of the task and not from its creation.
  add_task("t_done", "completed", at(100 * kDay), at(91 * kDay));
  add_task("t_ab", "abandoned", at(100 * kDay), at(30 * kDay));
  add_checkpoint("cp_old", "t_done", 1, at(95 * kDay));
  const std::string ev_old = add_event(at(181 * kDay));
  // Has the same age as ev_old and differs only in belonging to the running task, so the reference
  // alone makes it protected.
  const std::string ev_run = add_event(at(181 * kDay), "t_run");

  auto p = plan(std::to_string(E));
  ASSERT_TRUE(p.has_value()) << p.error();
  struct Expect {
    std::string id;
    std::string decision;
    std::string reason;
    // Empty where the decision is reached without a usable age, as for active memories, running
    // tasks and bad timestamps.
    std::optional<std::uint32_t> age;
    std::vector<std::string> refs;
  } expected[] = {
      {"m_active", "excluded", "ACTIVE_MEMORY_EXCLUDED", std::nullopt, {}},
      {"m_cand_29", "protected", "MEMORY_TTL_NOT_EXPIRED", 29, {}},
      {"m_cand_30", "eligible", "CANDIDATE_TTL_EXPIRED", 30, {}},
      {"m_cand_future", "protected", "RETENTION_TIMESTAMP_INVALID", std::nullopt, {}},
      {"m_cand_now", "protected", "MEMORY_TTL_NOT_EXPIRED", 0, {}},
      {"m_cand_junk", "protected", "RETENTION_TIMESTAMP_INVALID", std::nullopt, {}},
      {"m_arch_no_date", "protected", "RETENTION_TIMESTAMP_INVALID", std::nullopt, {}},
      {"m_arch_old", "eligible", "ARCHIVED_TTL_EXPIRED", 200, {}},
      {"m_sup_ref", "protected", "NO_TTL_CONFIGURED", 500, {"transitive_dependency_graph"}},
      {"t_run", "protected", "TASK_ACTIVE_OR_PAUSED", std::nullopt, {"live_task_state"}},
      {"t_done_no_date", "protected", "RETENTION_TIMESTAMP_INVALID", std::nullopt, {}},
      {"t_done", "eligible", "COMPLETED_TASK_TTL_EXPIRED", 91, {}},
      {"t_ab", "eligible", "ABANDONED_TASK_TTL_EXPIRED", 30, {}},
      {"cp_old", "eligible", "CHECKPOINT_TTL_EXPIRED", 95, {}},
      {ev_old, "eligible", "EVENT_PAYLOAD_RETENTION_ELIGIBLE", 181, {}},
      {ev_run, "protected", "RETENTION_PROTECTED_BY_REFERENCE", 181, {"transitive_dependency_graph"}},
      {"m_live", "excluded", "ACTIVE_MEMORY_EXCLUDED", std::nullopt, {}},
  };
  // One more item: the policy revision's own journal event, stamped after E.
  ASSERT_EQ(p->items.size(), std::size(expected) + 1);
  // Looked up by id, so this table does not fix the order of the plan.
  for (const auto& e : expected) {
    const auto* i = item(*p, e.id);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->decision, e.decision) << e.id;
    EXPECT_EQ(i->reason_code, e.reason) << e.id;
    EXPECT_EQ(i->age_days, e.age) << e.id;
    EXPECT_EQ(i->protected_by_refs, e.refs) << e.id;
    // Hashed again after planning. Planning leaves the records alone, so both values must agree,
    // and execution later uses the stored one to notice changes.
    EXPECT_EQ(i->expected_state_sha256, compute_record_expected_state_sha256(db(), ws, i->record_type, e.id).value());
  }
  EXPECT_EQ(item(*p, "t_done")->lifecycle_state, "completed");
  // Checkpoints carry no lifecycle state, so the field stays empty for them.
  EXPECT_EQ(item(*p, "cp_old")->lifecycle_state, std::nullopt);
  EXPECT_EQ(p->summary.eligible, 6u);
  EXPECT_EQ(p->summary.actionable, 6u);
  EXPECT_EQ(p->summary.excluded, 2u);
  // Nine of these are in the table above and the tenth is the policy's journal event, which lies
  // after E. With 6 eligible and 2 excluded that makes 18.
  EXPECT_EQ(p->summary.protected_count, 10u);
  EXPECT_EQ(p->summary.total_evaluated, 18u);
  EXPECT_EQ(count("SELECT count(*) FROM retention_actions"), 18);

  // The stored run reads back with the same decisions, without age_days.
  auto details = get_retention_run(db(), p->run_id, roots);
  ASSERT_TRUE(details.has_value() && details->has_value());
  ASSERT_EQ((*details)->actions.size(), 18u);
  EXPECT_EQ((*details)->actions[0].record_id, "m_active");
  EXPECT_FALSE((*details)->actions[1].age_days.has_value());
  EXPECT_EQ((*details)->run.result_summary, p->summary);

  // A tombstone excludes even a live record.
  run("INSERT INTO retention_executions (execution_id, workspace_id, source_plan_run_id, source_plan_sha256, "
      "authenticated_account, request_id, executed_at) VALUES ('exec_x', ?1, ?2, 'h', 'a', 'r', '1')",
      ws, p->run_id);
  // Covers two live records, m_active and t_run, and two events: ev_old under its full id and
  // ev_run under its bare sequence number.
  run("INSERT INTO evidence_tombstones (workspace_id, record_type, record_id, execution_id, tombstoned_at, "
      "reason_code) VALUES (?1, 'memory', 'm_active', 'exec_x', '1', 'X'), (?1, 'task', 't_run', 'exec_x', '1', 'X'),"
      "(?1, 'event', ?2, 'exec_x', '1', 'X'), (?1, 'event', ?3, 'exec_x', '1', 'X')",
      ws, ev_old, std::to_string(parse_event_seq(ev_run).value()));
  auto again = plan(std::to_string(E));
  ASSERT_TRUE(again.has_value());
  // Both are live and would get another reason without the tombstone, so the tombstone has to be
  // looked at first.
  for (const char* id : {"m_active", "t_run"})
    EXPECT_EQ(item(*again, id)->reason_code, "RETENTION_ALREADY_TOMBSTONED") << id;
  EXPECT_EQ(item(*again, ev_old)->reason_code, "RETENTION_ALREADY_TOMBSTONED");
  EXPECT_EQ(item(*again, ev_run)->reason_code, "RETENTION_PROTECTED_BY_REFERENCE");  // tombstone by seq alone
}

TEST_F(PlanTest, RecordThatCannotBeHashedFailsThePlanAndStoresNothing) {
  add_task("t_bad", "completed", "1", "2");
  exec("PRAGMA ignore_check_constraints = ON");
  // The byte ff cannot occur in valid UTF-8. The cast stores it as text without checking, so the
  // error comes up only when the record is read for hashing.
  exec("UPDATE tasks SET title = CAST(x'ff' AS TEXT) WHERE task_id = 't_bad'");
  auto p = plan("100");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().rfind("DB_ERROR: Invalid UTF-8", 0), 0u) << p.error();
  // The failure comes from a record inside the plan, and still neither the run's header nor an
  // action may remain.
  EXPECT_EQ(count("SELECT count(*) FROM retention_runs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM retention_actions"), 0);
}

// An event id is a sequence number, a colon and a rest. ":evt" has no number, " 1:evt" starts with
// a space, and "999:evt_q" is well formed but matches no row. Record types are case sensitive, so
// "Memory" is refused.
TEST_F(PlanTest, StateHashLookupErrors) {
  const std::string ev = add_event("5");
  const std::string seq = std::to_string(parse_event_seq(ev).value());
  struct Case {
    std::string type, id, error;
  } cases[] = {
      {"Memory", "m", "UNSUPPORTED_RECORD_TYPE: Record type 'Memory' is not supported for state hashing"},
      {"event", ":evt", "INVALID_RECORD_ID: cannot parse integer from empty string"},
      {"event", " 1:evt", "INVALID_RECORD_ID: invalid digit found in string"},
      {"event", "999:evt_q", "RECORD_NOT_FOUND: Event '999:evt_q' not found in workspace '" + ws + "'"},
      {"memory", "nope", "RECORD_NOT_FOUND: Memory 'nope' not found in workspace '" + ws + "'"},
  };
  for (const auto& c : cases) {
    auto h = compute_record_expected_state_sha256(db(), ws, c.type, c.id);
    ASSERT_FALSE(h.has_value()) << c.id;
    EXPECT_EQ(h.error(), c.error);
  }
  const auto base = compute_record_expected_state_sha256(db(), ws, "event", ev).value();
  // Only the number decides which event is meant. A bare number, a different rest or a leading
  // plus give the same hash, unlike tombstones, which are matched by the whole id.
  for (const std::string& id : {seq, seq + ":anything", "+" + seq + ":evt_x"})
    EXPECT_EQ(compute_record_expected_state_sha256(db(), ws, "event", id).value(), base) << id;
  // There is a single event in this test, so the updates need no condition. operation_id may
  // change without making a plan stale, while the summary below counts as state.
  run("UPDATE events SET operation_id = 'op_1'");  // not part of the state
  EXPECT_EQ(compute_record_expected_state_sha256(db(), ws, "event", ev).value(), base);
  run("UPDATE events SET summary = 'other'");
  EXPECT_NE(compute_record_expected_state_sha256(db(), ws, "event", ev).value(), base);
}

}  // namespace
}  // namespace retention_test
