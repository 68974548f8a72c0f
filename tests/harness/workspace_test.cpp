// Workspace registry, live access check and repository identity over a real harness.db and real
// git repositories.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "harness/repo_identity.hpp"
#include "harness/workspace.hpp"
#include "harness/workspace_access.hpp"
#include "harness_fixture.hpp"

namespace harness_test {
namespace {

namespace ws = harness::workspace;

using WorkspaceTest = HarnessFixture;

// A plain folder gets a full record with its repository fields left unset. With the clock held at
// 1700000000, both timestamps can be compared exactly; they are kept as text holding seconds, not
// as numbers.
TEST_F(WorkspaceTest, RegistersPlainFolderWithoutRepositoryIdentity) {
  ClockOverride clock(1700000000);
  const auto dir = make_dir("plain");
  auto r = ws::register_or_update_workspace(db(), dir, std::nullopt, roots);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->workspace_id.rfind("ws_", 0), 0u);
  // Three characters of "ws_" plus 32 more make 35, so a change in the length of the generated
  // part shows up here.
  EXPECT_EQ(r->workspace_id.size(), 35u);
  EXPECT_EQ(r->name, "plain");
  EXPECT_EQ(r->canonical_root, dir);
  EXPECT_EQ(r->repo_kind, "none");
  EXPECT_FALSE(r->repo_remote);
  EXPECT_FALSE(r->default_branch);
  EXPECT_FALSE(r->repo_fingerprint);
  // The fingerprint version is 3 even though there is no fingerprint, and the stored row agrees
  // with the returned record. A version number alone therefore does not mean that an identity has
  // been recorded.
  EXPECT_EQ(r->repo_fingerprint_version, 3);
  EXPECT_EQ(r->created_at, "1700000000");
  EXPECT_EQ(r->last_seen_at, "1700000000");
  EXPECT_TRUE(r->is_accessible);
  EXPECT_EQ(count("SELECT repo_fingerprint_version FROM workspaces"), 3);

  // Comparing the whole key list catches an added field as well as a missing one. The expected
  // list is alphabetical, so the test also pins the order in which the keys are iterated.
  auto j = ws::to_json(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"canonical_root", "created_at", "default_branch", "instruction_refs",
                                            "is_accessible", "last_seen_at", "name", "repo_fingerprint",
                                            "repo_fingerprint_version", "repo_kind", "repo_remote", "schema_version",
                                            "stack_tags", "workspace_id"}));
  // An unset optional field appears as an explicit null; its key is not dropped from the object.
  EXPECT_TRUE(j["repo_remote"].is_null());
  EXPECT_EQ(j["schema_version"], 1);
}

// A workspace is recognised by its resolved folder, not by the spelling of the path. Three
// registrations at times 1000, 2000 and 3000, through the real path, a link and a relative path,
// must end as one row with one id.
TEST_F(WorkspaceTest, ReRegistrationThroughLinkOrRelativePathUpdatesTheOneRow) {
  ClockOverride clock(1000);
  const auto dir = make_dir("proj");
  auto first = ws::register_or_update_workspace(db(), dir, std::string("Project"), roots);
  ASSERT_TRUE(first) << first.error();

  fs::create_directory_symlink(dir, fs::path(root) / "link");
  clock.set(2000);
  // No name is passed here, which means "leave the stored one alone": "Project" survives while
  // last_seen_at moves to 2000 and created_at stays at 1000.
  auto via_link = ws::register_or_update_workspace(db(), root + "/link", std::nullopt, roots);
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(via_link->workspace_id, first->workspace_id);
  EXPECT_EQ(via_link->name, "Project");
  EXPECT_EQ(via_link->created_at, "1000");
  EXPECT_EQ(via_link->last_seen_at, "2000");

  // The working directory belongs to the whole process, so it is saved here and put back before
  // the next ASSERT. A failing ASSERT returns from the test at once, and later tests would
  // otherwise run from the wrong folder.
  const auto cwd = fs::current_path();
  fs::current_path(root);
  clock.set(3000);
  // From inside the root, "./proj/../proj" resolves to the folder registered first. A name is
  // given this time, so it replaces "Project" in the same row.
  auto relative = ws::register_or_update_workspace(db(), "./proj/../proj", std::string("Renamed"), roots);
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->workspace_id, first->workspace_id);
  EXPECT_EQ(relative->name, "Renamed");
  EXPECT_EQ(relative->last_seen_at, "3000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(text_of("SELECT name FROM workspaces"), "Renamed");
}

