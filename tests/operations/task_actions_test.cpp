// The task actions through the executor entry, against a real harness.db and a real git
// repository: refusals before any question, the lifecycle with its activities, the history and
// list readers (a workspace named by its root included), and every approval outcome.
#include "operations/harness_actions_fixture.hpp"

namespace {

using namespace test_support;
using TaskActions = HarnessActions;

// The list the tests hand to set_policies to put the task actions under one policy in a single
// call. An action added to the tables below belongs here too, or its cases would run under
// whatever policy the fixture starts with.
const std::vector<Capability> kTaskCapabilities = {
    Capability::start_task,  Capability::get_task_state, Capability::pause_task,       Capability::resume_task,
    Capability::finish_task, Capability::abandon_task,   Capability::get_task_history, Capability::list_tasks};

// The host is not cleared anywhere in this test, so the two empty checks at the end cover each
// call made here, the registration included.
TEST_F(TaskActions, RefusalsComeBeforeAnyQuestion) {
  const std::string id = register_repo();
  // Under "ask" nothing of this may show a card: each fails before the permission step.
  set_policies(kTaskCapabilities, PolicySetting::ask);
  // The start_task text names both arguments whichever one is wrong, so a missing title, an empty
  // title and a numeric workspace id all expect this same string.
  const std::string both = "MISSING_ARGUMENT: 'workspace_id' and 'title' are required";
  const std::string task_id = "MISSING_ARGUMENT: 'task_id' is required";
  // Missing, empty, null and wrongly typed arguments are all answered as missing, and so are
  // parameters that are an array instead of an object. The later rows have well-formed arguments
  // and get past that check, only to fail at the lookup.
  const std::vector<std::tuple<std::string, util::Json, std::string>> cases = {
      {"start_task", {{"workspace_id", id}}, both},
      {"start_task", {{"workspace_id", id}, {"title", ""}}, both},
      {"start_task", {{"workspace_id", 4}, {"title", "t"}}, both},
      {"get_task_state", util::Json::object(), task_id},
      {"pause_task", {{"task_id", ""}}, task_id},
      {"resume_task", {{"task_id", 12}}, task_id},
      {"finish_task", {{"task_id", nullptr}}, task_id},
      {"abandon_task", util::Json::array(), task_id},
      {"get_task_history",
       {{"task_id", 1}},
       "SCOPE_REQUIRED: Either 'task_id' or 'workspace_id' is required for get_task_history"},
      {"list_tasks", {{"workspace_id", ""}}, "MISSING_ARGUMENT: 'workspace_id' is required"},
      // Unknown ids: the lookups answer, nothing is asked.
      {"start_task",
       {{"workspace_id", "ws-x"}, {"title", "t"}},
       "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry"},
      {"get_task_state", {{"task_id", "t-x"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      {"pause_task", {{"task_id", "t-x"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      {"resume_task", {{"task_id", "t-x"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      {"finish_task", {{"task_id", "t-x"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      {"abandon_task", {{"task_id", "t-x"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      // An empty task id still scopes the history by task.
      {"get_task_history", {{"task_id", ""}, {"workspace_id", id}}, "TASK_NOT_FOUND: Task '' does not exist"},
      {"list_tasks", {{"workspace_id", "ws-x"}}, "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry"},
  };
  // run gives no answer to a card, so a reply with the expected error means that the action ended
  // before it had to wait for the user.
  for (const auto& [action, params, error] : cases) {
    util::Json reply = run(action, params);
    EXPECT_EQ(reply["error"], error) << action << " " << params.dump();
    EXPECT_EQ(reply["ok"], false);
  }
  // Switched only now, because the registration and the lookups above need the store. The ids used
  // below show the order: task 't' does not exist, yet the reply names the storage and not a
  // missing task, so the store is opened before the task is looked up.
  store_down = true;
  for (const auto& [action, params] :
       std::vector<std::pair<std::string, util::Json>>{{"start_task", {{"workspace_id", id}, {"title", "t"}}},
                                                       {"pause_task", {{"task_id", "t"}}},
                                                       {"get_task_history", {{"workspace_id", id}}},
                                                       {"list_tasks", {{"workspace_id", id}}}}) {
    EXPECT_EQ(run(action, params)["error"],
              "HARNESS_STORAGE_UNAVAILABLE: SQLITE_CANTOPEN: unable to open database file")
        << action;
  }
  // The policies were set to ask, so an action that reached the permission step would have emitted
  // a waiting line or left an approval in the list.
  EXPECT_TRUE(host.emissions().empty());
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

// Follows one task from start to completion and checks after each action the reply, the status and
// the exact activity lines. The order of the blocks matters, since each one relies on the status
// the one before left behind.
TEST_F(TaskActions, LifecycleAnswersRecordsAndActivities) {
  const std::string id = register_repo();
  // Named by its canonical root; the record and the activity carry the id.
  util::Json started = run("start_task", {{"workspace_id", repo_root()}, {"title", "  "}});
  // An ASSERT, because the lines below read fields of the result that an error reply would not
  // have.
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto& task = started["result"];
  EXPECT_EQ(task["workspace_id"], id);
  EXPECT_EQ(task["status"], "in_progress");
  // No objective was given; the record answers with an empty text and not with null.
  EXPECT_EQ(task["objective"], "");
  // Compared as compact text so that the whole object is pinned: an extra field would fail, and
  // client_label has to be present with the value null.
  EXPECT_EQ(util::compact(task["started_by"]), R"({"authenticated_account":"authorized-user","client_label":null})");
  const std::string task_id = task["task_id"].get<std::string>();
  // The title of two blanks is accepted and shown untrimmed; only the empty title is refused as
  // missing. The activity also names the workspace by id although the call named it by root.
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Started task '  ' on workspace " + id}}));
  // A start also emits a state event after its activity. The activities() check above did not list
  // it, so it has to be looked for in the raw emissions.
  EXPECT_EQ(host.emissions().back(), (Emission{"state", ""}));
  host.clear();

  // Reading a task leaves no activity when its policy lets it through. The clear just above is
  // what makes the empty check here mean this call alone.
  util::Json state = run("get_task_state", {{"task_id", task_id}});
  EXPECT_EQ(state["result"]["task"]["task_id"], task_id);
  EXPECT_TRUE(activities().empty());

  // One action of the lifecycle with the status its reply has to carry and the single activity
  // line it has to leave.
  struct Step {
    std::string action;
    util::Json params;
    std::string status;
    std::string activity;
  };
  // All three steps act on the same task, so their order is part of the test: in_progress to
  // paused, back to in_progress, then completed. Moving a row would ask the store for a change
  // from another status than the one meant.
  for (const auto& step :
       std::vector<Step>{{"pause_task", {{"task_id", task_id}, {"reason", "lunch"}}, "paused", "Paused task '  '"},
                         {"resume_task", {{"task_id", task_id}}, "in_progress", "Resumed task '  '"},
                         {"finish_task",
                          {{"task_id", task_id}, {"outcome", "done"}, {"summary", "fixed"}},
                          "completed",
                          "Finished task '  '"}}) {
    // Cleared for each step so that the comparison below sees exactly one line and not those of
    // the steps before.
    host.clear();
    util::Json reply = run(step.action, step.params);
    // Stops the test at the first failed step, since the steps after it would start from the wrong
    // status.
    ASSERT_EQ(reply["ok"], true) << step.action << reply.dump();
    EXPECT_EQ(reply["result"]["status"], step.status);
    EXPECT_EQ(activities(), (std::vector<Emission>{{"info", step.activity}})) << step.action;
    EXPECT_FALSE(reply.contains("journal_warning"));
  }

  // A refusal of the store comes after the approval, with no success activity.
  host.set_policy(Capability::abandon_task, PolicySetting::ask);
  // The task is completed by now, so abandoning it is something the store has to refuse.
  host.clear();
  // The user allows the action and it fails all the same: the approval settles the permission,
  // while the task's status is judged only when the action runs.
  util::Json refused = run_answered("abandon_task", {{"task_id", task_id}}, ApprovalDecision::allow_once);
  // Only the error code is compared; the rest of the text is left open.
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("INVALID_TASK_STATE: ")) << refused.dump();
  // The waiting line stands alone. The approval adds no line of its own, and the refused change
  // reports no abandoned task.
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to abandon task '" + task_id + "'"}}));

  // Back to allow, because run does not answer a card. A second task is needed since the first one
  // can no longer change.
  host.set_policy(Capability::abandon_task, PolicySetting::allow);
  const std::string second = start_task(id, "Second");
  EXPECT_EQ(run("abandon_task", {{"task_id", second}, {"reason", "dup"}})["result"]["status"], "abandoned");
}

// Builds one workspace with a single task and another with none, then reads the history by task,
// by workspace and by both, with each paging and filter option compared against the same reference
// list.
TEST_F(TaskActions, HistoryAndListScopeByTheLookedUpWorkspace) {
  const std::string id = register_repo();
  // Start, pause and resume give the history its events; the size check below counts on at least
  // these three.
  const std::string task_id = start_task(id);
  ASSERT_EQ(run("pause_task", {{"task_id", task_id}})["ok"], true);
  ASSERT_EQ(run("resume_task", {{"task_id", task_id}})["ok"], true);
  // A registered workspace without tasks. It serves as the wrong workspace for the mismatch and as
  // the empty list at the end.
  const std::string other = register_dir(root + "/other");
  // Drops what the setup emitted, so that the activity check at the end speaks only for the reads.
  host.clear();

  // Reduces a reply to its event numbers in the order received, so one comparison checks both
  // which events came back and how they are sorted.
  auto seqs = [](const util::Json& reply) {
    std::vector<std::int64_t> out;
    for (const auto& e : reply["result"]["events"]) out.push_back(e["event_seq"].get<std::int64_t>());
    return out;
  };
  util::Json by_task = run("get_task_history", {{"task_id", task_id}});
  ASSERT_EQ(by_task["ok"], true) << by_task.dump();
  // The reference for the cases below. With events 1, 2 and 3 it would hold 3, 2, 1.
  const auto all = seqs(by_task);
  ASSERT_GE(all.size(), 3u);
  // Walking the list backwards has to give rising numbers: 3, 2, 1 read from its end is 1, 2, 3.
  EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend()));  // newest first
  // A root in workspace_id is compared by the id it names: no false mismatch.
  EXPECT_EQ(seqs(run("get_task_history", {{"task_id", task_id}, {"workspace_id", repo_root()}})), all);
  // The workspace holds only this one task, so asking by workspace alone has to give the same
  // events in the same order.
  EXPECT_EQ(seqs(run("get_task_history", {{"workspace_id", id}})), all);

  // The parameters a case adds to the task id, and the event numbers it expects in their exact
  // order.
  struct Case {
    util::Json extra;
    std::vector<std::int64_t> expected;
  };
  // after_seq reads forward from a point, oldest first, so its expected list is the reference
  // turned round.
  std::vector<std::int64_t> ascending(all.rbegin(), all.rend());
  // Taking 3, 2, 1 as the history: limit 0 is honoured and gives nothing, limit 1 gives 3, and -5,
  // 2.5 and 1000 still give all three. before_seq 3 leaves out event 3 itself and gives 2, 1,
  // newest first. The kind is matched without regard to case, and a kind that no event has gives
  // an empty list and no error.
  const std::vector<Case> cases = {
      {{{"limit", 0}}, {}},
      {{{"limit", 1}}, {all.front()}},
      {{{"limit", -5}}, all},
      {{{"limit", 2.5}}, all},
      {{{"limit", 1000}}, all},
      {{{"after_seq", 0}}, ascending},
      // before_seq wins over after_seq.
      {{{"before_seq", all.front()}, {"after_seq", 0}}, std::vector<std::int64_t>(all.begin() + 1, all.end())},
      {{{"kind", "Task_Lifecycle"}}, all},
      {{{"kind", "mutation"}}, {}},
  };
  // The case is constant, so the task id is added to a copy; the message prints only what sets
  // this case apart.
  for (const auto& c : cases) {
    util::Json params = c.extra;
    params["task_id"] = task_id;
    EXPECT_EQ(seqs(run("get_task_history", params)), c.expected) << c.extra.dump();
  }

  // Both ids exist but do not belong together. That is an error naming both workspaces, not an
  // empty history.
  EXPECT_EQ(run("get_task_history", {{"task_id", task_id}, {"workspace_id", other}})["error"],
            "TASK_WORKSPACE_MISMATCH: Task '" + task_id + "' belongs to workspace '" + id + "', not '" + other + "'");

  // The list takes the workspace by id or by root, and both have to lead to the same single task.
  for (const std::string& ref : {id, repo_root()}) {
    util::Json listed = run("list_tasks", {{"workspace_id", ref}});
    ASSERT_EQ(listed["result"]["tasks"].size(), 1u) << ref;
    EXPECT_EQ(listed["result"]["tasks"][0]["task_id"], task_id);
  }
  // A workspace without tasks answers with an empty array and no error.
  EXPECT_EQ(util::compact(run("list_tasks", {{"workspace_id", other}})["result"]), R"({"tasks":[]})");
  // None of the reads above, the refused mismatch included, left an activity line.
  EXPECT_TRUE(activities().empty());
}

// Each case is a question the user denies or leaves unanswered. The cases share one task, which
// works only because none of them may change it; that is checked after the loop.
TEST_F(TaskActions, ApprovalOutcomes) {
  const std::string id = register_repo();
  // Started before the policies turn to ask, so the setup has no card to answer.
  const std::string task_id = start_task(id, "Parser");
  set_policies(kTaskCapabilities, PolicySetting::ask);
  // One question and how it ends. An answer of nullopt means that nobody responds and the approval
  // expires.
  struct Case {
    std::string action;
    util::Json params;
    std::optional<ApprovalDecision> answer;
    std::string error;
    std::vector<Emission> activities;
  };
  const std::string denied = "USER_DENIED: Action was denied by user";
  const std::string timeout = "APPROVAL_TIMEOUT: Request was not approved within 60 seconds";
  // The wording differs by action and is compared exactly. start_task is named by its title, the
  // actions on a task by the task id, and the readers of history and list by the action alone. The
  // card for list_tasks shows the workspace's name 'demo' although the parameter is its id.
  const std::vector<Case> cases = {
      {"start_task",
       {{"workspace_id", id}, {"title", "New"}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to start task 'New'"}, {"error", "Denied start_task: New"}}},
      {"start_task",
       {{"workspace_id", id}, {"title", "New"}},
       std::nullopt,
       timeout,
       {{"info", "Waiting for approval to start task 'New'"}, {"error", "Approval timed out for start_task: New"}}},
      {"get_task_state",
       {{"task_id", task_id}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to inspect task state for '" + task_id + "'"},
        {"error", "Denied get_task_state for " + task_id}}},
      {"pause_task",
       {{"task_id", task_id}},
       std::nullopt,
       timeout,
       {{"info", "Waiting for approval to pause task '" + task_id + "'"},
        {"error", "Approval timed out for pause_task for " + task_id}}},
      {"finish_task",
       {{"task_id", task_id}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to finish task '" + task_id + "'"},
        {"error", "Denied finish_task for " + task_id}}},
      {"get_task_history",
       {{"workspace_id", id}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to inspect task history"}, {"error", "Denied get_task_history"}}},
      {"get_task_history",
       {{"workspace_id", id}},
       std::nullopt,
       timeout,
       {{"info", "Waiting for approval to inspect task history"},
        {"error", "Approval timed out for get_task_history"}}},
      {"list_tasks",
       {{"workspace_id", id}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to list tasks in 'demo'"}, {"error", "Denied list_tasks"}}},
      {"list_tasks",
       {{"workspace_id", id}},
       std::nullopt,
       timeout,
       {{"info", "Waiting for approval to list tasks in 'demo'"}, {"error", "Approval timed out for list_tasks"}}},
  };
  // The clear keeps each comparison to the two lines of its own case: the question and how it
  // ended.
  for (const auto& c : cases) {
    host.clear();
    util::Json reply = run_answered(c.action, c.params, c.answer);
    EXPECT_EQ(reply["error"], c.error) << c.action;
    EXPECT_EQ(activities(), c.activities) << c.action;
  }
  // Reading the state has to pass without a question here. The status is still in_progress
  // although pausing and finishing were both asked for above.
  host.set_policy(Capability::get_task_state, PolicySetting::allow);
  EXPECT_EQ(run("get_task_state", {{"task_id", task_id}})["result"]["task"]["status"], "in_progress")
      << "nothing changed by a refused action";

  // A session grant covers the workspace root for that capability only.
  host.clear();
  // This approval lets the pause through, so the task is paused from here on; the second pause
  // below depends on that.
  EXPECT_EQ(run_answered("pause_task", {{"task_id", task_id}}, ApprovalDecision::allow_session)["ok"], true);
  ASSERT_EQ(host.grants().size(), 1u);
  // The request named only a task, yet the grant is scoped to the root of the workspace the task
  // belongs to.
  EXPECT_EQ(host.grants()[0].scope.path, repo_root());
  // Nobody answers this call. An error from the store, and not a time-out, is the proof that the
  // grant was used in place of a card.
  util::Json again = run("pause_task", {{"task_id", task_id}});  // granted: the store refuses at once
  EXPECT_TRUE(again["error"].get<std::string>().starts_with("INVALID_TASK_STATE: ")) << again.dump();

  // A deny policy blocks with the permission layer's text.
  host.set_policy(Capability::start_task, PolicySetting::deny);
  host.clear();
  // The same sentence reaches two readers: the caller gets it behind the code USER_DENIED, the
  // activity list behind "Blocked start_task".
  const std::string text = "Action 'start_task' is denied by your local desktop policy.";
  EXPECT_EQ(run("start_task", {{"workspace_id", id}, {"title", "x"}})["error"], "USER_DENIED: " + text);
  // A deny policy asks nothing, so there is no waiting line before the blocked one.
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked start_task: " + text}}));
}

}  // namespace
