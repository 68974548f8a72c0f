// build_context through the executor entry: the request read from the params, the composite
// permission over the pack's constituent capabilities, and the session grant that lists them.
#include "operations/harness_actions_fixture.hpp"

namespace {

using namespace test_support;
using ContextAction = HarnessActions;

// One fixture serves every step here, so state such as store_down carries from one call to the
// next and has to be put back before a step that depends on it.
TEST_F(ContextAction, ParamsReachTheBuilderAsRead) {
  const std::string id = register_repo();
  // With the flag set, a missing id must still give the argument error, so that check comes before
  // anything the flag disables.
  store_down = true;
  EXPECT_EQ(run("build_context", {{"workspace_id", ""}})["error"], "INVALID_ARGUMENT: 'workspace_id' is required");
  EXPECT_EQ(run("build_context", util::Json::object())["error"], "INVALID_ARGUMENT: 'workspace_id' is required");
  store_down = false;
  // An id that is present but unknown gets its own error code, and the flag has to be off again
  // for the lookup to give that answer.
  EXPECT_EQ(run("build_context", {{"workspace_id", "ws-x"}})["error"],
            "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry");

  // Whole numbers are clamped to 200..32000: 50 rises to 200, 100000 drops to 32000 and 1234
  // stays. A negative, a fraction or null is not clamped but replaced by 4000, so -1 does not
  // become 200.
  const std::vector<std::pair<util::Json, std::uint64_t>> budgets = {
      {50, 200}, {100000, 32000}, {-1, 4000}, {1.5, 4000}, {nullptr, 4000}, {1234, 1234}};
  for (const auto& [given, applied] : budgets) {
    util::Json reply = run("build_context", {{"workspace_id", id}, {"budget_tokens", given}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["budget_tokens"], applied) << given.dump();
    EXPECT_FALSE(reply["result"].contains("disclosure"));
  }
  // Unknown words and other types are dropped; an empty list asks for nothing.
  util::Json only = run("build_context", {{"workspace_id", repo_root()},
                                          {"include_sections", {"workspace_header", 3, "Workspace_Header"}},
                                          {"include_disclosure", true}});
  ASSERT_EQ(only["ok"], true) << only.dump();
  // Of the three entries only "workspace_header" counts: 3 is not a string, and "Workspace_Header"
  // fails because case matters.
  EXPECT_EQ(only["result"]["sections"].size(), 1u);
  // The request named the workspace by its root path, yet the reply carries the registered id.
  EXPECT_EQ(only["result"]["workspace_id"], id);
  EXPECT_TRUE(only["result"].contains("disclosure"));
  util::Json none = run("build_context", {{"workspace_id", id}, {"include_sections", util::Json::array()}});
  EXPECT_EQ(none["result"]["compiled_markdown"], "");
  // An explicit task is not looked at when no section needs it.
  EXPECT_EQ(run("build_context", {{"workspace_id", id}, {"include_sections", {"workspace_header"}}, {"task_id", "tsk_x"}})
                ["ok"],
            true);
  // Without include_sections the task is looked up, so the same id that passed above now fails.
  EXPECT_EQ(run("build_context", {{"workspace_id", id}, {"task_id", "tsk_x"}})["error"],
            "TASK_NOT_FOUND: Task 'tsk_x' does not exist");
  EXPECT_TRUE(activities().empty());
}

// Policies and grants outlive each call, so a step restores the policy it changed before the next
// one. The activity checks compare whole lists, hence host.clear() before a new sequence.
TEST_F(ContextAction, CompositePermissionAndItsGrant) {
  const std::string id = register_repo();
  // A denied constituent refuses, unless the sections asked for do not show its records.
  host.set_policy(Capability::get_task_history, PolicySetting::deny);
  const std::string text =
      "Build context is denied because sub-capability 'get_task_history' is denied by your local desktop policy.";
  EXPECT_EQ(run("build_context", {{"workspace_id", id}})["error"], "USER_DENIED: " + text);
  // The refusal text is shared: the reply puts USER_DENIED before it, the activity "Blocked
  // build_context".
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked build_context: " + text}}));
  host.set_policy(Capability::get_task_history, PolicySetting::allow);
  host.set_policy(Capability::list_memories, PolicySetting::deny);
  host.clear();
  EXPECT_EQ(run("build_context", {{"workspace_id", id}, {"include_sections", {"instruction_docs"}}})["ok"], true);
  host.set_policy(Capability::list_memories, PolicySetting::allow);

  // One "ask" constituent: a card for build_context; allow_session grants all seven.
  host.set_policy(Capability::read_file, PolicySetting::ask);
  host.clear();
  util::Json denied = run_answered("build_context", {{"workspace_id", id}}, ApprovalDecision::deny);
  EXPECT_EQ(denied["error"], "USER_DENIED: Action was denied by user");
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to build context for '" + id + "'"},
                                                 {"error", "Denied build_context for " + id}}));
  host.clear();
  util::Json granted =
      run_answered("build_context", {{"workspace_id", repo_root()}}, ApprovalDecision::allow_session);
  ASSERT_EQ(granted["ok"], true) << granted.dump();
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to build context for '" + id + "'"}}));
  // Exactly one grant also shows that the earlier denial left none.
  ASSERT_EQ(host.grants().size(), 1u);
  const auto grant = host.grants()[0];
  EXPECT_EQ(grant.capability, Capability::build_context);
  EXPECT_EQ(grant.scope.path, repo_root());
  // The comparison is ordered: six constituents, then build_context itself.
  EXPECT_EQ(grant.approved_constituents,
            (std::vector<Capability>{Capability::read_file, Capability::inspect_workspace, Capability::get_task_state,
                                     Capability::get_task_history, Capability::get_checkpoint,
                                     Capability::list_memories, Capability::build_context}));
  host.clear();
  // read_file is still set to ask, so this passes without a card only because the grant survives
  // host.clear().
  EXPECT_EQ(run("build_context", {{"workspace_id", id}})["ok"], true);
  // list_memories was on allow when the grant was made; turning it to ask afterwards still raises
  // no card, because the grant lists it.
  host.set_policy(Capability::list_memories, PolicySetting::ask);
  EXPECT_EQ(run("build_context", {{"workspace_id", id}, {"include_sections", {"active_memories"}}})["ok"], true);
  EXPECT_TRUE(activities().empty()) << "the grant covers both";
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

}  // namespace