// Each refusal is compared by its full text, because the leading code and the path quoted in the
// message are both part of what callers receive. At the end the table must still be empty: a
// refused registration leaves no row behind.
TEST_F(WorkspaceTest, RegistrationRefusals) {
  const auto dir = make_dir("inside");
  test_support::write_file(fs::path(dir) / "file.txt", "x");
  fs::create_directories(tmp.file("outside"));
  const auto outside = real_path(tmp.file("outside"));
  // This link lies inside the root but leads out of it, so a check on the unresolved path would
  // accept it. The expected message names the target, not the link.
  fs::create_directory_symlink(outside, fs::path(root) / "escape");

  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string error;
  };
  // The first case combines a missing path with an empty root list and expects the complaint about
  // roots, so that check comes before path resolution. The last case gives an explicit length of
  // 11, one NUL plus the ten characters of "/../escape", because building the string from a plain
  // literal would stop at the NUL and leave just the valid folder.
  const std::vector<Case> cases = {
      {"/does/not/exist", {}, "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured"},
      {root + "/missing", roots,
       "PATH_NOT_FOUND: Path '" + root + "/missing' cannot be resolved: No such file or directory (os error 2)"},
      {dir + "/file.txt", roots, "PATH_NOT_A_DIRECTORY: Path '" + dir + "/file.txt' is not a directory"},
      {outside, roots, "PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + outside + "' is outside configured Allowed Roots"},
      {root + "/escape", roots,
       "PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + outside + "' is outside configured Allowed Roots"},
      // The text after a NUL byte must not be dropped silently: the path as given names no folder.
      {dir + std::string("\0/../escape", 11), roots,
       "PATH_NOT_FOUND: Path '" + dir + std::string("\0/../escape", 11) +
           "' cannot be resolved: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = ws::register_or_update_workspace(db(), c.path, std::nullopt, c.roots);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // A sibling whose name merely begins with the root's name is not inside it.
  fs::create_directories(root + "-sibling");
  // The sibling is an existing directory, so neither a missing path nor a wrong file type can
  // explain the refusal. Containment has to be decided on whole path components, not on a common
  // text prefix.
  auto sibling = ws::register_or_update_workspace(db(), root + "-sibling", std::nullopt, roots);
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error(), "PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + root +
                                 "-sibling' is outside configured Allowed Roots");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
}

// The path "/" has no last component to take a name from, so the name falls back to "workspace".
// An empty string is different from no name at all: it was given, so it is stored as it is.
TEST_F(WorkspaceTest, FileSystemRootIsNamedWorkspaceAndAnEmptyNameIsKept) {
  auto at_root = ws::register_or_update_workspace(db(), "/", std::nullopt, {"/"});
  ASSERT_TRUE(at_root) << at_root.error();
  EXPECT_EQ(at_root->name, "workspace");
  const auto dir = make_dir("empty-name");
  auto empty = ws::register_or_update_workspace(db(), dir, std::string(), roots);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->name, "");
}

// The checked-out branch fills default_branch at the first registration. After that the stored
// value wins, so switching branches and registering again does not rewrite it.
TEST_F(WorkspaceTest, DefaultBranchFallsBackToCurrentBranchOnlyAtFirstRegistration) {
  const auto repo_path = make_repo("feature-repo", "feature");
  auto first = ws::register_or_update_workspace(db(), repo_path, std::nullopt, roots);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->repo_kind, "git");
  EXPECT_EQ(first->default_branch, "feature");
  ASSERT_TRUE(first->repo_fingerprint);
  EXPECT_EQ(first->repo_fingerprint->size(), 64u);

  // This wraps the existing repository in place. Its HEAD moves to "other", so the live branch
  // differs from the stored "feature" and the second registration has something it could wrongly
  // pick up.
  test_support::GitRepo repo{repo_path};
  repo.branch("other");
  repo.checkout("other");
  auto again = ws::register_or_update_workspace(db(), repo_path, std::nullopt, roots);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->default_branch, "feature");
  EXPECT_EQ(text_of("SELECT default_branch FROM workspaces"), "feature");
}

