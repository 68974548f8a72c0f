// Application state: start-up with missing or broken stores, settings changes, grants and the
// connection-state machine with its stop signal.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/state.hpp"
#include "app/temp_home.hpp"
#include "files/history_store.hpp"
#include "harness/store.hpp"
#include "operations/store.hpp"

namespace {

using app_test::read_file;
using app_test::TempHome;
using models::ConnectionState;
using permissions::Capability;
using permissions::GrantScope;
using permissions::SessionGrant;
namespace fs = std::filesystem;

// Checks the application state from creation to the end of a connection, with secrets kept in
// memory. create opens the harness database, the operation journal and the history folder; a
// database that can't be opened keeps its error for whoever asks, and the start still succeeds.
// For connections, begin_connection claims the single slot and hands out a stop signal,
// set_connection moves the state, and request_stop or connection_finished ends it and clears
// grants and approvals. Each test needs its TempHome before the state, because the folders are
// found through the environment.
state::AppState make_state() { return state::AppState::create({platform::memory_secret_store()}); }

TEST(AppStateCreate, OpensHarnessStoreAndStartsDisconnected) {
  TempHome home;
  auto app = make_state();
  auto harness = app.harness_store();
  ASSERT_TRUE(harness.has_value()) << harness.error();
  EXPECT_EQ((*harness)->path, home.data_dir() + "/vorlanthe/harness.db");
  // The store must have created the file by now, not merely worked out its path.
  EXPECT_TRUE(fs::exists((*harness)->path));
  EXPECT_TRUE(app.operation_coordinator().has_value());
  EXPECT_TRUE(app.approvals().list_pending().empty());
  EXPECT_TRUE(app.trust_store().has_value());
  ASSERT_NE(app.rollback(), nullptr);
  EXPECT_EQ(app.rollback()->folder, home.app_config_dir() + "/history");
  // The history folder is made at start, before there is any change to put in it.
  EXPECT_TRUE(fs::is_directory(app.rollback()->folder));
  EXPECT_TRUE(app.view().change_history.empty());
  auto view = app.view();
  EXPECT_EQ(view.connection_state, ConnectionState::disconnected);
  EXPECT_FALSE(view.last_error.has_value());
  EXPECT_TRUE(view.session_grants.empty());
  // A new journal holds no unfinished operations, so there is nothing to reconcile.
  EXPECT_TRUE(app.take_reconciled_operations().empty());
}

TEST(AppStateCreate, UnopenableDatabaseKeepsItsText) {
  TempHome home;
  fs::create_directories(home.data_dir() + "/vorlanthe/harness.db");  // a folder where the file should be
  auto app = make_state();
  auto harness = app.harness_store();
  ASSERT_FALSE(harness.has_value());
  // Only the beginning is compared, so the path and the database library's own words after it may
  // vary.
  EXPECT_EQ(harness.error().rfind("DB_INIT_ERROR: Failed to open SQLite database at '", 0), 0u) << harness.error();
  // The operation journal's slot keeps its own opening text.
  auto coordinator = app.operation_coordinator();
  ASSERT_FALSE(coordinator.has_value());
  EXPECT_EQ(coordinator.error().rfind("DB_INIT_ERROR: ", 0), 0u) << coordinator.error();
  EXPECT_TRUE(app.take_reconciled_operations().empty());
  // The window still works: settings load and change.
  EXPECT_EQ(app.view().connection_state, ConnectionState::disconnected);
  // Settings live in their own file, so a database that can't be opened must not stop them from
  // being saved.
  EXPECT_TRUE(app.update_config([](models::AppConfig& c) { c.device_name = "n"; }).has_value());
}

TEST(AppStateCreate, ReconcilesUnfinishedOperationsAndKeepsThemForTheFirstSession) {
  TempHome home;
  const std::string path = home.data_dir() + "/vorlanthe/harness.db";
  {
    // The same path that create opens later. The enclosing block ends the journal's life before
    // the state opens the file, as if an earlier run had ended.
    auto journal = operations::OperationStore::open(path);
    ASSERT_TRUE(journal) << journal.error();
    // Both operations are brought to Running the same way; only op-done is finished afterwards,
    // which leaves op-running as the one to reconcile.
    for (const char* id : {"op-running", "op-done"}) {
      operations::AcceptOperation request;
      request.operation_id = id;
      request.request_id = std::string("req-") + id;
      request.device_id = "d";
      request.action = "get_device_info";
      request.request_fingerprint = std::string(64, 'a');
      ASSERT_TRUE(durable(journal->accept(request)));
      // Each transition names the state it leaves as well as the one it enters, so the calls have
      // to follow accept in exactly this order.
      ASSERT_TRUE(durable(journal->transition(id, operations::OperationState::Created, operations::OperationState::Queued, 1)));
      ASSERT_TRUE(durable(journal->transition(id, operations::OperationState::Queued, operations::OperationState::Running, 1)));
    }
    ASSERT_TRUE(durable(journal->finish("op-done", {operations::OperationState::Completed, operations::SideEffectState::None,
                                            std::nullopt, std::nullopt, 2}, 2)));
  }
  auto app = make_state();
  ASSERT_TRUE(app.operation_coordinator().has_value());
  auto reconciled = app.take_reconciled_operations();
  // Of the two, only the operation still Running is handed over, now marked Interrupted; the
  // completed one is left out.
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0]->operation_id, "op-running");
  EXPECT_EQ(reconciled[0]->state, operations::OperationState::Interrupted);
  EXPECT_TRUE(app.take_reconciled_operations().empty());  // handed out once
}

