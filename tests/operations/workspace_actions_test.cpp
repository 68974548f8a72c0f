// The workspace actions through the executor entry, against a real harness.db and real git
// repositories: argument texts, the store unavailable, unknown ids, policies and approvals.
#include "operations/harness_actions_fixture.hpp"
#include "support/wait.hpp"

namespace {

using namespace test_support;
using WorkspaceActions = HarnessActions;

// Goes through two early exits in turn, bad arguments and then a store that cannot be opened. The
// host is not cleared in between, so the empty checks at the end hold for both.
TEST_F(WorkspaceActions, MissingArgumentsAndUnavailableStoreAreAnsweredBeforeAnyQuestion) {
  struct Case {
    std::string action;
    util::Json params;
    std::string error;
  };
  // inspect_workspace takes its target under either of two keys, but its error names only
  // path_or_workspace_id. With 5 under that key and "w" under the other, the number is judged and
  // refused; there is no fall-back to "w".
  const std::vector<Case> cases = {
      {"inspect_workspace", util::Json::object(), "MISSING_ARGUMENT: 'path_or_workspace_id' is required"},
      {"inspect_workspace", {{"path_or_workspace_id", ""}}, "MISSING_ARGUMENT: 'path_or_workspace_id' is required"},
      // The first key present decides, even when it is not a text.
      {"inspect_workspace",
       {{"path_or_workspace_id", 5}, {"workspace_id", "w"}},
       "MISSING_ARGUMENT: 'path_or_workspace_id' is required"},
      {"get_workspace_authority", {{"workspace_id", ""}}, "MISSING_ARGUMENT: 'workspace_id' is required"},
      {"register_workspace", {{"path", 3}}, "MISSING_ARGUMENT: 'path' is required"},
      {"register_workspace", util::Json::object(), "MISSING_ARGUMENT: 'path' is required"},
  };
  for (const auto& c : cases) {
    util::Json reply = run(c.action, c.params);
    EXPECT_EQ(reply["error"], c.error) << c.action << " " << c.params.dump();
    EXPECT_EQ(reply["ok"], false);
  }
  // From here on the arguments are well formed, so what answers is the step after the argument
  // check.
  store_down = true;
  // Workspace "w" is not registered, yet the storage error is expected: without a store there is
  // no lookup that could call it unknown. list_workspaces takes no argument and can fail here on
  // the store alone.
  const std::vector<std::pair<std::string, util::Json>> valid = {
      {"list_workspaces", util::Json::object()},
      {"inspect_workspace", {{"workspace_id", "w"}}},
      {"get_workspace_authority", {{"workspace_id", "w"}}},
      {"register_workspace", {{"path", repo_root()}}},
  };
  for (const auto& [action, params] : valid) {
    EXPECT_EQ(run(action, params)["error"],
              "HARNESS_STORAGE_UNAVAILABLE: SQLITE_CANTOPEN: unable to open database file")
        << action;
  }
  // register_workspace asks by default, so an empty list shows that the store is tried before the
  // card is made.
  EXPECT_TRUE(host.emissions().empty());
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

// Follows one workspace from the empty registry through registration, listing and inspection to
// the removal of its directory. Each block uses the registration made by the one before.
TEST_F(WorkspaceActions, RegisterListInspectAndAuthority) {
  util::Json empty = run("list_workspaces", {{"ignored", 1}});
  // The whole reply is compared as text, with its type and request id, so the unknown parameter
  // has to pass without a trace.
  EXPECT_EQ(util::compact(empty), R"({"ok":true,"request_id":"r1","result":{"workspaces":[]},"type":"result"})");
  // Listing workspaces leaves an activity even when there are none, unlike list_tasks, which stays
  // silent.
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Listed 0 workspaces"}}));
  host.clear();

  // register_workspace asks by default; the card names the path as given.
  auto pending = start("register_workspace", {{"path", repo_root() + "/"}, {"name", 7}});
  // start hands back a future, which leaves this thread free to play the user. A plain run would
  // wait here for an answer that nobody could give.
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_once));
  util::Json registered = pending.get();
  ASSERT_EQ(registered["ok"], true) << registered.dump();
  const auto& record = registered["result"];
  // The path was given with a slash at its end; the record holds the root without it.
  EXPECT_EQ(record["canonical_root"], repo_root());
  EXPECT_EQ(record["name"], "repo");  // a name that is not a text counts as absent
  EXPECT_EQ(record["repo_kind"], "git");
  // The two lines show the path before and after it is resolved: the question repeats the text as
  // given, slash included, while the success line names the canonical root.
  EXPECT_EQ(activities(),
            (std::vector<Emission>{{"info", "Waiting for approval to register workspace at " + repo_root() + "/"},
                                   {"info", "Registered workspace 'repo' at " + repo_root()}}));
  const std::string id = record["workspace_id"].get<std::string>();
  host.clear();