// A lookup accepts either an id or any spelling of the path that resolves to the registered
// folder. The writing and the read-only form must agree on all five spellings.
TEST_F(WorkspaceTest, LookupByIdRootTrailingSlashLinkAndRelativePath) {
  const auto dir = make_dir("lookup");
  const auto record = register_dir(dir);
  fs::create_directory_symlink(dir, fs::path(root) / "lookup-link");
  const auto cwd = fs::current_path();
  fs::current_path(root);
  // The last entry, "lookup", is relative and resolves just because the working directory was
  // switched to the root above.
  const std::vector<std::string> names = {record.workspace_id, dir, dir + "/", root + "/lookup-link", "lookup"};
  for (const auto& name : names) {
    auto found = ws::get_workspace(db(), name, roots);
    ASSERT_TRUE(found) << name << ": " << found.error();
    EXPECT_EQ(found->workspace_id, record.workspace_id);
    EXPECT_TRUE(found->is_accessible);
    auto read_only = ws::get_workspace_read_only(db(), name, roots);
    ASSERT_TRUE(read_only) << read_only.error();
  }
  fs::current_path(cwd);
  auto unknown = ws::get_workspace(db(), "ws_unknown", roots);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "WORKSPACE_NOT_FOUND: Workspace 'ws_unknown' not found in registry");
  // A text that only begins with the root, up to a NUL byte, is not that root.
  const std::string with_nul = dir + std::string("\0/other", 7);
  auto truncated = ws::get_workspace_read_only(db(), with_nul, roots);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "WORKSPACE_NOT_FOUND: Workspace '" + with_nul + "' not found in registry");
}

// Accessibility is worked out from the file system at the time of the call, not taken from the
// row. The row outlives its folder, so listing still returns it with is_accessible false, while
// lookups that would hand it out for use fail.
TEST_F(WorkspaceTest, RemovedFolderIsInaccessibleAtEveryRead) {
  const auto dir = make_dir("gone");
  const auto record = register_dir(dir);
  fs::remove_all(dir);

  auto listed = ws::list_workspaces(db(), roots);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().is_accessible);

  // All three lookups below share this text. The two get forms put "WORKSPACE_NOT_ACCESSIBLE: " in
  // front of it, while the peek returns it bare, so code that matches on the leading error code
  // sees different codes for the same cause.
  const std::string not_found =
      "PATH_NOT_FOUND: Workspace path '" + dir + "' cannot be resolved: No such file or directory (os error 2)";
  auto writing = ws::get_workspace(db(), record.workspace_id, roots);
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error(), "WORKSPACE_NOT_ACCESSIBLE: " + not_found);
  auto read_only = ws::get_workspace_read_only(db(), record.workspace_id, roots);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), "WORKSPACE_NOT_ACCESSIBLE: " + not_found);
  auto peek = ws::peek_workspace_scope_read_only(db(), record.workspace_id, roots);
  ASSERT_FALSE(peek);
  EXPECT_EQ(peek.error(), not_found);
}

// Allowed roots are an argument of each call and are not remembered from registration. A workspace
// registered under the wide root becomes unusable for a call that passes a narrower list, yet it
// still shows up in the listing.
TEST_F(WorkspaceTest, WorkspaceOutsideTheCallsRootsIsListedButNotUsable) {
  const auto dir = make_dir("a/ws");
  const auto record = register_dir(dir);
  const auto other = make_dir("b");
  const std::vector<std::string> narrow = {other};
  auto listed = ws::list_workspaces(db(), narrow);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().is_accessible);
  auto found = ws::get_workspace(db(), record.workspace_id, narrow);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "WORKSPACE_NOT_ACCESSIBLE: PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + dir +
                               "' is outside configured Allowed Roots");
  // With the wide roots the same row is usable again, and the peek yields the stored root path
  // instead of a whole record.
  auto peek = ws::peek_workspace_scope_read_only(db(), record.workspace_id, roots);
  ASSERT_TRUE(peek) << peek.error();
  EXPECT_EQ(*peek, dir);
  // The peek takes an id and does not fall back to paths: the registered folder's own path is
  // reported as not found. Its message also lacks the "in registry" ending that the get forms use.
  auto unknown = ws::peek_workspace_scope_read_only(db(), dir, roots);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "WORKSPACE_NOT_FOUND: Workspace '" + dir + "' not found");
}

