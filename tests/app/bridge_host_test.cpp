// The bridge's handle over the real application state: an operation dispatched through it runs
// the real executor with the configured settings, asks the user through the window's events and
// journals its primitive actions in the registered workspace; a failing window changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/bridge_host.hpp"
#include "app/temp_home.hpp"
#include "bridge/dispatch.hpp"
#include "harness/store.hpp"
#include "support/dispatch_envelope.hpp"
#include "support/outbound_sink.hpp"
#include "support/recording_emitter.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TearDown runs before the members are destroyed, so the runtime is shut down while the recorder,
// the sink and the temporary home that its work may use still exist.
struct BridgeHostFixture : ::testing::Test {
  app_test::TempHome home;
  test_support::RecordingEmitter recorder;
  commands::Context context{state::AppState::create({platform::memory_secret_store()}), recorder.emitter()};
  test_support::Sink sink;
  std::string root;

  // The root is resolved with fs::canonical, after the folder is made, because later checks
  // compare its path as text.
  void SetUp() override {
    fs::create_directories(home.dir.file("roots/w"));
    root = fs::canonical(home.dir.file("roots")).string();
    ASSERT_TRUE(commands::add_allowed_root(context.state, root));
  }
  void TearDown() override { runtime::shutdown(*context.runtime); }

  // Keeps the recorded order, so back() is the latest activity.
  std::vector<util::Json> activities() const {
    std::vector<util::Json> out;
    for (const auto& e : recorder.events()) {
      if (e.event == "bridge-activity") out.push_back(util::Json::parse(e.payload));
    }
    return out;
  }
};

TEST_F(BridgeHostFixture, DeviceInfoRunsWithTheSettingsAndAsksThroughTheWindow) {
  const auto app = bridge_host::make_app_handle(context);
  // Dispatch hands back its results through the sink, so each operation is followed by a wait for
  // the terminal message with its id.
  bridge::dispatch_operation(app, test_support::dispatch_envelope("op-1", "get_device_info", util::Json::object()), sink.outbound());
  auto terminal = sink.wait_terminal("op-1");
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*terminal)["state"], "completed");
  EXPECT_EQ((*terminal)["result"]["device_id"], context.state.config().device_id);
  // The name of a root is the last part of its path, here "roots".
  EXPECT_EQ((*terminal)["result"]["allowed_roots"], (util::Json{{{"name", "roots"}, {"path", root}}}));
  ASSERT_FALSE(activities().empty());
  EXPECT_EQ(activities().back()["message"], "Inspected device capabilities & roots");

  // Asked: the card reaches the view state, the answer comes from the approval manager.
  ASSERT_TRUE(commands::set_permission_policy(context.state, "get_device_info", "ask"));
  // Drops what was recorded so far, so that front() below is the first event of op-2.
  recorder.clear();
  bridge::dispatch_operation(app, test_support::dispatch_envelope("op-2", "get_device_info", util::Json::object()), sink.outbound());
  // The view goes out once the card exists.
  ASSERT_TRUE(test_support::eventually([&] { return !recorder.events().empty(); }));
  auto pending = context.state.approvals().list_pending();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_FALSE(recorder.events().empty());
  EXPECT_EQ(recorder.events().front().event, "bridge-state");
  EXPECT_NE(recorder.events().front().payload.find(pending[0].approval_id), std::string::npos);
  // Answered on the manager itself, not through respond_approval; the session grant is still
  // added, as the last check shows.
  context.state.approvals().respond(pending[0].approval_id, permissions::ApprovalDecision::allow_session);
  terminal = sink.wait_terminal("op-2");
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*terminal)["state"], "completed");
  EXPECT_EQ(context.state.session_grants().size(), 1u);
}

TEST_F(BridgeHostFixture, PrimitiveActionsAreJournalledInTheRegisteredWorkspace) {
  auto store = context.state.harness_store();
  ASSERT_TRUE(store) << store.error();
  auto workspace = (*store)->register_workspace(root + "/w", std::nullopt, {root});
  ASSERT_TRUE(workspace) << workspace.error();
  ASSERT_TRUE(test_support::write_file(fs::path(root) / "w/notes.txt", "hi"));

  const auto app = bridge_host::make_app_handle(context);
  // The file was written directly above, so this read is the single action the journal should
  // hold. The journal is queried right after the terminal message, so the entry must be written
  // before that message goes out.
  bridge::dispatch_operation(app, test_support::dispatch_envelope("op-r", "read_file", util::Json{{"path", root + "/w/notes.txt"}}), sink.outbound());
  auto terminal = sink.wait_terminal("op-r");
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*terminal)["state"], "completed");
  auto events = (*store)->get_events(std::nullopt, workspace->workspace_id, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  // Targets are held relative to the workspace: root/w/notes.txt in workspace root/w becomes
  // notes.txt.
  EXPECT_EQ(events->front().target_refs, (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(events->front().operation_id, "op-r");
}

TEST_F(BridgeHostFixture, MutationActivitiesCarryTheirFieldsAndAFailingWindowChangesNothing) {
  auto app = bridge_host::make_app_handle(context);
  // Calls the executor's hook directly. The first call has no change id and must leave the key
  // out; the second carries chg-1, so both forms are checked.
  app.executor.emit_mutation_activity("info", "Created a.txt", "create_file", "/w/a.txt", std::nullopt);
  app.executor.emit_mutation_activity("info", "Wrote a.txt", "write_file", "/w/a.txt", std::string("chg-1"));
  auto told = activities();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0]["capability"], "create_file");
  EXPECT_EQ(told[0]["target"], "/w/a.txt");
  EXPECT_FALSE(told[0].contains("change_id"));
  EXPECT_FALSE(told[0].contains("auth_source"));
  EXPECT_EQ(told[1]["change_id"], "chg-1");

  // Replaced before the second handle is made, so that handle is built with an emitter that
  // throws; the operation must still reach completed.
  context.emitter.emit = [](const std::string&, const std::string&) { throw std::runtime_error("window gone"); };
  const auto broken = bridge_host::make_app_handle(context);
  bridge::dispatch_operation(broken, test_support::dispatch_envelope("op-b", "get_device_info", util::Json::object()), sink.outbound());
  auto terminal = sink.wait_terminal("op-b");
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*terminal)["state"], "completed");
}

}  // namespace
