// The older command path on real parts: one reply per command, no journal row, repeats run again,
// the workspace's trust confines the action, a trust failure is told and the action still runs,
// and a command waiting for approval holds nothing else up.
#include "bridge/command_path.hpp"

#include "dispatch_fixture.hpp"
#include "support/wait.hpp"
#include <thread>

namespace {

using bridge_test::DispatchFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

util::OrderedJson command(const std::string& text) { return util::OrderedJson::parse(text); }

std::vector<util::Json> replies(const test_support::Sink& sink) {
  std::vector<util::Json> out;
  for (const auto& text : sink.texts()) out.push_back(util::Json::parse(text));
  return out;
}

TEST_F(DispatchFixture, ACommandIsAnsweredByTheExecutorsReplyAlone) {
  bridge::handle_command_message(app(), command(R"({"type":"command"})"), sink.outbound());
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 1; }));
  EXPECT_EQ(sink.texts()[0], R"({"error":"Unsupported action ''","ok":false,"request_id":"","type":"result"})");

  sink.clear();
  const auto repeated = command(R"({"type":"command","request_id":"r1","action":"get_device_info"})");
  bridge::handle_command_message(app(), repeated, sink.outbound());
  bridge::handle_command_message(app(), repeated, sink.outbound());
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 2; }));
  for (const auto& reply : replies(sink)) {
    EXPECT_EQ(reply["type"], "result");
    EXPECT_EQ(reply["request_id"], "r1");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["result"]["allowed_roots"][0]["path"], root);
  }
  // No journal row: a control get of that request finds nothing.
  EXPECT_EQ(durable(coordinator->shared->store.get("r1")).value(), std::nullopt);
}

TEST_F(DispatchFixture, ACommandRunsWithinItsWorkspacesTrustOrToldWithout) {
  const auto workspace = register_dir(make_dir("w"));
  const std::string other = make_dir("other");
  ASSERT_TRUE(test_support::write_file(fs::path(other) / "notes.txt", "hello\n"));
  // Named by its workspace, the command may not read outside that workspace's scope.
  const util::Json params = {{"workspace_id", workspace.workspace_id}, {"path", other + "/notes.txt"}};
  util::OrderedJson confined = {{"type", "command"}, {"request_id", "r1"}, {"action", "read_file"}, {"params", params}};
  bridge::handle_command_message(app(), confined, sink.outbound());
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 1; }));
  auto reply = replies(sink)[0];
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots");
  // Named by path alone, it reads under the Allowed Roots.
  sink.clear();
  util::OrderedJson free = {{"type", "command"}, {"request_id", "r1"}, {"action", "read_file"},
                            {"params", {{"path", other + "/notes.txt"}}}};
  bridge::handle_command_message(app(), free, sink.outbound());
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 1; }));
  EXPECT_EQ(replies(sink)[0]["ok"], true) << sink.texts()[0];

  // With the harness down the trust context cannot be read: told once, and the action runs.
  sink.clear();
  host.clear();
  harness_down = true;
  bridge::handle_command_message(app(), command(R"({"type":"command","request_id":"r2","action":"get_device_info","params":{}})"),
                                 sink.outbound());
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 1; }));
  EXPECT_EQ(replies(sink)[0]["ok"], true);
  EXPECT_EQ(activities("error"),
            (std::vector<std::string>{"TRUST_POLICY_FAIL_CLOSED: TRUST_POLICY_STORAGE_UNAVAILABLE: Harness storage is "
                                      "unavailable; using Guarded behavior"}));
}

TEST_F(DispatchFixture, ACommandWaitingForApprovalHoldsNothingElseUp) {
  host.set_policy(permissions::Capability::get_device_info, permissions::PolicySetting::ask);
  bridge::handle_command_message(app(), command(R"({"type":"command","request_id":"asks","action":"get_device_info"})"),
                                 sink.outbound());
  ASSERT_TRUE(test_support::eventually([&] { return !host.approvals.list_pending().empty(); }));
  ASSERT_EQ(host.approvals.list_pending().size(), 1u);
  // Another command and an operation go through meanwhile.
  bridge::handle_command_message(app(), command(R"({"type":"command","request_id":"r2","action":"list_directory","params":{"path":")" + root + R"("}})"),
                                 sink.outbound());
  dispatch(bridge_test::envelope("op-1", "stat_file", util::Json{{"path", root}}));
  ASSERT_TRUE(sink.wait([](const auto& texts) {
    bool listed = false, done = false;
    for (const auto& t : texts) {
      listed = listed || t.find(R"("request_id":"r2")") != std::string::npos;
      done = done || t.find(R"("type":"operation_terminal")") != std::string::npos;
    }
    return listed && done;
  }));
  for (const auto& text : sink.texts()) EXPECT_EQ(text.find(R"("request_id":"asks")"), std::string::npos);
  // The user answers at last, and the waiting command is answered too.
  ASSERT_TRUE(host.answer_next(permissions::ApprovalDecision::deny));
  ASSERT_TRUE(sink.wait([](const auto& texts) {
    for (const auto& t : texts)
      if (t.find(R"("request_id":"asks")") != std::string::npos) return true;
    return false;
  }));
}

}  // namespace