TEST(AppStateCreate, WithoutADataFolderEveryDatabaseStoreKeepsTheLocatorText) {
  TempHome home;
  const std::string text = "PLATFORM_DATA_DIR_UNAVAILABLE: Cannot locate platform application data directory";
  state::Options options{platform::memory_secret_store()};
  // Replaces the lookup of the database path with a failure. The text is captured by value because
  // the function is moved into the state along with the options.
  options.harness_db_path = [text]() -> Result<std::string> { return fail(text); };
  auto app = state::AppState::create(std::move(options));
  // Both slots give the locator's text unchanged, without the DB_INIT_ERROR prefix used when
  // opening a database fails.
  EXPECT_EQ(app.harness_store().error(), text);
  EXPECT_EQ(app.operation_coordinator().error(), text);
  // The application still starts: the view answers and settings change.
  EXPECT_EQ(app.view().connection_state, ConnectionState::disconnected);
  EXPECT_TRUE(app.update_config([](models::AppConfig& c) { c.device_name = "n"; }).has_value());
  // The state must not fall back to the usual path when the locator has failed.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/vorlanthe/harness.db"));
}

TEST(AppStateConfig, UpdateWritesAndAnswersTheNewConfig) {
  TempHome home;
  auto app = make_state();
  auto updated = app.update_config([](models::AppConfig& c) { c.device_name = "desk"; });
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->device_name, "desk");
  // The file already holds the new name when update_config returns, so no later save has to be
  // awaited.
  EXPECT_NE(read_file(home.config_file()).find("\"device_name\": \"desk\""), std::string::npos);
}

TEST(AppStateConfig, FailedWriteKeepsTheChangeInMemory) {
  TempHome home;
  auto app = make_state();
  // Blocked only after the state exists, because creating it also needs this folder, for the
  // history.
  home.block_config_dir();
  auto updated = app.update_config([](models::AppConfig& c) { c.allowed_roots.push_back("/r"); });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), app_test::kNotADirectory);
  // The change is applied in memory and not taken back when the save fails, so the caller gets an
  // error although the new value is in force.
  EXPECT_EQ(app.config().allowed_roots, std::vector<std::string>{"/r"});
  // set_permission_policy follows the same rule: the save fails, but the denial already applies.
  auto policy = app.set_permission_policy(Capability::run_command, permissions::PolicySetting::deny);
  EXPECT_EQ(policy.error(), app_test::kNotADirectory);
  EXPECT_EQ(app.config().permissions.policy(Capability::run_command), permissions::PolicySetting::deny);
}

