// Workspace trust policies on a real harness.db: defaults, set and read back, refusals, and the views.
#include <gtest/gtest.h>

#include "harness/harness_fixture.hpp"
#include "permissions/trust/store.hpp"
#include "util/json.hpp"

namespace {

using namespace trust;

// Adds a hand-driven clock to the harness fixture, so timestamps written to the database can be
// checked exactly.
class TrustStoreTest : public harness_test::HarnessFixture {
 protected:
  util::ManualClock clock{1'700'000'000'000};
  // Each call returns a new store object on the same database, so a test that calls it repeatedly
  // reads persisted rows, not state kept in an object. The stores share the fixture's clock, and
  // advancing it also affects those made earlier.
  WorkspaceTrustStore trust_store() const { return WorkspaceTrustStore::from_harness(*store, clock.clock()); }
};

TEST_F(TrustStoreTest, DefaultWithoutARowThenSetAndReadBack) {
  auto ws = register_dir(make_dir("proj"));
  auto ts = trust_store();
  // No row exists yet, and that is not an error: the store answers with the default policy for the
  // given id and root, guarded and limited to the workspace.
  auto policy = ts.get(ws.workspace_id, ws.canonical_root);
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_EQ(*policy, EffectiveTrustPolicy::default_for(ws.workspace_id, ws.canonical_root));
  EXPECT_EQ(policy->mode, TrustMode::guarded);
  EXPECT_EQ(policy->sandbox_scope, SandboxScope::workspace);

  auto first = ts.set(ws.workspace_id, TrustMode::approve_for_me, SandboxScope::allowed_roots);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->updated_at, 1'700'000'000'000);
  // Moves the time by 5 ms, so the second write has to show ...005 both in the returned policy and
  // in the table.
  clock.advance(5);
  auto second = ts.set(ws.workspace_id, TrustMode::full_access, SandboxScope::device);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The credential policy was never passed to set(), which fills in local_broker itself.
  EXPECT_EQ(*second, (PersistedTrustPolicy{ws.workspace_id, 1'700'000'000'005, TrustMode::full_access,
                                           SandboxScope::device, CredentialPolicy::local_broker}));
  // Two writes leave one row: the second set() replaces the first instead of adding a history
  // entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_trust_policies"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM workspace_trust_policies"), 1'700'000'000'005);

  policy = ts.get(ws.workspace_id, "/given/root");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->mode, TrustMode::full_access);
  EXPECT_EQ(policy->sandbox_scope, SandboxScope::device);
  EXPECT_EQ(policy->canonical_root, "/given/root");  // the caller's root, not read from the registry

  auto view = ts.get_view(ws.workspace_id, "proj", ws.canonical_root);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(util::compact(to_json(*view)),
            R"({"workspace_id":")" + ws.workspace_id + R"(","workspace_name":"proj","canonical_root":")" +
                ws.canonical_root + R"(","mode":"full_access","sandbox_scope":"device","credential_policy":"local_broker"})");
}

// Both ids are refused by the registration lookup, and the count at the end shows that the refusal
// happens without leaving a row behind.
TEST_F(TrustStoreTest, UnknownWorkspaceIsRefusedAndNothingWritten) {
  auto ws = register_dir(make_dir("proj"));
  auto ts = trust_store();
  // The canonical root in place of the id names no registered workspace here.
  for (const std::string& id : {std::string("ws_missing"), ws.canonical_root}) {
    auto set = ts.set(id, TrustMode::full_access, SandboxScope::device);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "WORKSPACE_NOT_FOUND: Workspace '" + id + "' is not registered");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_trust_policies"), 0);
}