// The workspace seen at 200 must come before the one seen at 100. Two kinds of damaged row are
// then told apart: one that can still be listed with a default, and one that has to be left out.
TEST_F(WorkspaceTest, ListingOrderAndUnreadableRows) {
  ClockOverride clock(100);
  const auto older = register_dir(make_dir("older"));
  clock.set(200);
  const auto newer = register_dir(make_dir("newer"));
  // This is valid JSON of the wrong shape, an object where a list is expected. The row stays in
  // the listing with an empty tag list, so bad tags do not hide a workspace.
  exec("UPDATE workspaces SET stack_tags_json = '{\"not\":\"a list\"}' WHERE workspace_id = '" + older.workspace_id +
       "'");
  auto listed = ws::list_workspaces(db(), roots);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].workspace_id, newer.workspace_id);
  EXPECT_EQ((*listed)[1].workspace_id, older.workspace_id);
  EXPECT_TRUE((*listed)[1].stack_tags.empty());

  // Text in an integer column makes the row unreadable: left out of the listing, a lookup fails.
  exec("UPDATE workspaces SET schema_version = 'x' WHERE workspace_id = '" + newer.workspace_id + "'");
  listed = ws::list_workspaces(db(), roots);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().workspace_id, older.workspace_id);
  // Asked for by id, the damaged row gives a database error and not "not found", so a caller
  // cannot mistake it for an unregistered workspace. The comparison stops at the prefix and leaves
  // the detail after it open.
  auto found = ws::get_workspace(db(), newer.workspace_id, roots);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().rfind("DB_ERROR: Failed to query workspace '" + newer.workspace_id + "': ", 0), 0u)
      << found.error();

  // An empty registry is a successful result holding no entries, not an error.
  exec("DELETE FROM workspaces");
  listed = ws::list_workspaces(db(), roots);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A listing the database breaks off part-way is a failure, never a shorter list: callers decide
// from it which workspace an operation belongs to.
TEST_F(WorkspaceTest, ListingThatFailsPartWayIsReportedNotCut) {
  for (const char* name : {"one", "two", "three"}) register_dir(make_dir(name));
  // State shared with the SQLite callback. The callback counts its calls from 1, so an
  // interrupt_at of 0 can never match and the run goes through undisturbed.
  struct Counter {
    int calls = 0;
    int interrupt_at = 0;  // 0: never
  } counter;
  // The lambda captures nothing, so it converts to the plain function pointer the C interface
  // needs, and its state arrives through the void pointer. A nonzero return makes SQLite interrupt
  // the running statement. With interrupt_at 3, calls 1 and 2 return 0, call 3 returns 1 and later
  // calls return 0 again.
  auto progress = [](void* raw) -> int {
    auto* c = static_cast<Counter*>(raw);
    return ++c->calls == c->interrupt_at ? 1 : 0;
  };
  // An interval of 1 makes SQLite call the handler as often as it can, which gives the finest set
  // of points to stop at.
  sqlite3_progress_handler(db(), 1, progress, &counter);
  // This undisturbed run both proves that the full answer has three entries and measures how many
  // callback calls a listing takes. That total bounds the loop below; if it were 0, the loop would
  // test nothing, hence the check that follows.
  ASSERT_EQ(ws::list_workspaces(db(), roots).value().size(), 3u);
  const int total = counter.calls;
  ASSERT_GT(total, 0);
  // Interrupt the listing at every point it can be interrupted.
  for (int at = 1; at <= total; ++at) {
    // The call count has to start again from 0 for each run, otherwise the chosen point would be
    // compared with a count carried over from the run before.
    counter = Counter{0, at};
    auto listed = ws::list_workspaces(db(), roots);
    // Success is accepted as long as all three entries are there. What must not happen is a
    // success with one or two, since that would look like a complete registry.
    if (listed) {
      EXPECT_EQ(listed->size(), 3u) << "interrupted at " << at;
    } else {
      EXPECT_EQ(listed.error().rfind("DB_ERROR: Failed to map workspaces: ", 0), 0u) << listed.error();
    }
  }
  // The handler holds a pointer to the local counter, while the connection belongs to the fixture
  // and outlives this function. It is removed before the counter goes out of scope.
  sqlite3_progress_handler(db(), 0, nullptr, nullptr);
}

// Inspection reports the live state in either mode, but writes to the row when the last argument
// is true. The two halves run at times 100 and 200, so an unwanted write would show in
// last_seen_at.
TEST_F(WorkspaceTest, InspectionRefreshesOnlyWhenAsked) {
  ClockOverride clock(100);
  const auto dir = make_dir("inspect");
  const auto record = register_dir(dir);
  // The manifest is written after registration, so the stored tags are still "[]" while the live
  // state already yields "rust". That gap is what separates the two modes below.
  test_support::write_file(fs::path(dir) / "Cargo.toml", "[package]\n");
  clock.set(200);
  auto plain = ws::inspect_workspace(db(), record.workspace_id, roots, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->workspace.last_seen_at, "100");
  EXPECT_EQ(plain->dev_state.stack_tags, std::vector<std::string>{"rust"});
  EXPECT_EQ(text_of("SELECT stack_tags_json FROM workspaces"), "[]");
  EXPECT_EQ(text_of("SELECT last_seen_at FROM workspaces"), "100");

  // The refreshing call names the workspace by path where the one before used its id. The returned
  // record and the stored row must both carry the new tags and time.
  auto refreshed = ws::inspect_workspace(db(), dir, roots, true);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->workspace.last_seen_at, "200");
  EXPECT_EQ(refreshed->workspace.stack_tags, std::vector<std::string>{"rust"});
  EXPECT_EQ(text_of("SELECT stack_tags_json FROM workspaces"), "[\"rust\"]");
  EXPECT_EQ(text_of("SELECT last_seen_at FROM workspaces"), "200");
  auto j = ws::to_json(*refreshed);
  EXPECT_EQ(j.begin().key(), "dev_state");
  EXPECT_EQ(j["dev_state"].begin().key(), "git");  // sorted inside answers
}