TEST(AppStateGrants, SameCapabilityAndScopeReplaces) {
  TempHome home;
  auto app = make_state();
  // These four grants differ in capability or in scope. A directory grant and an exact-path grant
  // on the same path count as different scopes, so neither replaces the other.
  auto dir_ab = SessionGrant::make(Capability::read_file, GrantScope::directory("/a/b"));
  auto exact_ab = SessionGrant::make(Capability::read_file, GrantScope::exact_path("/a/b"));
  auto write_ab = SessionGrant::make(Capability::write_file, GrantScope::directory("/a/b"));
  auto device = SessionGrant::make(Capability::list_workspaces, GrantScope::device());
  app.add_session_grant(dir_ab);
  app.add_session_grant(exact_ab);
  app.add_session_grant(write_ab);
  app.add_session_grant(device);
  // The trailing slash still names the same directory, so this grant takes the place of dir_ab.
  auto replacing = SessionGrant::make(Capability::read_file, GrantScope::directory("/a/b/"));
  app.add_session_grant(replacing);
  auto again = SessionGrant::make(Capability::list_workspaces, GrantScope::device());
  app.add_session_grant(again);

  std::vector<std::string> ids;
  for (const auto& g : app.session_grants()) ids.push_back(g.id);
  // A replaced grant is removed and the new one goes to the end: dir, exact, write, device becomes
  // exact, write, device, replacing, and then exact, write, replacing, again.
  EXPECT_EQ(ids, (std::vector<std::string>{exact_ab.id, write_ab.id, replacing.id, again.id}));

  EXPECT_FALSE(app.revoke_session_grant("no-such-id"));
  EXPECT_TRUE(app.revoke_session_grant(write_ab.id));
  // Four grants less the one just revoked; the unknown id removed nothing.
  EXPECT_EQ(app.session_grants().size(), 3u);
  app.revoke_all_session_grants();
  EXPECT_TRUE(app.session_grants().empty());
}

TEST(AppStateConnection, ClaimRules) {
  TempHome home;
  auto app = make_state();
  auto first = app.begin_connection();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(app.view().connection_state, ConnectionState::connecting);
  // A claim is refused while connecting, connected or reconnecting, so two tasks can't hold the
  // bridge at once. Only disconnected and error leave room for a new one.
  EXPECT_EQ(app.begin_connection().error(), "Bridge is already connected or connecting");
  app.set_connection(ConnectionState::connected, std::nullopt);
  EXPECT_EQ(app.begin_connection().error(), "Bridge is already connected or connecting");
  app.set_connection(ConnectionState::reconnecting, "Remote WebSocket closed");
  EXPECT_EQ(app.view().last_error, "Remote WebSocket closed");
  EXPECT_EQ(app.begin_connection().error(), "Bridge is already connected or connecting");
  app.set_connection(ConnectionState::error, "boom");
  auto second = app.begin_connection();  // from "error" a new connection may be claimed
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first->is_closed());  // the old signal was dropped
  // Being replaced is not the same as being stopped: the signal is closed, but nobody asked for a
  // stop.
  EXPECT_FALSE(first->stop_requested());
  // The new claim wipes the error of the failed connection, here "boom".
  EXPECT_FALSE(app.view().last_error.has_value());
}

TEST(AppStateConnection, RequestStopSignalsAndClears) {
  TempHome home;
  auto app = make_state();
  auto stop = app.begin_connection();
  ASSERT_TRUE(stop.has_value());
  // From here to the operation grant, the test sets up one of each thing that a stop has to clear:
  // a session grant, an error text, a pending approval and an operation grant.
  app.add_session_grant(SessionGrant::make(Capability::read_file, GrantScope::directory("/r")));
  app.set_connection(ConnectionState::reconnecting, "failed");
  auto [approval, waiter] = app.approvals().create_approval("req", Capability::write_file, "/r/a", GrantScope::device(), {});
  app.approvals().issue_operation_grant_at("op", "req", Capability::write_file, GrantScope::device(),
                                           permissions::epoch_millis());
  ASSERT_EQ(app.view().pending_approvals.size(), 1u);
  app.request_stop();
  EXPECT_TRUE(app.approvals().list_pending().empty());
  // There are two layers here: something has arrived for the waiter, and what arrived is empty.
  // The waiting side is released without a decision, so it neither hangs nor takes the stop for an
  // approval.
  EXPECT_FALSE(waiter.try_receive()->has_value());  // withdrawn
  EXPECT_FALSE(app.approvals().has_matching_operation_grant("op", "req", Capability::write_file, std::nullopt));
  // After a requested stop the signal is both set and closed, whereas connection_finished closes
  // it without setting it.
  EXPECT_TRUE(stop->stop_requested());
  EXPECT_TRUE(stop->is_closed());
  auto view = app.view();
  EXPECT_EQ(view.connection_state, ConnectionState::disconnected);
  EXPECT_FALSE(view.last_error.has_value());
  EXPECT_TRUE(view.session_grants.empty());

  // A repeated stop must be harmless, since the signal and the grants are already gone.
  app.request_stop();  // with nothing running
  EXPECT_EQ(app.view().connection_state, ConnectionState::disconnected);
}

