// create_directory through the executor entry on real folders: its checks, its quiet permission
// outcomes, its journal entries, and directories made through descriptors and removed again.
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "operations/executor/mutation.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/mutation_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace operations::executor;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;
using test_support::Emission;
using Entry = test_support::MutationFixture::Entry;

// The tests send create_directory calls through the fixture and compare the reply, the host's
// emissions and the journal with exact expected values, then look at the disk for what was or was
// not made. The policy starts as allow, so a test gets an approval card only after switching it to
// ask. Tests with a table of rows call reset() before each row, which keeps one row's emissions
// and journal out of the next but leaves the folders in place. The last test skips the executor
// and calls create_directory_native with an authority of its own, racing it against a second
// thread.
struct CreateDirectory : test_support::MutationFixture {
  CreateDirectory() { host.set_policy(Capability::create_directory, PolicySetting::allow); }
};

// Refusals come in three shapes. A malformed path is "Blocked" with an emission but no journal
// entry, a path outside the authority is "Blocked" and journaled as "denied", and an error met
// while creating reads "create_directory failed" and is journaled as "failed".
TEST_F(CreateDirectory, ChecksAndResultsTable) {
  // Made once before the loop; the two "existing" rows rely on them still being there after
  // reset().
  test_support::write_file(root + "/file.txt", "x");
  fs::create_directories(root + "/there");
  const std::string invalid = "INVALID_DIRECTORY_PATH: create_directory requires a non-empty absolute path";
  const std::string outside_text = "SCOPE_BOUNDARY: Path '" + outside + "/new' is outside the selected AllowedRoots authority scope";
  // The result is compared only when error is empty, so refused rows leave it as {}.
  struct Case {
    const char* name;
    util::Json params;
    std::optional<std::string> error;  // none: succeeds
    std::vector<Emission> emissions;
    std::vector<Entry> journal;
    util::Json result;
  };
  // The path is not trimmed: " " plus an absolute path starts with a blank, so it counts as not
  // absolute. A recursive value that is not a boolean acts like true, so "no" still makes x, y and
  // z, and the trailing slash is gone from the reported path. In the dot-dot row m does not exist,
  // so the path is refused with its text quoted as given instead of being shortened past m.
  const std::vector<Case> cases = {
      {"missing path", util::Json::object(), invalid, {{"error", "Blocked create_directory: " + invalid}}, {}, {}},
      {"blanks only", {{"path", "   "}}, invalid, {{"error", "Blocked create_directory: " + invalid}}, {}, {}},
      {"relative", {{"path", "r/new"}}, invalid, {{"error", "Blocked create_directory: " + invalid}}, {}, {}},
      {"leading blank", {{"path", " " + root + "/new"}}, invalid, {{"error", "Blocked create_directory: " + invalid}}, {}, {}},
      {"outside the authority", {{"path", outside + "/new"}}, outside_text,
       {{"error", "Blocked create_directory: " + outside_text}},
       {{"denied", outside + "/new", "Blocked create_directory: " + outside_text}}, {}},
      {"existing directory", {{"path", root + "/there"}}, std::nullopt,
       {{"info", "Created directory authority result: " + root + "/there"}},
       {{"succeeded", root + "/there", "Directory already existed"}},
       {{"already_existed", true}, {"created", false}, {"path", root + "/there"}}},
      {"existing file", {{"path", root + "/file.txt"}},
       "DIRECTORY_TARGET_NOT_DIRECTORY: '" + root + "/file.txt' already exists and is not a directory",
       {{"error", "create_directory failed: DIRECTORY_TARGET_NOT_DIRECTORY: '" + root +
                      "/file.txt' already exists and is not a directory"}},
       {{"failed", root + "/file.txt",
         "create_directory failed: DIRECTORY_TARGET_NOT_DIRECTORY: '" + root + "/file.txt' already exists and is not a directory"}},
       {}},
      {"missing parent without recursive", {{"path", root + "/a/b"}, {"recursive", false}},
       "DIRECTORY_PARENT_MISSING: Parent '" + root + "/a' does not exist",
       {{"error", "create_directory failed: DIRECTORY_PARENT_MISSING: Parent '" + root + "/a' does not exist"}},
       {{"failed", root + "/a/b", "create_directory failed: DIRECTORY_PARENT_MISSING: Parent '" + root + "/a' does not exist"}},
       {}},
      {"one level without recursive", {{"path", root + "/one"}, {"recursive", false}}, std::nullopt,
       {{"info", "Created directory authority result: " + root + "/one"}},
       {{"succeeded", root + "/one", "Created directory"}},
       {{"already_existed", false}, {"created", true}, {"path", root + "/one"}}},
      {"missing parents, recursive not a boolean", {{"path", root + "/x/y/z/"}, {"recursive", "no"}}, std::nullopt,
       {{"info", "Created directory authority result: " + root + "/x/y/z"}},
       {{"succeeded", root + "/x/y/z", "Created directory"}},
       {{"already_existed", false}, {"created", true}, {"path", root + "/x/y/z"}}},
      {"dot-dot below a missing level", {{"path", root + "/m/../../outside/n"}},
       "SCOPE_BOUNDARY: Path '" + root + "/m/../../outside/n' has no resolvable existing ancestor",
       {{"error", "Blocked create_directory: SCOPE_BOUNDARY: Path '" + root +
                      "/m/../../outside/n' has no resolvable existing ancestor"}},
       {{"denied", root + "/m/../../outside/n",
         "Blocked create_directory: SCOPE_BOUNDARY: Path '" + root + "/m/../../outside/n' has no resolvable existing ancestor"}},
       {}},
  };
  for (const auto& c : cases) {
    reset();
    util::Json reply = run("create_directory", c.params);
    if (c.error) {
      EXPECT_EQ(reply["error"], *c.error) << c.name;
    } else {
      EXPECT_EQ(reply["result"], c.result) << c.name << reply.dump();
    }
    EXPECT_EQ(host.emissions(), c.emissions) << c.name;  // an allowed decision emits no view state here
    EXPECT_EQ(journal(), c.journal) << c.name;
    EXPECT_FALSE(reply.contains("journal_warning")) << c.name;
  }
  // The disk confirms the replies: the whole x/y/z chain was made, while the refused rows left not
  // even the first missing level, a or m.
  EXPECT_TRUE(fs::is_directory(root + "/x/y/z"));
  EXPECT_FALSE(exists(root + "/a"));
  EXPECT_FALSE(exists(root + "/m"));
  EXPECT_TRUE(outside_is_empty());
  // The mode is 0777 less the file-creation mask.
  struct stat st {};
  ASSERT_EQ(::stat((root + "/one").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, so nothing may create files between the two calls.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 the expected mode is 0755. The & 0777 drops the file type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

// An empty list of roots and a list whose only root does not exist end the same way. Unlike a
// malformed path, this refusal emits nothing, even though the policy is allow.
TEST_F(CreateDirectory, NoAuthorityWithoutRoots) {
  for (auto roots : {std::vector<std::string>{}, std::vector<std::string>{base + "/gone"}}) {
    reset();
    host.set_roots(roots);
    util::Json reply = run("create_directory", {{"path", root + "/new"}});
    EXPECT_EQ(reply["error"], "SCOPE_CONFIG_INVALID: No active filesystem authority for create_directory");
    EXPECT_TRUE(host.emissions().empty());
    EXPECT_TRUE(journal().empty());
  }
}

// Each permission outcome: no activity, no journal entry and no view state outside the card's
// own sequence (two emissions, three with a session grant).
TEST_F(CreateDirectory, PermissionOutcomesTable) {
  const Emission state{"state", ""};
  const std::string path = root + "/made";
  const Emission waiting{"info", "Waiting for approval to create directory " + path};
  const Emission created{"info", "Created directory authority result: " + path};
  const std::string policy_text = "Action 'create_directory' is denied by your local desktop policy.";
  struct Case {
    const char* name;
    PolicySetting policy;
    std::optional<ApprovalDecision> answer;  // for ask; none: never answered
    std::optional<std::string> error;
    std::vector<Emission> emissions;
    bool grant;
  };
  // A card that is answered or times out gives state, waiting, state. A session approval adds one
  // more state before the created message, and a policy denial emits nothing because no card is
  // raised.
  const std::vector<Case> cases = {
      {"allowed", PolicySetting::allow, std::nullopt, std::nullopt, {created}, false},
      {"denied by policy", PolicySetting::deny, std::nullopt, "USER_DENIED: " + policy_text, {}, false},
      {"approved once", PolicySetting::ask, ApprovalDecision::allow_once, std::nullopt, {state, waiting, state, created}, false},
      {"approved for the session", PolicySetting::ask, ApprovalDecision::allow_session, std::nullopt,
       {state, waiting, state, state, created}, true},
      {"denied by the user", PolicySetting::ask, ApprovalDecision::deny, std::string(kFileUserDenied),
       {state, waiting, state}, false},
      {"timed out", PolicySetting::ask, std::nullopt, std::string(kFileTimedOut), {state, waiting, state}, false},
  };
  for (const auto& c : cases) {
    // The grant from the session row must be gone here, or the later ask rows would pass without a
    // card.
    reset();
    // An earlier row may have made this directory; left in place, the next success would report
    // created as false and journal "Directory already existed".
    fs::remove_all(path);
    host.set_policy(Capability::create_directory, c.policy);
    util::Json reply;
    if (c.answer) {
      reply = run_answering("create_directory", {{"path", path}}, *c.answer);
      ASSERT_TRUE(last_card) << c.name;
      EXPECT_EQ(last_card->target, path);
      EXPECT_FALSE(last_card->details.diff_preview.has_value());
      EXPECT_TRUE(last_card->is_mutation);
    } else {
      // Covers allow, deny and the unanswered ask. Only the last one waits, and the short limit
      // makes it time out quickly.
      reply = run("create_directory", {{"path", path}}, {}, std::chrono::milliseconds(50));
    }
    if (c.error) {
      EXPECT_EQ(reply["error"], *c.error) << c.name;
      EXPECT_FALSE(exists(path)) << c.name;
      EXPECT_TRUE(journal().empty()) << c.name;
    } else {
      EXPECT_EQ(reply["result"]["created"], true) << c.name;
      EXPECT_EQ(journal(), (std::vector<Entry>{{"succeeded", path, "Created directory"}})) << c.name;
    }
    EXPECT_EQ(host.emissions(), c.emissions) << c.name;
    EXPECT_TRUE(host.approvals.list_pending().empty());
    // Stops the test on a wrong count, since the grant is read by index below.
    ASSERT_EQ(host.grants().size(), c.grant ? 1u : 0u) << c.name;
    if (c.grant) {
      // The grant names the parent and lets a sibling pass without a card.
      EXPECT_EQ(host.grants()[0].scope.kind, permissions::GrantScopeKind::directory);
      EXPECT_EQ(host.grants()[0].scope.path, root);
      // Drops the first call's emissions. The policy is still ask and nobody answers the next
      // call, so its success with a single emission shows that the grant replaced the card.
      host.clear();
      EXPECT_EQ(run("create_directory", {{"path", root + "/sibling"}})["ok"], true);
      EXPECT_EQ(host.emissions(), (std::vector<Emission>{{"info", "Created directory authority result: " + root + "/sibling"}}));
    }
  }
}

// A parent swapped for a link to outside while the card is pending: refused by the check made
// when creation starts, and nothing is made outside.
TEST_F(CreateDirectory, ParentSwappedForLinkWhilePending) {
  host.set_policy(Capability::create_directory, PolicySetting::ask);
  fs::create_directories(root + "/p");
  util::Json reply = run_answering("create_directory", {{"path", root + "/p/q/r"}}, ApprovalDecision::allow_once,
                                   [&](const permissions::PendingApproval&) {
                                     // Runs after the first scope check has passed and before the
                                     // answer is given. The real folder stays reachable as
                                     // p-moved, and the old name now leads to outside.
                                     fs::rename(root + "/p", base + "/p-moved");
                                     fs::create_directory_symlink(outside, root + "/p");
                                   });
  // The message names the resolved path, outside/q/r, not the requested root/p/q/r. The refusal
  // comes after approval, so the last journal entry is "failed" and not "denied".
  EXPECT_EQ(reply["error"], "SCOPE_BOUNDARY: Path '" + outside + "/q/r' is outside the selected AllowedRoots authority scope");
  EXPECT_TRUE(outside_is_empty());
  EXPECT_FALSE(exists(base + "/p-moved/q"));
  EXPECT_EQ(journal().back().status, "failed");
}

// The authority of the operation's trust context bounds the directory, not the Allowed Roots.
TEST_F(CreateDirectory, TrustContextAuthority) {
  fs::create_directories(root + "/ws");
  permissions::OperationContext context;
  auto authority = trust::ScopeAuthority::allowed_roots({root + "/ws"});
  ASSERT_TRUE(authority);
  context.trust = trust::OperationTrustContext{*authority, {}};
  EXPECT_EQ(run("create_directory", {{"path", root + "/ws/in"}}, context)["ok"], true);
  // This path lies inside root, where the other tests create freely, so the refusal can only come
  // from the narrower authority in the context.
  util::Json reply = run("create_directory", {{"path", root + "/beside"}}, context);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("SCOPE_BOUNDARY: ")) << reply.dump();
  EXPECT_FALSE(exists(root + "/beside"));
  // Without roots configured, the trust context still gives an authority.
  host.set_roots({});
  EXPECT_EQ(run("create_directory", {{"path", root + "/ws/in2"}}, context)["ok"], true);
}

// Levels are made through descriptors of the level above: while another thread keeps moving the
// parent between the root and a folder outside it, nothing is ever left outside, and a refused
// call leaves none of the directories it made.
TEST_F(CreateDirectory, ParentMovedOutDuringCreationLeavesNothingBehind) {
  fs::create_directories(root + "/p");
  auto authority = trust::ScopeAuthority::allowed_roots({root});
  ASSERT_TRUE(authority);
  // Held by the mover for each rename and by the main thread while it inspects and cleans up. The
  // creation call does not take it, so a move can land between two levels.
  std::mutex disk;
  std::atomic<bool> stop{false};
  // From here to the join the test must not return early or throw, because destroying a joinable
  // thread ends the process. That is why the checks in the loop are EXPECT and the file calls take
  // an error code.
  std::thread mover([&] {
    bool in_root = true;
    while (!stop) {
      std::lock_guard lock(disk);
      std::error_code ec;
      if (in_root) fs::rename(root + "/p", outside + "/p", ec);
      else fs::rename(outside + "/p", root + "/p", ec);
      // Flips even when the rename failed; the next turn then tries the other direction and the
      // one after repeats the failed move.
      in_root = !in_root;
    }
  });
  int refused = 0, made = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "q" + std::to_string(i);
    // While p is outside, the recursive call can make a new root/p, so p may exist in both places.
    // The number in the name keeps one round's leftovers from being taken for another's.
    auto r = create_directory_native(*authority, root + "/p/" + name + "/deep", true);
    std::lock_guard lock(disk);
    const bool in_root = exists(root + "/p/" + name), in_outside = exists(outside + "/p/" + name);
    if (r) {
      ++made;
      // The mover may have moved p again since the call returned, so a success is judged by its
      // returned path and not by where the directory is now.
      EXPECT_TRUE(r->path.starts_with(root + "/")) << r->path;
    } else {
      ++refused;
      EXPECT_FALSE(in_root || in_outside) << i << ": " << r.error();  // a refusal leaves nothing it made
    }
    std::error_code ec;
    // Both places are cleared under the lock, so p cannot move between the two removals. A missing
    // path is not an error for remove_all.
    fs::remove_all(root + "/p/" + name, ec);
    fs::remove_all(outside + "/p/" + name, ec);
  }
  // Must come before the join, as the mover loops until it sees the flag.
  stop = true;
  mover.join();
  // How the rounds split depends on timing, so neither count is fixed.
  EXPECT_EQ(made + refused, 400);
}

}  // namespace