  // The registration is read back from the registry, not from the reply above.
  util::Json listed = run("list_workspaces");
  ASSERT_EQ(listed["result"]["workspaces"].size(), 1u);
  EXPECT_EQ(listed["result"]["workspaces"][0]["workspace_id"], id);
  EXPECT_EQ(listed["result"]["workspaces"][0]["is_accessible"], true);

  // Inspection finds the same workspace by its id under one key and by its root under the other.
  for (const util::Json& params :
       {util::Json{{"workspace_id", id}}, util::Json{{"path_or_workspace_id", repo_root()}, {"refresh", false}}}) {
    host.clear();
    util::Json inspected = run("inspect_workspace", params);
    ASSERT_EQ(inspected["ok"], true) << inspected.dump();
    EXPECT_EQ(inspected["result"]["workspace"]["workspace_id"], id);
    // dev_state is only required to be there; its content is not compared.
    EXPECT_TRUE(inspected["result"].contains("dev_state"));
    EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Inspected workspace: repo"}}));
  }

  host.clear();
  // The authority reports the policies as they stand at the time of the call: run_command changes
  // to deny in the answer, while the two others show the ask they already had.
  host.set_policy(Capability::run_command, PolicySetting::deny);
  util::Json authority = run("get_workspace_authority", {{"workspace_id", id}});
  // The id differs from run to run, so the expected text is put together around it; all the rest
  // is fixed, field by field.
  EXPECT_EQ(util::compact(authority["result"]),
            R"({"permissions":{"create_directory":"ask","create_file":"ask","run_command":"deny"},)"
            R"("remote_mutation_allowed":false,"sandbox_scope":"workspace","trust_mode":"guarded",)"
            R"("workspace_id":")" +
                id + R"(","workspace_name":"repo"})");
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Inspected read-only authority for repo"}}));

  // A removed directory is still listed, no longer accessible.
  std::filesystem::remove_all(repo_root());
  // The same record said true a moment ago and nothing was registered since, so accessibility is
  // worked out for each listing and not kept from the registration.
  util::Json gone = run("list_workspaces");
  EXPECT_EQ(gone["result"]["workspaces"][0]["is_accessible"], false);
}

// Shows how an unknown id and the policy take precedence over one another: under ask the missing
// workspace is reported, under deny the policy speaks first.
TEST_F(WorkspaceActions, UnknownWorkspaceIsAnsweredWithoutACard) {
  // With ask, a permission step ahead of the lookup would show a card for "nope" and leave a
  // waiting line; the empty checks below rule that out.
  host.set_policy(Capability::get_workspace_authority, PolicySetting::ask);
  util::Json authority = run("get_workspace_authority", {{"workspace_id", "nope"}});
  EXPECT_EQ(authority["error"], "WORKSPACE_NOT_FOUND: Workspace 'nope' not found in registry");
  util::Json inspected = run("inspect_workspace", {{"workspace_id", "nope"}});
  EXPECT_EQ(inspected["error"], "WORKSPACE_NOT_FOUND: Workspace 'nope' not found in registry");
  EXPECT_TRUE(activities().empty());
  EXPECT_TRUE(host.approvals.list_pending().empty());

  // A deny policy still blocks the untargeted step.
  host.set_policy(Capability::inspect_workspace, PolicySetting::deny);
  const std::string text = "Action 'inspect_workspace' is denied by your local desktop policy.";
  // The id is as unknown as before, but the reply no longer says so. The deny policy answers even
  // though no workspace was found to aim it at.
  EXPECT_EQ(run("inspect_workspace", {{"workspace_id", "nope"}})["error"], "USER_DENIED: " + text);
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked inspect_workspace: " + text}}));
}