// A folder without a repository offers neither a branch nor a fingerprint, and a refresh must not
// erase stored values with that absence. The version is the exception: it goes from NULL to 3.
TEST_F(WorkspaceTest, RefreshKeepsStoredBranchAndFingerprintWhenTheLiveStateHasNone) {
  const auto dir = make_dir("kept");
  const auto record = register_dir(dir);
  // These values are put straight into the row because registering a plain folder would not
  // produce them. The empty fingerprint is kept apart from NULL: after the refresh the field must
  // be present and hold "".
  exec("UPDATE workspaces SET default_branch = 'trunk', repo_fingerprint = '', repo_fingerprint_version = NULL");
  auto refreshed = ws::inspect_workspace(db(), record.workspace_id, roots, true);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->workspace.default_branch, "trunk");
  EXPECT_EQ(refreshed->workspace.repo_fingerprint, "");
  EXPECT_EQ(refreshed->workspace.repo_fingerprint_version, 3);
  EXPECT_EQ(count("SELECT repo_fingerprint_version FROM workspaces"), 3);
}

// ---- live access check

TEST_F(WorkspaceTest, LiveAccessCheckDetectsSubstitutionAndEscapes) {
  const auto dir = make_dir("p/ws");
  const auto other = make_dir("other");
  fs::create_directories(tmp.file("outside"));
  const auto outside = real_path(tmp.file("outside"));

  // On failure value_or gives "", which matches no path, so the expectation fails normally. The
  // line after it shows that an allowed root is itself an acceptable workspace.
  EXPECT_EQ(ws::validate_live_workspace_access(dir, roots).value_or(""), dir);
  EXPECT_EQ(ws::validate_live_workspace_access(root, roots).value_or(""), root);

  // The link's target is also inside the allowed roots, so containment alone would let it pass.
  // What gives it away is that the stored path now resolves to a different one.
  fs::rename(dir, root + "/p/ws-old");
  fs::create_directory_symlink(other, dir);
  auto mutated = ws::validate_live_workspace_access(dir, roots);
  ASSERT_FALSE(mutated);
  EXPECT_EQ(mutated.error(), "WORKSPACE_PATH_MUTATED: Stored workspace root '" + dir + "' now resolves to '" + other +
                                 "' (symlink substitution detected)");

  // Removing a symbolic link deletes the link and leaves its target. The new link leads outside,
  // which is both a substitution and an escape; the escape is the one reported.
  fs::remove(dir);
  fs::create_directory_symlink(outside, dir);
  auto escaped = ws::validate_live_workspace_access(dir, roots);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(),
            "PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + outside + "' is outside configured Allowed Roots");

  // A parent directory along the path replaced by a link.
  fs::remove(dir);
  fs::rename(root + "/p/ws-old", dir);
  // Here the workspace folder itself is a real directory and only its parent "p" has become a
  // link. The stored ".../p/ws" now resolves to ".../p-moved/ws", so looking at the last component
  // alone would miss it.
  const auto moved = root + "/p-moved";
  fs::rename(root + "/p", moved);
  fs::create_directory_symlink(moved, root + "/p");
  auto parent = ws::validate_live_workspace_access(dir, roots);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error(), "WORKSPACE_PATH_MUTATED: Stored workspace root '" + dir + "' now resolves to '" + moved +
                                "/ws' (symlink substitution detected)");

  test_support::write_file(fs::path(root) / "afile", "x");
  struct Case {
    std::string stored;
    std::vector<std::string> roots;
    std::string error;
  };
  // The second case passes two roots that do not exist. They match nothing and lead to the
  // ordinary refusal, not to an error about the roots themselves.
  const std::vector<Case> cases = {
      {other, {}, "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured"},
      {other, {"/no/such/root", "/neither"},
       "PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + other + "' is outside configured Allowed Roots"},
      {root + "/afile", roots, "PATH_NOT_A_DIRECTORY: Workspace path '" + root + "/afile' is not a directory"},
      {root + "/nope", roots,
       "PATH_NOT_FOUND: Workspace path '" + root + "/nope' cannot be resolved: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = ws::validate_live_workspace_access(c.stored, c.roots);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error(), c.error);
  }
}

// ---- repository identity

TEST_F(WorkspaceTest, RecloneOrLostRepositoryChangesTheIdentity) {
  const auto repo_path = make_repo("recloned");
  const auto record = register_dir(repo_path);
  ASSERT_TRUE(record.repo_fingerprint);

  const auto source = real_path(tmp.path()) + "/source";
  fs::rename(repo_path, source);
  test_support::GitRepo::clone(source, repo_path);
  const std::string changed =
      "REPO_IDENTITY_CHANGED: Repository at '" + repo_path + "' does not match registered repository fingerprint";
  auto writing = ws::get_workspace(db(), record.workspace_id, roots);
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error(), changed);
  auto again = ws::register_or_update_workspace(db(), repo_path, std::nullopt, roots);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), changed);

  // With the git directory gone there is no live fingerprint to compare. A workspace that has a
  // stored one is still refused with the same message as for a different repository.
  fs::remove_all(fs::path(repo_path) / ".git");
  auto read_only = ws::get_workspace_read_only(db(), record.workspace_id, roots);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), changed);
}

