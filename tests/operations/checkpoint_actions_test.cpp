// The checkpoint and resume actions through the executor entry, against a real harness.db and a
// real git repository, and an agent's whole road through the harness actions.
#include "operations/harness_actions_fixture.hpp"

namespace {

using namespace test_support;
using CheckpointActions = HarnessActions;

// Listed together so one set_policies call can put every action of this suite on ask.
const std::vector<Capability> kCheckpointCapabilities = {Capability::create_checkpoint, Capability::get_checkpoint,
                                                         Capability::list_checkpoints, Capability::resume_workspace};

// With every policy on ask, a check that ran too late would leave a pending approval or an
// emission behind. The two checks at the end of the test rely on this to show that each refusal
// came first.
TEST_F(CheckpointActions, RefusalsComeBeforeAnyQuestion) {
  const std::string id = register_repo();
  set_policies(kCheckpointCapabilities, PolicySetting::ask);
  const std::string create = "MISSING_ARGUMENT: 'workspace_id' and 'task_id' are required";
  const std::string get = "MISSING_ARGUMENT: 'task_id' and 'checkpoint_id' are required";
  const std::string delta = "INVALID_ARGUMENT: delta_limit must be between 1 and 200";
  // The rows also fix the order of checks. An empty string or a number in place of an id counts as
  // missing. For resume_workspace a delta_limit of 0 is reported even when workspace_id is absent
  // too, while the string "50" is not treated as out of range, so the missing id is reported
  // instead. Ids that are present but unknown are refused next, still before any question.
  const std::vector<std::tuple<std::string, util::Json, std::string>> cases = {
      {"create_checkpoint", {{"workspace_id", id}, {"task_id", ""}}, create},
      {"create_checkpoint", {{"task_id", "t"}}, create},
      {"get_checkpoint", {{"task_id", "t"}}, get},
      {"get_checkpoint", {{"checkpoint_id", "c"}, {"task_id", 3}}, get},
      {"list_checkpoints", util::Json::object(), "MISSING_ARGUMENT: 'task_id' is required"},
      {"resume_workspace", {{"delta_limit", 0}}, delta},
      {"resume_workspace", {{"delta_limit", "50"}}, "MISSING_ARGUMENT: 'workspace_id' is required"},
      {"create_checkpoint",
       {{"workspace_id", "ws-x"}, {"task_id", "t"}},
       "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry"},
      {"get_checkpoint", {{"task_id", "t-x"}, {"checkpoint_id", "c"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      {"list_checkpoints", {{"task_id", "t-x"}}, "TASK_NOT_FOUND: Task 't-x' does not exist"},
      {"resume_workspace", {{"workspace_id", "ws-x"}}, "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry"},
  };
  for (const auto& [action, params, error] : cases) {
    EXPECT_EQ(run(action, params)["error"], error) << action << " " << params.dump();
  }
  // Set only now because the not-found rows above need a working store to look in.
  store_down = true;
  // The argument checks answer even while the store is unavailable.
  EXPECT_EQ(run("resume_workspace", {{"delta_limit", 0}, {"workspace_id", id}})["error"], delta);
  // These arguments are complete, so each action gets past its argument checks and fails on
  // opening the store. That failure must also come before a question is asked.
  for (const auto& [action, params] :
       std::vector<std::pair<std::string, util::Json>>{{"create_checkpoint", {{"workspace_id", id}, {"task_id", "t"}}},
                                                       {"get_checkpoint", {{"task_id", "t"}, {"checkpoint_id", "c"}}},
                                                       {"list_checkpoints", {{"task_id", "t"}}},
                                                       {"resume_workspace", {{"workspace_id", id}}}}) {
    EXPECT_EQ(run(action, params)["error"],
              "HARNESS_STORAGE_UNAVAILABLE: SQLITE_CANTOPEN: unable to open database file")
        << action;
  }
  EXPECT_TRUE(host.emissions().empty());
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

TEST_F(CheckpointActions, CreateReadAndPage) {
  const std::string id = register_repo();
  const std::string task_id = start_task(id);
  // The workspace is named here by its root path, not by its id; the action accepts either. The
  // empty client_note must come back as an empty string and not be dropped.
  util::Json created =
      run("create_checkpoint", {{"workspace_id", repo_root()}, {"task_id", task_id}, {"client_note", ""}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const auto& record = created["result"];
  EXPECT_EQ(record["task_id"], task_id);
  EXPECT_EQ(record["trigger_kind"], "manual");
  EXPECT_EQ(record["client_note"], "");
  const auto seq = record["checkpoint_seq"].get<std::int64_t>();
  EXPECT_EQ(activities(),
            (std::vector<Emission>{{"info", "Created checkpoint #" + std::to_string(seq) + " for task " + task_id}}));
  // The state emission comes after the activity line, so listeners hear of the change once the
  // message is out.
  EXPECT_EQ(host.emissions().back(), (Emission{"state", ""}));
  const std::string checkpoint_id = record["checkpoint_id"].get<std::string>();
  // Empties the recorded emissions so that the later check for no activity covers only the reads.
  host.clear();

  util::Json read = run("get_checkpoint", {{"task_id", task_id}, {"checkpoint_id", checkpoint_id}});
  // Reading the checkpoint back must give the same record that create returned, field for field.
  EXPECT_EQ(read["result"], record);
  EXPECT_EQ(run("get_checkpoint", {{"task_id", task_id}, {"checkpoint_id", "cp-x"}})["error"],
            "CHECKPOINT_NOT_FOUND: Checkpoint 'cp-x' not found for task '" + task_id + "'");

  // A limit of 500 is accepted, not refused. The new checkpoint is the last entry of the page.
  util::Json page = run("list_checkpoints", {{"task_id", task_id}, {"limit", 500}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["result"]["checkpoints"].back()["checkpoint_id"], checkpoint_id);
  EXPECT_EQ(run("list_checkpoints", {{"task_id", task_id}, {"limit", 1}})["result"]["checkpoints"].size(), 1u);
  // The two cursors exclude each other: asking for before_seq and after_seq in one call is
  // refused.
  EXPECT_EQ(run("list_checkpoints", {{"task_id", task_id}, {"before_seq", 5}, {"after_seq", 1}})["ok"], false);
  // Reads leave no activity, whether they succeed or fail.
  EXPECT_TRUE(activities().empty());

  // A task of another workspace, and a finished task: the store's refusals, no activity.
  const std::string other = register_dir(root + "/other");
  EXPECT_TRUE(
      run("create_checkpoint", {{"workspace_id", other}, {"task_id", task_id}})["error"].get<std::string>().starts_with(
          "TASK_WORKSPACE_MISMATCH: "));
  ASSERT_EQ(run("finish_task", {{"task_id", task_id}})["ok"], true);
  // Drops whatever finishing the task emitted, so the check below sees only the refused create.
  host.clear();
  EXPECT_TRUE(
      run("create_checkpoint", {{"workspace_id", id}, {"task_id", task_id}})["error"].get<std::string>().starts_with(
          "INVALID_TASK_STATE: "));
  EXPECT_TRUE(activities().empty());
}

// Follows one question through its outcomes, then the composite resume. Only the three plain
// checkpoint actions are put on ask here; the resume is steered further down through the policies
// of the capabilities it is made of.
TEST_F(CheckpointActions, ApprovalOutcomesAndTheCompositeResume) {
  const std::string id = register_repo();
  const std::string task_id = start_task(id);
  set_policies({Capability::create_checkpoint, Capability::get_checkpoint, Capability::list_checkpoints},
               PolicySetting::ask);
  const std::string denied = "USER_DENIED: Action was denied by user";
  const std::string timeout = "APPROVAL_TIMEOUT: Request was not approved within 60 seconds";
  struct Case {
    std::string action;
    util::Json params;
    // An empty value means nobody answers, so the request runs into the approval timeout.
    std::optional<ApprovalDecision> answer;
    std::string error;
    std::vector<Emission> activities;
  };
  // Each outcome gives two activity lines, the question and then its result. The checkpoint 'cp'
  // does not exist, yet the denial is what comes back: the task is looked up before the question,
  // the checkpoint only after approval.
  const std::vector<Case> cases = {
      {"create_checkpoint",
       {{"workspace_id", id}, {"task_id", task_id}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to create checkpoint for '" + task_id + "'"},
        {"error", "Denied create_checkpoint for " + task_id}}},
      {"create_checkpoint",
       {{"workspace_id", id}, {"task_id", task_id}},
       std::nullopt,
       timeout,
       {{"info", "Waiting for approval to create checkpoint for '" + task_id + "'"},
        {"error", "Approval timed out for create_checkpoint for " + task_id}}},
      {"get_checkpoint",
       {{"task_id", task_id}, {"checkpoint_id", "cp"}},
       ApprovalDecision::deny,
       denied,
       {{"info", "Waiting for approval to get checkpoint 'cp'"}, {"error", "Denied get_checkpoint for cp"}}},
      {"list_checkpoints",
       {{"task_id", task_id}},
       std::nullopt,
       timeout,
       {{"info", "Waiting for approval to list checkpoints for '" + task_id + "'"},
        {"error", "Approval timed out for list_checkpoints for " + task_id}}},
  };
  for (const auto& c : cases) {
    // Each row is compared with its complete activity list, so lines from the row before must be
    // gone.
    host.clear();
    util::Json reply = run_answered(c.action, c.params, c.answer);
    EXPECT_EQ(reply["error"], c.error) << c.action;
    EXPECT_EQ(activities(), c.activities) << c.action;
  }
  // allow_once: no activity for the approval itself.
  host.clear();
  EXPECT_EQ(run_answered("list_checkpoints", {{"task_id", task_id}}, ApprovalDecision::allow_once)["ok"], true);
  EXPECT_EQ(activities(),
            (std::vector<Emission>{{"info", "Waiting for approval to list checkpoints for '" + task_id + "'"}}));

  // A deny on a constituent refuses the resume with the composite text.
  host.set_policy(Capability::get_task_history, PolicySetting::deny);
  host.clear();
  const std::string text =
      "Resume workspace is denied because sub-capability 'get_task_history' is denied by your local desktop policy.";
  EXPECT_EQ(run("resume_workspace", {{"workspace_id", id}})["error"], "USER_DENIED: " + text);
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked resume_workspace: " + text}}));

  // An ask on a constituent asks for resume_workspace; a session grant then covers the next one.
  host.set_policy(Capability::get_task_history, PolicySetting::allow);
  host.set_policy(Capability::list_tasks, PolicySetting::ask);
  host.clear();
  util::Json resumed = run_answered("resume_workspace", {{"workspace_id", id}}, ApprovalDecision::allow_session);
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to resume workspace '" + id + "'"}}));
  // A single grant also shows that the earlier allow_once stored none. It is held for
  // resume_workspace itself, not for list_tasks, whose policy caused the question.
  ASSERT_EQ(host.grants().size(), 1u);
  EXPECT_EQ(host.grants()[0].capability, Capability::resume_workspace);
  EXPECT_FALSE(host.grants()[0].approved_constituents.has_value());
  // Clearing removes the emissions but not the grant, which the next call depends on because
  // list_tasks is still on ask.
  host.clear();
  // The grant was given with the workspace id and this call uses the root path, so the match must
  // be made on the resolved workspace and not on the raw argument.
  EXPECT_EQ(run("resume_workspace", {{"workspace_id", repo_root()}})["ok"], true);
  EXPECT_TRUE(activities().empty());
}

// register, start, work, checkpoint, pause, resume the workspace, finish: each answer checked.
TEST_F(CheckpointActions, AnAgentsWholeRoad) {
  // Without this policy the test would depend on the default setting for registering, and run
  // gives no answer to a question.
  host.set_policy(Capability::register_workspace, PolicySetting::allow);
  util::Json registered = run("register_workspace", {{"path", repo_root()}});
  ASSERT_EQ(registered["ok"], true) << registered.dump();
  const std::string id = registered["result"]["workspace_id"].get<std::string>();

  util::Json started =
      run("start_task",
          {{"workspace_id", id}, {"title", "Add a parser"}, {"objective", "parse the input"}, {"client", "agent-7"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string task_id = started["result"]["task_id"].get<std::string>();
  // The client argument of start_task comes back as the client_label of started_by.
  EXPECT_EQ(started["result"]["started_by"]["client_label"], "agent-7");

  repo.write("parser.cpp", "int parse();\n");  // the agent's work: an uncommitted file
  util::Json checkpoint =
      run("create_checkpoint", {{"workspace_id", id}, {"task_id", task_id}, {"client_note", "parser stub written"}});
  ASSERT_EQ(checkpoint["ok"], true) << checkpoint.dump();
  const std::string checkpoint_id = checkpoint["result"]["checkpoint_id"].get<std::string>();

  util::Json paused = run("pause_task", {{"task_id", task_id}, {"reason", "end of day"}});
  EXPECT_EQ(paused["result"]["status"], "paused");
  // Pausing must leave the checkpoint just made as the latest one, because the resume below uses
  // it as its anchor.
  EXPECT_EQ(paused["result"]["latest_checkpoint_id"], checkpoint_id);

  // A delta_limit of 1000 succeeds although the refusal text for 0 names 200 as the upper end, so
  // a caller passing a large value gets a bundle and not an error.
  util::Json bundle = run("resume_workspace", {{"workspace_id", id}, {"delta_limit", 1000}});
  ASSERT_EQ(bundle["ok"], true) << bundle.dump();
  const auto& result = bundle["result"];
  EXPECT_EQ(result["workspace"]["workspace_id"], id);
  // No task is named in the call. The paused task is the only one in this workspace and has to be
  // picked, with its own checkpoint as the anchor.
  EXPECT_EQ(result["selection"]["selected_task"]["task_id"], task_id);
  EXPECT_EQ(result["anchor"]["checkpoint"]["checkpoint_id"], checkpoint_id);
  EXPECT_TRUE(result.contains("live_dev_state"));

  // Picking up the workspace and picking up the task are separate calls; this one must report
  // in_progress before the task is finished.
  ASSERT_EQ(run("resume_task", {{"task_id", task_id}})["result"]["status"], "in_progress");
  util::Json finished = run("finish_task", {{"task_id", task_id}, {"outcome", "success"}, {"summary", "parser added"}});
  ASSERT_EQ(finished["ok"], true) << finished.dump();
  // The outcome "success" is reported as the status "completed", and the summary is returned as
  // client_summary.
  EXPECT_EQ(finished["result"]["status"], "completed");
  EXPECT_EQ(finished["result"]["client_summary"], "parser added");

  util::Json history = run("get_task_history", {{"task_id", task_id}, {"after_seq", 0}});
  ASSERT_EQ(history["ok"], true);
  // A lower bound is used because the exact number of events per action is not what this test
  // fixes; starting after 0 reads the history from its beginning.
  EXPECT_GE(history["result"]["events"].size(), 4u);
  // A finished task stays in the list, and its new status is read back from the store instead of
  // from the reply to finish_task.
  EXPECT_EQ(run("list_tasks", {{"workspace_id", id}})["result"]["tasks"][0]["status"], "completed");
}

}  // namespace
