// Journal entries of primitive actions: written only for an action admitted to a workspace, with
// target references relative to its root; each failure told once to the user and answered with
// its bare code; and a real read through dispatch leaving its entry.
#include <gtest/gtest.h>

#include "bridge/dispatch_fixture.hpp"
#include "util/sqlite.hpp"

namespace bridge_test {
namespace {

using harness::events::EventKind;
using harness::events::EventStatus;
using operations::executor::JournalOutcome;

// gtest builds this fixture anew for each test, so every test begins with its own workspace and a
// task started in it. The two fields are what admission() hands to the journal and what
// primitive_events() searches by.
class JournalFixture : public DispatchFixture {
 protected:
  harness::workspace::WorkspaceRecord workspace;
  std::string task;

  // An override hides the base version, so the base is called by hand, and first. The workspace
  // must be registered before the task, because start_task takes its id.
  void SetUp() override {
    DispatchFixture::SetUp();
    workspace = register_dir(make_dir("w"));
    task = start_task(workspace.workspace_id);
  }

  // Stands for an action admitted to the fixture's workspace under its task. The canonical root
  // passed here is the one that target references are shortened against.
  bridge::OperationAdmission admission() const {
    return {workspace.workspace_id, task, workspace.canonical_root, false};
  }
  // Only the targets vary between callers. The event names neither workspace nor task, so a task
  // id found later in the entry can only have come from the admission.
  operations::executor::PrimitiveEvent read_event(std::vector<std::string> targets) const {
    operations::executor::PrimitiveEvent e;
    e.kind = EventKind::Read;
    e.tool_name = "read_file";
    e.request_id = "req-1";
    e.operation_id = "op-1";
    e.status = EventStatus::Succeeded;
    e.target_refs = std::move(targets);
    e.summary = "read_file src/a.rs (3 bytes)";
    return e;
  }
  // Reads back what the journal holds for this workspace, with no other filter set. Lifecycle
  // entries of tasks are dropped so that the counts in the tests cover actions alone. A failed
  // query is reported as a test failure and then gives an empty list instead of reading a missing
  // value.
  std::vector<harness::events::EventRecord> primitive_events() const {
    auto events = harness->get_events(std::nullopt, workspace.workspace_id, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
    EXPECT_TRUE(events) << events.error();
    std::vector<harness::events::EventRecord> out;
    // value_or makes a temporary copy that lives until the loop ends, so its elements may be moved
    // out.
    for (auto& e : events.value_or(std::vector<harness::events::EventRecord>{})) {
      if (e.kind != EventKind::TaskLifecycle) out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(JournalFixture, AnAdmittedActionLeavesOneEntryWithRelativeTargets) {
  const auto h = executor_host();
  const std::string root = workspace.canonical_root;
  // One target of each sort: a file below the root becomes "src/a.rs", the root itself becomes
  // ".", and a path outside the root stays absolute. Their order is kept.
  auto outcome = bridge::auto_log_primitive_event(h, admission(), read_event({root + "/src/a.rs", root, "/elsewhere/x"}));
  EXPECT_EQ(outcome, JournalOutcome::recorded);
  auto events = primitive_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target_refs, (std::vector<std::string>{"src/a.rs", ".", "/elsewhere/x"}));
  EXPECT_EQ(events[0].task_id, task);
  EXPECT_EQ(events[0].operation_id, "op-1");
  EXPECT_EQ(events[0].request_id, "req-1");
  EXPECT_EQ(events[0].tool_name, "read_file");
  EXPECT_EQ(events[0].status, EventStatus::Succeeded);
  // A recorded entry is silent: only failures reach the user.
  EXPECT_TRUE(host.emissions().empty());
}

TEST_F(JournalFixture, EachFailureIsToldOnceAndAnsweredWithItsCode) {
  // Outside every workspace: nothing written, nothing told.
  auto h = executor_host();
  EXPECT_EQ(bridge::auto_log_primitive_event(h, {}, read_event({"/x"})), JournalOutcome::not_applicable);
  EXPECT_TRUE(host.emissions().empty());

  bridge::OperationAdmission unavailable;
  // First way to lack storage: the admission itself already says that the harness could not be
  // had.
  unavailable.harness_unavailable = true;
  EXPECT_EQ(bridge::auto_log_primitive_event(h, unavailable, read_event({"/x"})), JournalOutcome::storage_unavailable);
  // Second way: the admission is good but the host cannot provide the harness. The host `h` was
  // made before this flag changed and still answers differently, so availability is looked up at
  // each call.
  harness_down = true;
  EXPECT_EQ(bridge::auto_log_primitive_event(h, admission(), read_event({"/x"})), JournalOutcome::storage_unavailable);
  // Must be put back, or the next call would stop at storage_unavailable and never reach the
  // insert.
  harness_down = false;

  // The append itself fails: the journal is degraded for the rest of the process.
  auto refused = harness->with_connection([](sqlite3* db) {
    // The trigger aborts every insert into events while the database stays open, which gives
    // write_failed and not storage_unavailable. Its text is searched for in the emission below.
    return sqlite::exec(db, "CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk says "
                            "no'); END;");
  });
  ASSERT_TRUE(refused) << refused.error();
  // Checked before the failing insert: the two storage_unavailable answers above did not mark the
  // journal as degraded.
  EXPECT_FALSE(harness->is_journal_degraded());
  EXPECT_EQ(bridge::auto_log_primitive_event(h, admission(), read_event({"/x"})), JournalOutcome::write_failed);
  EXPECT_TRUE(harness->is_journal_degraded());

  auto told = host.emissions();
  // Four calls but three emissions: not_applicable tells nothing, and the other three calls tell
  // one error each, in call order.
  ASSERT_EQ(told.size(), 3u);
  // The flag on the admission carries no reason, so a general text is told. In the next one the
  // host's own error follows the code.
  EXPECT_EQ(told[0], (test_support::Emission{"error", "JOURNAL_STORAGE_UNAVAILABLE: Harness database is unavailable"}));
  EXPECT_EQ(told[1],
            (test_support::Emission{"error", "JOURNAL_STORAGE_UNAVAILABLE: DB_INIT_ERROR: harness.db could not be opened"}));
  EXPECT_EQ(told[2].kind, "error");
  // Only the start and the trigger's words are compared, as the text between them comes from the
  // database layer.
  EXPECT_TRUE(told[2].message.starts_with("JOURNAL_WRITE_FAILED: Failed to record event: ")) << told[2].message;
  EXPECT_NE(told[2].message.find("disk says no"), std::string::npos) << told[2].message;
  EXPECT_EQ(operations::executor::journal_warning_code(JournalOutcome::write_failed), "JOURNAL_WRITE_FAILED");
  EXPECT_EQ(operations::executor::journal_warning_code(JournalOutcome::storage_unavailable),
            "JOURNAL_STORAGE_UNAVAILABLE");
}

TEST_F(JournalFixture, AReadThroughDispatchIsJournalledInItsWorkspace) {
  ASSERT_TRUE(test_support::write_file(fs::path(workspace.canonical_root) / "src/a.txt", "abc"));
  dispatch(envelope("op-r", "read_file", util::Json{{"path", workspace.canonical_root + "/src/a.txt"}}));
  // The operation must have ended before the journal is read, otherwise its entry might not be
  // there yet.
  auto terminal = sink.wait_terminal("op-r");
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*terminal)["state"], "completed");
  auto events = primitive_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::Read);
  EXPECT_EQ(events[0].target_refs, (std::vector<std::string>{"src/a.txt"}));
  // The ids come from two sides: the operation id from the envelope, the task id from the
  // workspace in which the path lies.
  EXPECT_EQ(events[0].operation_id, "op-r");
  EXPECT_EQ(events[0].task_id, task);
  EXPECT_NE(events[0].summary.find("src/a.txt"), std::string::npos) << events[0].summary;

  // Outside every workspace the same read writes nothing.
  const std::string loose = make_dir("loose");
  ASSERT_TRUE(test_support::write_file(fs::path(loose) / "b.txt", "b"));
  dispatch(envelope("op-l", "read_file", util::Json{{"path", loose + "/b.txt"}}));
  // Waiting for the end here too means that the count below is taken after the read, not before
  // it. The one entry left is that of op-r.
  ASSERT_TRUE(sink.wait_terminal("op-l"));
  EXPECT_EQ(primitive_events().size(), 1u);
}

}  // namespace
}  // namespace bridge_test
