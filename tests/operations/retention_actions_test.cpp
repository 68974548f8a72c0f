// The eight retention actions through the executor: params, the store's texts passed on, the
// permission texts, and the two approval stages of an execution with the grant rule.
#include <gtest/gtest.h>

#include "harness/sql_read.hpp"
#include "permissions/composite.hpp"
#include "operations/harness_actions_fixture.hpp"

namespace test_support {
namespace {

const std::string kOld = "1000";  // seconds since the epoch: every record is long expired

// Each test starts with one registered repository. `ws` is its record id and `repo_root()` its
// path; the tests use both, because some actions accept the path in place of the id and others
// refuse it.
struct RetentionActions : HarnessActions {
  std::string ws;

  void SetUp() override {
    HarnessActions::SetUp();
    ws = register_repo();
  }

  // Goes straight to the store's connection, past permissions and approvals, to set up states the
  // actions would not give directly. The assertion leaves only this helper: after a failed
  // statement the calling test goes on with the failure recorded.
  void sql(const std::string& text, const auto&... args) {
    auto done = store->with_connection([&](sqlite3* db) { return harness::sql::run(db, text, args...); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // The id is bound to the key as well, so candidates with different ids do not share a key. Both
  // timestamps get the same old value, which makes the inactive candidate eligible for archiving
  // at the next plan.
  void add_candidate(const std::string& id) {
    sql("INSERT INTO memories (memory_id, workspace_id, category, key, content, lifecycle_state, is_active, "
        "created_at, updated_at) VALUES (?1, ?2, 'general', ?1, 'c', 'candidate', 0, ?3, ?3)",
        id, ws, kOld);
  }
  // Plans at the current time and returns the id of the stored run. The emissions are cleared
  // afterwards, so a later exact comparison of activities does not see those of the planning.
  std::string plan() {
    util::Json reply = run("plan_retention", {{"workspace_id", ws}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    host.clear();
    return reply["result"]["run_id"].get<std::string>();
  }
  // Separate from `host.clear()`, which drops emissions but leaves grants in force. Tests that
  // count grants or expect a new card must call both.
  void clear_grants() {
    std::lock_guard lock(host.state->mutex);
    host.state->grants.clear();
  }
};

// Checks the order of refusals: missing arguments first, then a malformed policy, then an
// unavailable store, then an unknown workspace. None of them may reach an approval card or emit
// anything.
TEST_F(RetentionActions, ParamsAndEarlyRefusals) {
  // nullopt leaves the key out; the others send it as a number, an empty string and null. All four
  // must read as missing.
  const std::optional<util::Json> bad_ids[] = {std::nullopt, util::Json(7), util::Json(""), util::Json(nullptr)};
  for (const auto& bad : bad_ids) {
    // Only workspace_id is ever filled in, so get_retention_run fails on its absent run_id
    // whatever the bad value is.
    util::Json p = util::Json::object();
    if (bad) p["workspace_id"] = *bad;
    struct Case {
      std::string action;
      std::string error;
    } cases[] = {
        {"get_retention_policy", "MISSING_ARGUMENT: workspace_id is required"},
        {"set_retention_policy", "MISSING_ARGUMENT: workspace_id, change_reason, and policy are required"},
        {"plan_retention", "MISSING_ARGUMENT: workspace_id is required"},
        {"list_retention_runs", "MISSING_ARGUMENT: workspace_id is required"},
        {"get_retention_run", "MISSING_ARGUMENT: run_id is required"},
        {"execute_retention", "MISSING_ARGUMENT: workspace_id and plan_run_id are required"},
        {"list_retention_executions", "MISSING_ARGUMENT: workspace_id is required"},
        {"get_retention_execution", "MISSING_ARGUMENT: workspace_id and execution_id are required"},
    };
    store_down = true;  // a missing argument is reported even with the store down
    for (const auto& c : cases) EXPECT_EQ(run(c.action, p)["error"], c.error) << c.action << " " << p.dump();
    store_down = false;
  }
  EXPECT_TRUE(host.emissions().empty());

  const util::Json base = {{"workspace_id", ws}, {"change_reason", "r"}};
  // Copies `base` on each call, so one policy does not carry over into the next request.
  auto with_policy = [&](util::Json policy) {
    util::Json p = base;
    p["policy"] = std::move(policy);
    return p;
  };
  // With the store down, a parse error in the reply proves that the policy is read before the
  // store is opened.
  store_down = true;
  // A null policy counts as given: it gets past the missing-argument check and fails in parsing
  // instead.
  EXPECT_EQ(run("set_retention_policy", with_policy(nullptr))["error"],
            "INVALID_ARGUMENT: Failed to parse policy: invalid type: null, expected struct RetentionPolicy");
  // The day limits are absent too, but the error names only the hard-delete flag: the limits are
  // optional, the two flags are not.
  EXPECT_EQ(run("set_retention_policy", with_policy({{"protect_referenced_evidence", true}}))["error"],
            "INVALID_ARGUMENT: Failed to parse policy: missing field `hard_delete_enabled`");
  // The store's kept text, without a prefix.
  EXPECT_EQ(run("get_retention_policy", {{"workspace_id", ws}})["error"], "SQLITE_CANTOPEN: unable to open database file");
  store_down = false;
  // This action takes only the id, so a registered root path is not found here, while
  // get_retention_policy accepts the same path in the next test. The two lookups also word their
  // errors differently.
  EXPECT_EQ(run("list_retention_executions", {{"workspace_id", repo_root()}})["error"],
            "WORKSPACE_NOT_FOUND: Workspace '" + repo_root() + "' not found");
  EXPECT_EQ(run("get_retention_policy", {{"workspace_id", "ws_nope"}})["error"],
            "WORKSPACE_NOT_FOUND: Workspace 'ws_nope' not found in registry");
  EXPECT_TRUE(host.emissions().empty());
}

// Follows one workspace from the default policy through a saved one to plans and queries, so the
// later run counts depend on the plans made earlier in the test.
TEST_F(RetentionActions, PolicyPlanAndQueries) {
  // Nothing has been saved for this workspace yet, so the reply is the built-in default, marked as
  // not persisted.
  util::Json policy = run("get_retention_policy", {{"workspace_id", repo_root()}});
  ASSERT_EQ(policy["ok"], true) << policy.dump();
  EXPECT_EQ(policy["result"]["policy_id"], "default");
  EXPECT_EQ(policy["result"]["persisted"], false);
  EXPECT_FALSE(policy["result"].contains("client_label"));
  EXPECT_TRUE(activities().empty());  // allowed without asking

  // set_retention_policy asks; the store's refusals come after the approval.
  host.clear();
  // Three spaces pass the early check, which refuses only an empty string, and are refused by the
  // store after the user has approved. The refusal adds no error activity: the waiting line stays
  // alone.
  util::Json blank = run_answered(
      "set_retention_policy",
      {{"workspace_id", ws}, {"change_reason", "   "},
       {"policy", {{"event_ttl_days", 1}, {"protect_referenced_evidence", true}, {"hard_delete_enabled", false}}}},
      ApprovalDecision::allow_once);
  EXPECT_EQ(blank["error"], "INVALID_ARGUMENT: change_reason cannot be empty");
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to update retention policy for '" + ws + "'"}}));
  util::Json hard = run_answered(
      "set_retention_policy",
      {{"workspace_id", ws}, {"change_reason", "r"}, {"policy", {{"protect_referenced_evidence", true}, {"hard_delete_enabled", true}}}},
      ApprovalDecision::allow_once);
  EXPECT_EQ(hard["error"], "UNSUPPORTED_RETENTION_POLICY: hard delete is unavailable in Phase 6.7.1");
  // The policy may also come as an array, read by position: the seventh value, 1, comes back below
  // as event_ttl_days. The empty client_label is kept as an empty string, not dropped as if
  // absent.
  util::Json set = run_answered("set_retention_policy",
                                {{"workspace_id", ws},
                                 {"change_reason", "shorter"},
                                 {"client_label", ""},
                                 {"policy", util::Json::parse("[30,90,180,90,30,90,1,true,false]")}},
                                ApprovalDecision::allow_once);
  ASSERT_EQ(set["ok"], true) << set.dump();
  // Still version 1: the two refused attempts above used up no version number.
  EXPECT_EQ(set["result"]["policy_version"], 1);
  EXPECT_EQ(set["result"]["authenticated_account"], "authorized-user");
  EXPECT_EQ(set["result"]["client_label"], "");
  EXPECT_EQ(set["result"]["policy"]["event_ttl_days"], 1);

  add_candidate("m_old");
  host.clear();
  // Only a string is read as evaluated_at. The number 5 is passed over, while the string "abc"
  // further down is parsed and refused.
  util::Json planned = run("plan_retention", {{"workspace_id", ws}, {"evaluated_at", 5}, {"client_label", "nightly"}});
  ASSERT_EQ(planned["ok"], true) << planned.dump();
  EXPECT_NE(planned["result"]["evaluated_at"], "5");  // a number is ignored: planned at the current time
  // Looked up by record id, since the plan may list other records and its order is not part of the
  // check.
  bool memory_eligible = false;
  for (const auto& item : planned["result"]["items"])
    if (item["record_id"] == "m_old") memory_eligible = item["decision"] == "eligible";
  EXPECT_TRUE(memory_eligible) << planned.dump();
  EXPECT_EQ(run("plan_retention", {{"workspace_id", ws}, {"evaluated_at", "abc"}})["error"],
            "INVALID_ARGUMENT: evaluated_at must be unix epoch timestamp in seconds: invalid digit found in string");
  const std::string run_id = planned["result"]["run_id"];

  util::Json got = run("get_retention_run", {{"run_id", run_id}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["result"]["run"]["client_label"], "nightly");
  EXPECT_TRUE(got["result"]["run"]["effective_policy_json"].is_string());
  EXPECT_FALSE(got["result"]["actions"][0].contains("age_days"));
  EXPECT_EQ(run("get_retention_run", {{"run_id", "run_nope"}})["error"], "RUN_NOT_FOUND: Retention run 'run_nope' not found");

  // Together with the "nightly" plan this makes four stored runs. The attempt with "abc" failed
  // before storing one.
  for (int i = 0; i < 3; ++i) plan();
  // A null limit here means the key is left out. Negative, fractional and string limits act like a
  // missing one and show all four runs; 0 is raised to 1, 2 is taken as it is, and 1000 shows the
  // four there are.
  struct Limit {
    util::Json limit;
    std::size_t runs;
  } limits[] = {{util::Json(), 4}, {-1, 4}, {2.5, 4}, {"10", 4}, {0, 1}, {2, 2}, {1000, 4}};
  for (const auto& l : limits) {
    util::Json p = {{"workspace_id", ws}};
    if (!l.limit.is_null()) p["limit"] = l.limit;
    util::Json listed = run("list_retention_runs", p);
    ASSERT_TRUE(listed["result"].is_array()) << listed.dump();
    EXPECT_EQ(listed["result"].size(), l.runs) << l.limit.dump();
  }
  // With no executions the result is an empty array, not null, and the negative limit is no error.
  util::Json executions = run("list_retention_executions", {{"workspace_id", ws}, {"limit", -4}});
  EXPECT_EQ(executions["result"], util::Json::array());
  EXPECT_EQ(run("get_retention_execution", {{"workspace_id", ws}, {"execution_id", "exec_x"}})["error"],
            "RETENTION_EXECUTION_NOT_FOUND: Execution 'exec_x' not found");

  // get_retention_run asks before it looks the run up; a session grant has device scope.
  host.set_policy(Capability::get_retention_run, PolicySetting::ask);
  host.clear();
  EXPECT_EQ(run_answered("get_retention_run", {{"run_id", "run_nope"}}, ApprovalDecision::allow_session)["error"],
            "RUN_NOT_FOUND: Retention run 'run_nope' not found");
  // The grant stays although the lookup that followed it failed: it records the user's answer, not
  // the outcome of the action.
  ASSERT_EQ(host.grants().size(), 1u);
  EXPECT_EQ(host.grants()[0].scope.kind, permissions::GrantScopeKind::device);

  // plan_retention: an ask on a constituent asks; the session grant lists all six constituents.
  host.set_policy(Capability::list_tasks, PolicySetting::ask);
  // Without this the device grant from the step above would still be there and the count below
  // would be 2.
  clear_grants();
  host.clear();
  ASSERT_EQ(run_answered("plan_retention", {{"workspace_id", ws}}, ApprovalDecision::allow_session)["ok"], true);
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to plan retention for '" + ws + "'"}}));
  ASSERT_EQ(host.grants().size(), 1u);
  EXPECT_EQ(host.grants()[0].approved_constituents, permissions::get_plan_retention_constituent_capabilities());
  // The session grant just given is still in force, yet the deny on one constituent wins and no
  // card is shown.
  host.set_policy(Capability::list_checkpoints, PolicySetting::deny);
  host.clear();
  const std::string text =
      "Plan retention is denied because sub-capability 'list_checkpoints' is denied by your local desktop policy.";
  EXPECT_EQ(run("plan_retention", {{"workspace_id", ws}})["error"], "USER_DENIED: " + text);
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked plan_retention: " + text}}));
}

// Takes each action through a user's denial, a timeout, a session approval and a deny policy, and
// compares the activities exactly, so an extra or missing emission fails as well. Executing a plan
// has two stages and is tested on its own below.
TEST_F(RetentionActions, PermissionTextsAndGrants) {
  // The workspace is named by its root where the lookup allows it: the texts show the record's id.
  const std::string run_id = plan();
  const util::Json policy = {{"protect_referenced_evidence", true}, {"hard_delete_enabled", false}};
  // The two execution lookups name the workspace by id, the other workspace rows by root path.
  // "exec_x" does not exist, which does not matter: the permission question comes before the
  // lookup.
  struct Row {
    std::string action;
    Capability capability;
    util::Json params;
    std::string waiting;
    std::string subject;  // of the denied and timed-out texts
    bool device_scope = false;
  } rows[] = {
      {"get_retention_policy", Capability::get_retention_policy, {{"workspace_id", repo_root()}},
       "Waiting for approval to get retention policy for '" + ws + "'", ws},
      {"set_retention_policy", Capability::set_retention_policy,
       {{"workspace_id", repo_root()}, {"change_reason", "r"}, {"policy", policy}},
       "Waiting for approval to update retention policy for '" + ws + "'", ws},
      {"plan_retention", Capability::plan_retention, {{"workspace_id", repo_root()}},
       "Waiting for approval to plan retention for '" + ws + "'", ws},
      {"list_retention_runs", Capability::list_retention_runs, {{"workspace_id", repo_root()}},
       "Waiting for approval to list retention runs for '" + ws + "'", ws},
      {"get_retention_run", Capability::get_retention_run, {{"run_id", run_id}},
       "Waiting for approval to get retention run '" + run_id + "'", run_id, true},
      {"list_retention_executions", Capability::list_retention_executions, {{"workspace_id", ws}},
       "Waiting for approval to list retention executions for '" + ws + "'", ws},
      {"get_retention_execution", Capability::get_retention_execution,
       {{"workspace_id", ws}, {"execution_id", "exec_x"}}, "Waiting for approval to get retention execution 'exec_x'",
       "exec_x"},
  };
  const std::string denied = "USER_DENIED: Action was denied by user";
  const std::string timeout = "APPROVAL_TIMEOUT: Request was not approved within 60 seconds";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // plan_retention asks through a constituent set to ask; the others through their own policy.
    const Capability asking = row.capability == Capability::plan_retention ? Capability::list_tasks : row.capability;
    host.set_policy(asking, PolicySetting::ask);

    host.clear();
    EXPECT_EQ(run_answered(row.action, row.params, ApprovalDecision::deny)["error"], denied);
    EXPECT_EQ(activities(),
              (std::vector<Emission>{{"info", row.waiting}, {"error", "Denied " + row.action + " for " + row.subject}}));
    host.clear();
    // No decision means the card is left unanswered, which must end in the timeout error and not
    // in a denial.
    EXPECT_EQ(run_answered(row.action, row.params, std::nullopt)["error"], timeout);
    EXPECT_EQ(activities(), (std::vector<Emission>{{"info", row.waiting},
                                                   {"error", "Approval timed out for " + row.action + " for " +
                                                                 row.subject}}));

    // allow_session: one grant of the capability, on the root or (run lookups) the device.
    clear_grants();
    // Started without waiting, because the card itself is needed to check its target.
    auto pending = start(row.action, row.params);
    auto card = host.answer_next(ApprovalDecision::allow_session);
    ASSERT_TRUE(card);
    // Waits for the action to finish before the grants are read. The reply is not checked: the
    // lookup of "exec_x" fails, and its grant must exist all the same.
    pending.get();
    ASSERT_EQ(host.grants().size(), 1u);
    EXPECT_EQ(host.grants()[0].capability, row.capability);
    if (row.device_scope) {
      EXPECT_EQ(host.grants()[0].scope.kind, permissions::GrantScopeKind::device);
      EXPECT_EQ(card->target, "Get Retention Run");  // no path to show
    } else {
      EXPECT_EQ(host.grants()[0].scope.kind, permissions::GrantScopeKind::directory);
      EXPECT_EQ(host.grants()[0].scope.path, repo_root());
      EXPECT_EQ(card->target, repo_root());
    }
    clear_grants();

    host.set_policy(asking, PolicySetting::deny);
    host.clear();
    // plan_retention is refused through the constituent that was denied and names it; the other
    // actions name themselves.
    const std::string text =
        row.capability == Capability::plan_retention
            ? "Plan retention is denied because sub-capability 'list_tasks' is denied by your local desktop policy."
            : "Action '" + row.action + "' is denied by your local desktop policy.";
    EXPECT_EQ(run(row.action, row.params)["error"], "USER_DENIED: " + text);
    EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked " + row.action + ": " + text}}));
    host.set_policy(asking, PolicySetting::allow);
  }
}

// An execution asks at Stage A for running the plan and at Stage B for archiving memories. The
// stages are told apart with two stored plans, one that archives a memory and one that archives
// nothing.
TEST_F(RetentionActions, TwoStagesAndTheGrantRule) {
  add_candidate("m_1");
  // What a plan archives is fixed when it is made: this one sees m_1 as a candidate, the next one
  // sees it active. The order of these five statements therefore decides which plan is which.
  const std::string archiving = plan();
  sql("UPDATE memories SET lifecycle_state = 'active', is_active = 1");  // later plans archive nothing
  const std::string plain = plan();
  sql("UPDATE memories SET lifecycle_state = 'candidate', is_active = 0");  // the archiving plan stays executable
  using D = ApprovalDecision;
  const std::string wait_a = "Waiting for Stage A approval to execute retention for '" + ws + "'";
  const std::string wait_b = "Waiting for Stage B approval to execute retention for '" + ws + "'";

  // `answers` holds one entry for each stage that asks, so its length equals ask_a plus archives.
  // A grant is expected when at least one stage asks and every answer is allow_session; a single
  // allow_once, at either stage, leaves none.
  struct Row {
    std::string name;
    bool ask_a;                 // execute_retention asks (else allowed)
    bool archives;              // the plan archives a memory: Stage B asks
    std::vector<D> answers;     // in order of the stages that ask
    bool grant;
  } rows[] = {
      {"not asked, not asked", false, false, {}, false},
      {"session, not asked", true, false, {D::allow_session}, true},
      {"not asked, session", false, true, {D::allow_session}, true},
      {"session, session", true, true, {D::allow_session, D::allow_session}, true},
      {"once, session", true, true, {D::allow_once, D::allow_session}, false},
      {"session, once", true, true, {D::allow_session, D::allow_once}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A session grant from the previous row would answer Stage A silently, and this row's first
    // card would never come.
    clear_grants();
    host.clear();
    host.set_policy(Capability::execute_retention, row.ask_a ? PolicySetting::ask : PolicySetting::allow);
    // Rows reuse the same two plans. Executing one again still succeeds, because a repeated
    // execution returns the stored record.
    auto pending = start("execute_retention", {{"workspace_id", ws}, {"plan_run_id", row.archives ? archiving : plain}});
    std::vector<std::string> seen;
    // The second card appears only after the first is answered, so the answers must be given one
    // by one while the action is running.
    for (D answer : row.answers) ASSERT_TRUE(host.answer_next(answer, &seen));
    util::Json reply = pending.get();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    std::vector<Emission> expected;
    if (row.ask_a) expected.push_back({"info", wait_a});
    if (row.archives) expected.push_back({"info", wait_b});
    EXPECT_EQ(activities(), expected);
    // For "session, once" the count is 0 although Stage A was approved for the session: the grant
    // is settled by both answers together, not saved after the first.
    ASSERT_EQ(host.grants().size(), row.grant ? 1u : 0u);
    if (row.grant) {
      // The expected list is Stage A's capabilities followed by Stage B's for this kind of plan.
      // The vectors are compared in order, so the order counts too.
      auto constituents = permissions::get_execute_retention_stage_a_capabilities();
      for (auto c : permissions::get_execute_retention_stage_b_capabilities(row.archives)) constituents.push_back(c);
      EXPECT_EQ(host.grants()[0].approved_constituents, constituents);
    }
  }

  // A grant without forget_memory allows Stage A of a later archiving plan, and Stage B still asks.
  clear_grants();
  host.set_policy(Capability::execute_retention, PolicySetting::ask);
  host.clear();
  // The plain plan has no Stage B card, so one answer is enough and the resulting grant does not
  // cover archiving.
  auto first = start("execute_retention", {{"workspace_id", ws}, {"plan_run_id", plain}});
  ASSERT_TRUE(host.answer_next(D::allow_session));
  ASSERT_EQ(first.get()["ok"], true);
  host.clear();
  // The single denial goes to Stage B. The activities below start with the Stage B line, which
  // shows that the grant answered Stage A without a card.
  util::Json b_denied = run_answered("execute_retention", {{"workspace_id", ws}, {"plan_run_id", archiving}}, D::deny);
  EXPECT_EQ(b_denied["error"], "USER_DENIED: Action was denied by user");
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", wait_b}, {"error", "Denied execute_retention (Stage B) for " + ws}}));

  // An unknown plan: asked at Stage A, then the store's text.
  clear_grants();
  host.clear();
  // The plan is inspected between the stages to see whether it archives anything. An unknown plan
  // fails there, so there is no Stage B card. The activity carries a prefix that the reply does
  // not.
  util::Json unknown = run_answered("execute_retention", {{"workspace_id", ws}, {"plan_run_id", "run_x"}}, D::allow_once);
  const std::string not_found = "RETENTION_PLAN_NOT_FOUND: Plan run 'run_x' not found for workspace '" + ws + "'";
  EXPECT_EQ(unknown["error"], not_found);
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", wait_a},
                                                 {"error", "Failed to inspect plan memory archival requirements: " + not_found}}));

  // Deny policies: execute_retention at Stage A, forget_memory only for plans that archive.
  host.set_policy(Capability::forget_memory, PolicySetting::deny);
  host.set_policy(Capability::execute_retention, PolicySetting::allow);
  host.clear();
  EXPECT_EQ(run("execute_retention", {{"workspace_id", ws}, {"plan_run_id", plain}})["ok"], true);
  const std::string b_text =
      "Execute retention (Stage B) is denied because sub-capability 'forget_memory' is denied by your local desktop policy.";
  EXPECT_EQ(run("execute_retention", {{"workspace_id", ws}, {"plan_run_id", archiving}})["error"], "USER_DENIED: " + b_text);
  host.set_policy(Capability::execute_retention, PolicySetting::deny);
  host.clear();
  const std::string a_text =
      "Execute retention (Stage A) is denied because sub-capability 'execute_retention' is denied by your local desktop policy.";
  // This plan was executed with success a few lines above, and the deny still applies: policy is
  // checked before a stored record may be returned.
  EXPECT_EQ(run("execute_retention", {{"workspace_id", ws}, {"plan_run_id", plain}})["error"], "USER_DENIED: " + a_text);
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked execute_retention (Stage A): " + a_text}}));
}

// Both capabilities are set to allow, so no stage asks and plain `run` calls are enough.
TEST_F(RetentionActions, ExecutionArchivesAndAnswersTheSameRecordTwice) {
  add_candidate("m_1");
  const std::string run_id = plan();
  host.set_policy(Capability::execute_retention, PolicySetting::allow);
  host.set_policy(Capability::forget_memory, PolicySetting::allow);
  // A client_label that is not a string is ignored, so the record has none; the request is not
  // refused.
  util::Json first = run("execute_retention", {{"workspace_id", ws}, {"plan_run_id", run_id}, {"client_label", 3}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_FALSE(first["result"].contains("client_label"));
  EXPECT_EQ(first["result"]["result_summary"]["memories_archived"], 1);
  EXPECT_EQ(first["result"]["request_id"], "r1");
  util::Json second = run("execute_retention", {{"workspace_id", ws}, {"plan_run_id", run_id}});
  // The whole record must match, including the label, the request id and the count of 1 archived
  // memory: the second call returns what the first one stored and does not archive again.
  EXPECT_EQ(second["result"], first["result"]);
  util::Json listed = run("list_retention_executions", {{"workspace_id", ws}});
  // One entry after two calls: the repeat adds no execution of its own.
  ASSERT_EQ(listed["result"].size(), 1u);
  util::Json details = run("get_retention_execution",
                           {{"workspace_id", ws}, {"execution_id", first["result"]["execution_id"]}});
  ASSERT_EQ(details["ok"], true) << details.dump();
  // The lookup returns the same record the execution answered with, next to the list of single
  // actions, where the archived memory appears.
  EXPECT_EQ(details["result"]["execution"], first["result"]);
  EXPECT_EQ(details["result"]["actions"][0]["mutation_kind"], "archive_memory");
}

}  // namespace
}  // namespace test_support