// Ordinary git use keeps the registration of the same git directory; another git directory at
// the path never takes it over, even one with the same history.
struct IdentityChange {
  // Shown through SCOPED_TRACE when a case fails, since the cases share one test body.
  const char* name;
  bool register_empty;  // registered before the first commit
  // Runs after registration; `scratch` is a folder outside the roots for other repositories.
  void (*change)(const std::string& path, const fs::path& scratch);
  // True if lookups must still succeed afterwards and the writing one must store the new
  // fingerprint; false if both must be refused and the row left as it was.
  bool kept;
};

void reclone_at(const std::string& path, const fs::path& scratch) {
  // A clone of the same history; the old folder stays alive, so the new .git cannot reuse its inode.
  fs::rename(path, scratch / "old");
  test_support::GitRepo::clone(scratch / "old", path);
}

// The lambdas capture nothing, so they fit the plain function pointer in the struct. The first
// four cases alter history inside the same git directory and are kept; the last three put a
// different git directory at the path and are not.
const IdentityChange kIdentityChanges[] = {
    {"first commit of an empty repository", true,
     [](const std::string& path, const fs::path&) { test_support::GitRepo{path}.commit_file("a.txt", "a"); }, true},
    {"orphan branch before its first commit", false,
     [](const std::string& path, const fs::path&) {
       // The orphan checkout leaves HEAD on a branch with no commit, so no root commit can be
       // reached from it although the old history is still in the repository.
       test_support::GitRepo{path}.git({"checkout", "-q", "--orphan", "fresh"});
     },
     true},
    {"commit on an orphan branch", false,
     [](const std::string& path, const fs::path&) {
       test_support::GitRepo repo{path};
       repo.git({"checkout", "-q", "--orphan", "fresh"});
       // An orphan branch starts with the old branch's files still staged. They are removed first
       // so that the new root commit contains just b.txt.
       repo.git({"rm", "-q", "-rf", "."});
       repo.commit_file("b.txt", "b");
     },
     true},
    {"merge of an unrelated history", false,
     [](const std::string& path, const fs::path& scratch) {
       // Newer than the registered root, so the walk from HEAD meets it first.
       test_support::GitRepo::init(scratch / "other").commit_file_at("b.txt", "b", 4102444800);
       // The two repositories share no commit, and git refuses such a merge unless told otherwise.
       // Afterwards HEAD reaches two root commits, the registered one and a newer one.
       test_support::GitRepo{path}.git(
           {"pull", "-q", "--no-rebase", "--no-edit", "--allow-unrelated-histories", (scratch / "other").string(), "main"});
     },
     true},
    {"re-clone at the same path", false, reclone_at, false},
    {"re-clone of a repository registered while empty", true, reclone_at, false},
    {"another clone of the same history swapped in", false,
     [](const std::string& path, const fs::path& scratch) {
       // The clone is made elsewhere first and then moved into place, so the git directory at the
       // path was not created there. The original is kept in the scratch folder, as in the
       // re-clone cases.
       test_support::GitRepo::clone(path, scratch / "twin");
       fs::rename(path, scratch / "old");
       fs::rename(scratch / "twin", path);
     },
     false},
};