// Runs the denied and the expired questions first, then shows what a session grant on a folder
// allows. A denied or expired registration leaves no grant behind that could spare a later case
// its card.
TEST_F(WorkspaceActions, ApprovalOutcomes) {
  // The workspace is registered already, so the register cases below ask about a path that is
  // known; a known path does not skip the question.
  const std::string id = register_repo();
  struct Case {
    std::string action;
    util::Json params;
    std::optional<ApprovalDecision> answer;  // none: let it time out
    std::string error;
    std::vector<Emission> activities;
  };
  const std::string path = repo_root();
  // The lines here read "Denied by user: action target", unlike those of the task actions. Only
  // the error reply tells that an authority question was denied or expired.
  const std::vector<Case> cases = {
      {"register_workspace",
       {{"path", path}},
       ApprovalDecision::deny,
       "USER_DENIED: Action was denied by user",
       {{"info", "Waiting for approval to register workspace at " + path},
        {"error", "Denied by user: register_workspace " + path}}},
      {"register_workspace",
       {{"path", path}},
       std::nullopt,
       "APPROVAL_TIMEOUT: Request was not approved within 60 seconds",
       {{"info", "Waiting for approval to register workspace at " + path},
        {"error", "Approval timed out for register_workspace " + path}}},
      // The authority's denial and time-out say nothing in the activity list.
      {"get_workspace_authority",
       {{"workspace_id", id}},
       ApprovalDecision::deny,
       "USER_DENIED: Action was denied by user",
       {{"info", "Waiting for approval to inspect authority for " + id}}},
      {"get_workspace_authority",
       {{"workspace_id", id}},
       std::nullopt,
       "APPROVAL_TIMEOUT: Request was not approved within 60 seconds",
       {{"info", "Waiting for approval to inspect authority for " + id}}},
      {"inspect_workspace",
       {{"workspace_id", id}},
       ApprovalDecision::deny,
       "USER_DENIED: Action was denied by user",
       {{"info", "Waiting for approval to inspect workspace " + id},
        {"error", "Denied by user: inspect_workspace " + id}}},
      {"list_workspaces",
       util::Json::object(),
       std::nullopt,
       "APPROVAL_TIMEOUT: Request was not approved within 60 seconds",
       {{"info", "Waiting for approval to list workspaces"}, {"error", "Approval timed out for list_workspaces"}}},
  };
  // register_workspace is not in this group because it asks without being told to; these three are
  // set so that their cases show a card.
  host.set_policy(Capability::get_workspace_authority, PolicySetting::ask);
  host.set_policy(Capability::inspect_workspace, PolicySetting::ask);
  host.set_policy(Capability::list_workspaces, PolicySetting::ask);
  for (const auto& c : cases) {
    host.clear();
    // An answered case gets a long wait, so a slow machine cannot let it expire before the answer
    // arrives. An unanswered one waits 50 ms to keep the test short, and still expects the text
    // about 60 seconds: the message does not follow the wait actually used.
    auto wait = c.answer ? test_support::kEventWait : std::chrono::milliseconds(50);
    auto pending = start(c.action, c.params, wait);
    if (c.answer) {
      EXPECT_TRUE(host.answer_next(*c.answer));
    }
    // Collecting the reply comes before reading the activities, since the closing line is written
    // by the action that is still running until then.
    util::Json reply = pending.get();
    EXPECT_EQ(reply["error"], c.error) << c.action;
    EXPECT_EQ(activities(), c.activities) << c.action;
  }

  // A session grant on a folder covers later registrations below it without a card.
  std::filesystem::create_directories(root + "/other/sub");
  host.clear();
  // The path asked about is the folder itself, so the session grant given next covers that folder
  // and what lies below it.
  auto first = start("register_workspace", {{"path", root + "/other"}});
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_session));
  EXPECT_EQ(first.get()["ok"], true);
  // Sent with run, which answers no card: it can succeed only through the grant given for the
  // folder above. The empty name is accepted as well.
  util::Json second = run("register_workspace", {{"path", root + "/other/sub"}, {"name", ""}});
  EXPECT_EQ(second["ok"], true) << second.dump();
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

}  // namespace