// A stored word the code doesn't know is an error, not a reason to fall back to the default
// policy, so a damaged row can't quietly change what a workspace permits.
TEST_F(TrustStoreTest, CorruptStoredWordsAreReportedInCheckOrder) {
  auto ws = register_dir(make_dir("proj"));
  // Lets SQLite accept words that the table's CHECK constraints would reject. The setting belongs
  // to the connection, so the inserts below have to run on the same one.
  exec("PRAGMA ignore_check_constraints = ON");
  struct Case {
    const char* mode;
    const char* scope;
    const char* credential;
    std::string expected;
  };
  // Rows with several bad words show the order of the checks: with all three wrong the mode is
  // reported, with a good mode the scope, and the credential policy last. The final row shows that
  // a leading space isn't trimmed.
  const Case cases[] = {
      {"Guarded", "Device", "keychain", "TRUST_POLICY_INVALID: Unknown trust mode 'Guarded'"},
      {"guarded", "allowedRoots", "keychain", "TRUST_POLICY_INVALID: Unknown sandbox scope 'allowedRoots'"},
      {"full_access", "device", "keychain", "TRUST_POLICY_INVALID: Unknown credential policy 'keychain'"},
      {" guarded", "device", "local_broker", "TRUST_POLICY_INVALID: Unknown trust mode ' guarded'"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's entry so that each case reads only its own words.
    exec("DELETE FROM workspace_trust_policies");
    // No columns are named, so the values have to follow the table's order: id, mode, scope,
    // credential policy, updated_at.
    exec("INSERT INTO workspace_trust_policies VALUES ('" + ws.workspace_id + "', '" + c.mode + "', '" + c.scope +
         "', '" + c.credential + "', 1)");
    auto got = trust_store().get(ws.workspace_id, ws.canonical_root);
    ASSERT_FALSE(got.has_value()) << c.mode;
    EXPECT_EQ(got.error(), c.expected);
    // The view fails with the same text as get(), so a screen built on it can't show defaults for
    // a row that couldn't be read.
    EXPECT_EQ(trust_store().get_view(ws.workspace_id, "proj", ws.canonical_root).error(), c.expected);
  }
}

TEST_F(TrustStoreTest, ReadAndWriteFailuresCarryTheDatabaseText) {
  auto ws = register_dir(make_dir("proj"));
  // Renaming the table makes each statement on it fail while the workspace stays registered. That
  // is why set() gets past its registration check and reports a write failure, not
  // WORKSPACE_NOT_FOUND.
  exec("ALTER TABLE workspace_trust_policies RENAME TO moved_policies");
  auto got = trust_store().get(ws.workspace_id, ws.canonical_root);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "TRUST_POLICY_READ_FAILED: no such table: workspace_trust_policies");
  auto set = trust_store().set(ws.workspace_id, TrustMode::guarded, SandboxScope::workspace);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "TRUST_POLICY_WRITE_FAILED: no such table: workspace_trust_policies");
}

// Stored words are matched exactly, with no case folding or trimming, unlike the approval words
// that parse_decision reads.
TEST(TrustWords, ExactReadersAndAuthorityView) {
  EXPECT_EQ(mode_from_db_str("approve_for_me").value(), TrustMode::approve_for_me);
  EXPECT_EQ(mode_from_db_str("GUARDED").error(), "TRUST_POLICY_INVALID: Unknown trust mode 'GUARDED'");
  EXPECT_EQ(scope_from_db_str("allowed_roots").value(), SandboxScope::allowed_roots);
  EXPECT_EQ(scope_from_db_str("device ").error(), "TRUST_POLICY_INVALID: Unknown sandbox scope 'device '");
  // The debug name is the spelling used in refusal texts; the stored form is "allowed_roots". The
  // two aren't interchangeable.
  EXPECT_EQ(scope_debug_name(SandboxScope::allowed_roots), "AllowedRoots");

  permissions::PermissionConfig config;
  // create_directory is deliberately not set, so the view has to show its default, "ask", beside
  // the two chosen values.
  config.set_policy(permissions::Capability::create_file, permissions::PolicySetting::deny);
  config.set_policy(permissions::Capability::run_command, permissions::PolicySetting::allow);
  EffectiveTrustPolicy policy = EffectiveTrustPolicy::default_for("ws_1", "/r");
  policy.mode = TrustMode::full_access;
  auto view = WorkspaceAuthorityView::from_effective("ws_1", "proj", policy, config);
  // The keys come out in alphabetical order. Full access changes neither the deny for create_file
  // nor remote_mutation_allowed, which stays false: the view lists the settings side by side and
  // doesn't combine them.
  EXPECT_EQ(util::compact(to_json(view)),
            R"({"permissions":{"create_directory":"ask","create_file":"deny","run_command":"allow"},)"
            R"("remote_mutation_allowed":false,"sandbox_scope":"workspace","trust_mode":"full_access",)"
            R"("workspace_id":"ws_1","workspace_name":"proj"})");
  // The root shown is the argument, not the policy's own "/r", and its invalid byte is replaced by
  // U+FFFD so that the view holds valid UTF-8.
  auto trust_view = WorkspaceTrustView::from_effective("ws_1", "n", std::string("/r/\xff"), policy);
  EXPECT_EQ(trust_view.canonical_root, "/r/\xef\xbf\xbd");
}

}  // namespace