TEST_F(WorkspaceTest, SameGitDirectoryKeepsItsIdentityThroughNewHistory) {
  // The checks sit in a lambda because a failing ASSERT returns from the enclosing function: it
  // ends the current case and the loop goes on to the next.
  const auto check = [&](const IdentityChange& c, const std::string& name) {
    const fs::path scratch = tmp.file("scratch-" + name);
    fs::create_directories(scratch);
    const std::string path = c.register_empty ? make_dir(name) : make_repo(name);
    if (c.register_empty) test_support::GitRepo::init(path);
    const auto record = register_dir(path);
    // A repository with no commits already has a fingerprint when registered, so the cases that
    // start empty have a stored identity to defend.
    ASSERT_TRUE(record.repo_fingerprint);
    const auto stored = "SELECT repo_fingerprint FROM workspaces WHERE workspace_id = '" + record.workspace_id + "'";

    c.change(path, scratch);
    // The live fingerprint is taken directly from the repository, independent of the registry, to
    // serve as the expected value for the upgrade below.
    const auto live = harness::dev_state::inspect_git_state(path).repo_fingerprint;
    ASSERT_TRUE(live);
    ASSERT_NE(live, record.repo_fingerprint);  // the plain comparison fails

    // The read-only form has to run first. It must accept or refuse without touching the row, and
    // once the writing form had stored the live fingerprint this could no longer be observed.
    auto read_only = ws::get_workspace_read_only(db(), record.workspace_id, roots);
    EXPECT_EQ(text_of(stored), record.repo_fingerprint);
    auto writing = ws::get_workspace(db(), record.workspace_id, roots);
    if (!c.kept) {
      const std::string changed =
          "REPO_IDENTITY_CHANGED: Repository at '" + path + "' does not match registered repository fingerprint";
      ASSERT_FALSE(read_only);
      EXPECT_EQ(read_only.error(), changed);
      ASSERT_FALSE(writing);
      EXPECT_EQ(writing.error(), changed);
      EXPECT_EQ(text_of(stored), record.repo_fingerprint);
      return;
    }
    ASSERT_TRUE(read_only) << read_only.error();
    // The read-only answer still carries the old fingerprint although the live one differs,
    // whereas the writing form returns and stores the live one.
    EXPECT_EQ(read_only->repo_fingerprint, record.repo_fingerprint);
    ASSERT_TRUE(writing) << writing.error();
    EXPECT_EQ(writing->repo_fingerprint, live);
    EXPECT_EQ(writing->repo_fingerprint_version, 3);
    EXPECT_EQ(text_of(stored), live);
    // Now that the row holds the live fingerprint, a read-only lookup must go on succeeding.
    EXPECT_TRUE(ws::get_workspace_read_only(db(), record.workspace_id, roots));
  };
  for (const auto& c : kIdentityChanges) {
    SCOPED_TRACE(c.name);
    // The position in the table gives each case its own folder, "repo-0" to "repo-6". This relies
    // on the loop variable being a reference; the address of a copy would not lie within the
    // array.
    check(c, "repo-" + std::to_string(&c - kIdentityChanges));
  }
}

// A missing identity, whether NULL or empty, means there is nothing to compare, so lookups pass
// even after a repository has appeared in the folder. Once a refresh stores a fingerprint, the
// check takes effect.
TEST_F(WorkspaceTest, WorkspaceWithoutStoredIdentityPassesUntilARefreshStoresOne) {
  const auto dir = make_dir("later-repo");
  const auto record = register_dir(dir);
  auto repo = test_support::GitRepo::init(dir);
  repo.commit_file("a.txt", "a");
  ASSERT_TRUE(ws::get_workspace(db(), record.workspace_id, roots));
  exec("UPDATE workspaces SET repo_fingerprint = ''");
  ASSERT_TRUE(ws::get_workspace_read_only(db(), record.workspace_id, roots));

  auto refreshed = ws::inspect_workspace(db(), record.workspace_id, roots, true);
  ASSERT_TRUE(refreshed) << refreshed.error();
  ASSERT_TRUE(refreshed->workspace.repo_fingerprint);
  EXPECT_EQ(refreshed->workspace.repo_fingerprint->size(), 64u);
  // The same folder without its git directory passed before the refresh. Now it is refused, which
  // proves that the refresh stored an identity that is enforced.
  fs::remove_all(fs::path(dir) / ".git");
  auto now_checked = ws::get_workspace(db(), record.workspace_id, roots);
  ASSERT_FALSE(now_checked);
  EXPECT_EQ(now_checked.error().rfind("REPO_IDENTITY_CHANGED: ", 0), 0u);
}

