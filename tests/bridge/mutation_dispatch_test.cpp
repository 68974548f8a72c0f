// The four file-change actions on the operation road: dispatched into a registered workspace,
// asked on a card, answered, run to their terminal message, journalled in the workspace with
// their change id, and undone from the change history; a cancel while the card is pending
// changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "bridge/dispatch_fixture.hpp"
#include "files/history_store.hpp"
#include "util/hash.hpp"
#include "support/wait.hpp"

namespace bridge_test {
namespace {

using harness::events::EventKind;
using harness::events::EventStatus;
using permissions::Capability;
using permissions::PolicySetting;

// Opened in binary mode so that line endings are compared byte for byte. A file that is missing
// reads as an empty string, so an empty result does not prove that the file exists.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the dispatch parts a workspace and a change history. The tests and the executor share one
// store, so a change made by an action can be undone directly from the test.
class MutationDispatch : public DispatchFixture {
 protected:
  harness::workspace::WorkspaceRecord workspace;
  std::shared_ptr<mutation::RollbackStore> store;

  void SetUp() override {
    DispatchFixture::SetUp();
    workspace = register_dir(make_dir("w"));
    // Kept beside the allowed root, so the history's own files never show up in the workspace.
    store = mutation::RollbackStore::create_at(dir.file("history").string());
    for (auto c : {Capability::create_directory, Capability::create_file, Capability::write_file, Capability::patch_file})
      host.set_policy(c, PolicySetting::ask);
  }

  // Used in place of dispatch(), which does not set this test's history store. The getter captures
  // its own shared pointer and so keeps the store alive for work still running after the call
  // returns.
  void send(const util::Json& e) {
    bridge::AppHandle a = app();
    auto s = store;
    a.executor.rollback_store = [s]() -> Result<std::shared_ptr<mutation::RollbackStore>> { return s; };
    bridge::dispatch_operation(a, e, sink.outbound());
  }

  std::vector<harness::events::EventRecord> mutation_events() const {
    auto events = harness->get_events(std::nullopt, workspace.workspace_id, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
    EXPECT_TRUE(events) << events.error();
    std::vector<harness::events::EventRecord> out;
    for (auto& e : events.value_or(std::vector<harness::events::EventRecord>{}))
      if (e.kind == EventKind::Mutation) out.push_back(std::move(e));
    return out;
  }
};

// The rows depend on their order: the folder must exist before the file, the write replaces
// "one\n", and the patch carries the hash of exactly the "two\n" that the write left behind.
TEST_F(MutationDispatch, EachActionRunsThroughItsCardAndIsUndone) {
  const std::string w = workspace.canonical_root;
  const std::string with_ws = workspace.workspace_id;
  struct Case {
    std::string op, action;
    util::Json params;
    std::string path, after;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"op-d", "create_directory", {{"path", w + "/src"}, {"workspace_id", with_ws}}, w + "/src", "", "Created directory"},
      {"op-c", "create_file", {{"path", w + "/src/a.txt"}, {"content", "one\n"}, {"workspace_id", with_ws}},
       w + "/src/a.txt", "one\n", "create_file 'src/a.txt'"},
      {"op-w", "write_file", {{"path", w + "/src/a.txt"}, {"content", "two\n"}, {"workspace_id", with_ws}},
       w + "/src/a.txt", "two\n", "write_file 'src/a.txt' (4 bytes)"},
      {"op-p", "patch_file",
       {{"path", w + "/src/a.txt"},
        {"expected_sha256", util::sha256_hex("two\n")},
        {"edits", util::Json::array({{{"old_text", "two"}, {"new_text", "three"}}})},
        {"workspace_id", with_ws}},
       w + "/src/a.txt", "three\n", "patch_file 'src/a.txt' (+1 -1 lines)"},
  };
  std::vector<std::string> change_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    send(envelope(c.op, c.action, c.params));
    auto card = host.answer_next(permissions::ApprovalDecision::allow_once);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->target, c.path);
    // A new directory has no content to compare, so its card alone comes without a diff.
    EXPECT_EQ(card->details.diff_preview.has_value(), c.action != "create_directory");
    auto terminal = sink.wait_terminal(c.op);
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["state"], "completed") << terminal->dump();
    EXPECT_EQ((*terminal)["result"]["path"], c.path);
    if (c.action == "create_directory") {
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      EXPECT_EQ(read(c.path), c.after);
      // Filled in the order create, write, patch, so index 0 is the creation and 2 the patch; the
      // undo below relies on this.
      change_ids.push_back((*terminal)["result"]["change_id"]);
    }
    auto events = mutation_events();
    // Events of earlier rows remain in the journal, so all but this operation's are removed before
    // counting.
    std::erase_if(events, [&](const auto& e) { return e.operation_id != c.op; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back().tool_name, c.action);
    EXPECT_EQ(events.back().operation_id, c.op);
    EXPECT_EQ(events.back().status, EventStatus::Succeeded);
    EXPECT_EQ(events.back().summary, c.summary);
    EXPECT_EQ(events.back().target_refs, (std::vector<std::string>{c.path == w + "/src" ? "src" : "src/a.txt"}));
    if (c.action != "create_directory") {
      EXPECT_EQ(events.back().change_id, change_ids.back());
    }
  }
  // Three for four actions: creating a directory is journalled as a mutation but leaves no entry
  // in the change history.
  ASSERT_EQ(store->list_history().size(), 3u);