TEST(AppStateConnection, FinishedTaskLeavesANewerConnectionAlone) {
  TempHome home;
  auto app = make_state();
  // Kept beyond the stop, just as a task that winds down slowly still holds its signal when the
  // next connection begins.
  auto old_signal = app.begin_connection();
  ASSERT_TRUE(old_signal.has_value());
  app.request_stop();
  auto newer = app.begin_connection();
  ASSERT_TRUE(newer.has_value());
  app.set_connection(ConnectionState::connected, std::nullopt);
  app.add_session_grant(SessionGrant::make(Capability::read_file, GrantScope::directory("/r")));
  auto pending = app.approvals().create_approval("req", Capability::write_file, "/r/a", GrantScope::device(), {});

  // The signal tells which connection has finished. The old one doesn't match the one now stored,
  // so the state, grants and approvals of the newer connection are not touched.
  app.connection_finished(*old_signal);
  EXPECT_EQ(app.view().connection_state, ConnectionState::connected);
  EXPECT_EQ(app.session_grants().size(), 1u);
  EXPECT_EQ(app.view().pending_approvals.size(), 1u);  // the newer connection's approval stays
  EXPECT_FALSE(newer->is_closed());

  app.connection_finished(*newer);  // its own: reset, signal closed but not set
  EXPECT_EQ(app.view().connection_state, ConnectionState::disconnected);
  EXPECT_TRUE(app.view().pending_approvals.empty());
  EXPECT_TRUE(app.session_grants().empty());
  EXPECT_TRUE(newer->is_closed());
  EXPECT_FALSE(newer->stop_requested());
  // Finishing also frees the slot, so a new claim succeeds at once.
  EXPECT_TRUE(app.begin_connection().has_value());
}

TEST(AppStateConnection, FinishedKeepsErrorStateAndLastError) {
  TempHome home;
  auto app = make_state();
  auto stop = app.begin_connection();
  ASSERT_TRUE(stop.has_value());
  app.set_connection(ConnectionState::error, "last failure");
  // An error state survives the end of its task; a reset to disconnected would hide from the page
  // why the connection failed.
  app.connection_finished(*stop);
  auto view = app.view();
  EXPECT_EQ(view.connection_state, ConnectionState::error);
  EXPECT_EQ(view.last_error, "last failure");

  // The first finish already released the stored signal. The state is set by hand to one that
  // isn't an error, so the second finish resets it to disconnected.
  app.set_connection(ConnectionState::reconnecting, "again");
  app.connection_finished(*stop);  // none stored: its own connection is reset
  EXPECT_EQ(app.view().connection_state, ConnectionState::disconnected);
  // Unlike request_stop, finishing leaves the last error text in place.
  EXPECT_EQ(app.view().last_error, "again");
}

TEST(AppStateShared, CopiesShareEverything) {
  TempHome home;
  auto app = make_state();
  // A copy refers to the same state and is no snapshot: a login saved and a connection claimed
  // through it are both seen by the original.
  state::AppState copy = app;
  ASSERT_TRUE(copy.update_config([](models::AppConfig& c) { c.github_login = "me"; }).has_value());
  EXPECT_EQ(app.config().github_login, "me");
  ASSERT_TRUE(copy.begin_connection().has_value());
  EXPECT_EQ(app.view().connection_state, ConnectionState::connecting);
}

}  // namespace