// An older fingerprint must still be recognised, but replacing it is a write. The read-only form
// therefore accepts the row and leaves it as it is, and the writing form stores the version 3
// value.
TEST_F(WorkspaceTest, LegacyVersionTwoIdentityIsUpgradedByTheWritingFormOnly) {
  const auto repo_path = make_repo("legacy");
  test_support::GitRepo repo{repo_path};
  repo.add_remote("origin", "https://example.invalid/old.git");
  const auto record = register_dir(repo_path);
  // Taken while the remote still has its old address and expected again after the change, so the
  // current fingerprint must not depend on the remote's address.
  const auto live_fp = *record.repo_fingerprint;
  const auto root_commit = harness::repo_identity::find_root_commit_sha(repo_path);
  // Stored with the old remote; the repository's remote changed since.
  const auto legacy = harness::repo_identity::compute_legacy_v2_fingerprint(
      std::string("https://example.invalid/old.git"), root_commit, std::string("main"));
  repo.git({"remote", "set-url", "origin", "https://example.invalid/new.git"});
  // A NULL version stands for a row from before versions were recorded, and its fingerprint must
  // still be matched against the legacy formulas. The row's other columns stay as registration
  // left them.
  exec("UPDATE workspaces SET repo_fingerprint = '" + legacy + "', repo_fingerprint_version = NULL");

  auto read_only = ws::get_workspace_read_only(db(), record.workspace_id, roots);
  ASSERT_TRUE(read_only) << read_only.error();
  EXPECT_EQ(read_only->repo_fingerprint, legacy);
  EXPECT_EQ(text_of("SELECT repo_fingerprint FROM workspaces"), legacy);

  auto writing = ws::get_workspace(db(), record.workspace_id, roots);
  ASSERT_TRUE(writing) << writing.error();
  EXPECT_EQ(writing->repo_fingerprint, live_fp);
  EXPECT_EQ(writing->repo_fingerprint_version, 3);
  EXPECT_EQ(text_of("SELECT repo_fingerprint FROM workspaces"), live_fp);
  EXPECT_EQ(count("SELECT repo_fingerprint_version FROM workspaces"), 3);
}

// The legacy value can be confirmed from the stored remote and branch even though the folder holds
// no repository. That is enough for a read-only lookup, but the writing form would have to replace
// it with a live fingerprint, and there is none, so it refuses.
TEST_F(WorkspaceTest, LegacyMatchWithoutLiveFingerprintPassesReadOnlyAndFailsWriting) {
  const auto dir = make_dir("no-repo");
  const auto record = register_dir(dir);
  const auto legacy = harness::repo_identity::compute_legacy_v1_fingerprint(
      std::string("git@example.invalid:x.git"), std::string("main"), std::nullopt);
  exec("UPDATE workspaces SET repo_remote = 'git@example.invalid:x.git', default_branch = 'main', repo_fingerprint = '" +
       legacy + "', repo_fingerprint_version = 1");
  ASSERT_TRUE(ws::get_workspace_read_only(db(), record.workspace_id, roots));
  auto writing = ws::get_workspace(db(), record.workspace_id, roots);
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error(),
            "REPO_IDENTITY_CHANGED: Repository at '" + dir + "' does not match registered repository fingerprint");

  // Marked as version 3, the value gets no legacy treatment. It is compared with the live state,
  // which has no fingerprint, so even the read-only form refuses.
  exec("UPDATE workspaces SET repo_fingerprint = 'abc', repo_fingerprint_version = 3");
  auto current = ws::get_workspace_read_only(db(), record.workspace_id, roots);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().rfind("REPO_IDENTITY_CHANGED: ", 0), 0u);
}

// Registering again counts as a writing path too: a matching legacy fingerprint is replaced by the
// current one, and the result equals what the first registration produced.
TEST_F(WorkspaceTest, ReRegistrationUpgradesALegacyIdentity) {
  const auto repo_path = make_repo("legacy-rereg");
  const auto record = register_dir(repo_path);
  // The version 1 formula takes the text of the git configuration as an input, so the file is read
  // in binary mode to get its bytes unchanged. A single differing byte would give another
  // fingerprint and no match.
  const auto config = [&] {
    std::ifstream in(repo_path + "/.git/config", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const auto legacy =
      harness::repo_identity::compute_legacy_v1_fingerprint(std::nullopt, std::string("main"), config);
  exec("UPDATE workspaces SET repo_fingerprint = '" + legacy + "', repo_fingerprint_version = 1");
  auto again = ws::register_or_update_workspace(db(), repo_path, std::nullopt, roots);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->repo_fingerprint, record.repo_fingerprint);
  EXPECT_EQ(count("SELECT repo_fingerprint_version FROM workspaces"), 3);
}

}  // namespace
}  // namespace harness_test