  // Undo, newest first, walks the file back to nothing; an edit by hand then blocks the undo.
  for (auto [id, content] : {std::pair{change_ids[2], std::string("two\n")}, std::pair{change_ids[1], std::string("one\n")}}) {
    // Undoing the patch (index 2) brings back "two\n", undoing the write (index 1) brings back
    // "one\n". The creation is left for the conflict check below.
    ASSERT_TRUE(store->rollback(id, {w}));
    EXPECT_EQ(read(w + "/src/a.txt"), content);
  }
  ASSERT_TRUE(test_support::write_file(w + "/src/a.txt", "by hand\n"));
  // Undoing the creation expects the "one\n" it wrote. The file now holds something else, so the
  // undo is refused and the newer text must stay.
  auto conflict = store->rollback(change_ids[0], {w});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().starts_with("ROLLBACK_CONFLICT: ")) << conflict.error();
  EXPECT_EQ(read(w + "/src/a.txt"), "by hand\n");
}

TEST_F(MutationDispatch, CancelWhileTheCardIsPendingWritesNothing) {
  const std::string w = workspace.canonical_root;
  ASSERT_TRUE(test_support::write_file(w + "/a.txt", "old\n"));
  send(envelope("op-x", "write_file", util::Json{{"path", w + "/a.txt"}, {"content", "new\n"}}));
  // The card must exist before the cancel; cancelling earlier would test a different path.
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 2; }));  // accepted, waiting_approval
  ASSERT_TRUE(durable(coordinator->request_cancel("op-x")));
  // The cancel withdraws the card at once: nothing is left to click, and the action ends unanswered.
  EXPECT_TRUE(host.approvals.list_pending().empty());
  // A withdrawn card is reported with the same words as one that ran out of time; no 60 seconds
  // pass here.
  const std::string ended = "Approval timed out after 60s for write_file " + w + "/a.txt";
  // The activity is emitted by the running action some time after the cancel returns, so it is
  // polled for. The check that counts is the one after shutdown.
  test_support::eventually([&] { return activities("error") == std::vector<std::string>{ended}; });
  runtime::shutdown(*rt);
  EXPECT_EQ(activities("error"), std::vector<std::string>{ended});
  // The journal records the cancel as the outcome, despite the timeout wording in the activity.
  EXPECT_EQ(durable(coordinator->shared->store.get("op-x")).value()->state, operations::OperationState::Cancelled);
  EXPECT_EQ(read(w + "/a.txt"), "old\n");
  // Neither the file nor the history may show a trace, since the write was never approved.
  EXPECT_TRUE(store->list_history().empty());
}

}  // namespace
}  // namespace bridge_test
