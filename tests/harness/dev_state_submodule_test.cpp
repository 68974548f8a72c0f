// Development-state inspection of repositories with submodules and of linked worktrees, on real
// repositories. The expected lists are what libgit2's own status answers for the same trees.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/dev_state.hpp"
#include "harness/repo_identity.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace harness::dev_state;
using test_support::GitRepo;
using test_support::TempDir;
using Strings = std::vector<std::string>;

// A submodule source with two commits, and a superproject "repo" with it at "sub", committed.
struct Superproject {
  GitRepo source;
  GitRepo repo;

  static Superproject make(const fs::path& dir) {
    Superproject s{GitRepo::init(dir / "source"), GitRepo::init(dir / "repo")};
    s.source.commit_file("x", "x\n");
    s.source.commit_file("y", "y\n");
    s.repo.commit_file("r", "r\n");
    s.add_submodule("sub");
    s.repo.git({"commit", "-q", "-m", "submodule"});
    return s;
  }
  // The superproject copied to `root` (its submodule's git directory lives inside it).
  Superproject copy_to(const fs::path& root) const {
    fs::copy(repo.root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return Superproject{source, GitRepo{root}};
  }
  void add_submodule(const std::string& path, const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"submodule", "add", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source.root.string());
    args.push_back(path);
    repo.git(args);
  }
  GitRepo sub(const std::string& path = "sub") const { return GitRepo{repo.root / path}; }
  void set_ignore(const std::string& rule) const {
    repo.git({"config", "-f", ".gitmodules", "submodule.sub.ignore", rule});
    repo.git({"commit", "-q", "-am", "ignore rule"});
  }
  void dirty_inside() const { sub().write("x", "changed\n"); }
  void move_checkout() const { sub().git({"checkout", "-q", "HEAD~1"}); }
};

struct SubmoduleCase {
  const char* name;
  void (*change)(const Superproject&);
  Strings changed;
};

const SubmoduleCase kSubmoduleCases[] = {
    {"clean", [](const Superproject&) {}, {}},
    {"file changed inside", [](const Superproject& s) { s.dirty_inside(); }, {"sub"}},
    {"untracked file inside", [](const Superproject& s) { s.sub().write("u", "u"); }, {"sub"}},
    {"untracked file inside, untracked ignored",
     [](const Superproject& s) {
       s.set_ignore("untracked");
       s.sub().write("u", "u");
     },
     {}},
    {"checkout moved", [](const Superproject& s) { s.move_checkout(); }, {"sub"}},
    {"checkout moved, dirt ignored",
     [](const Superproject& s) {
       s.set_ignore("dirty");
       s.dirty_inside();
       s.move_checkout();
     },
     {"sub"}},
    {"checkout moved, all ignored",
     [](const Superproject& s) {
       s.set_ignore("all");
       s.move_checkout();
     },
     {}},
    {"moved commit staged, all ignored",
     [](const Superproject& s) {
       s.set_ignore("all");
       s.move_checkout();
       s.repo.git({"add", "sub"});
     },
     {"sub"}},
    {"diff.ignoreSubmodules over the submodule's own rule",
     [](const Superproject& s) {
       s.set_ignore("none");
       s.repo.git({"config", "diff.ignoreSubmodules", "dirty"});
       s.dirty_inside();
     },
     {}},
    {"folder removed", [](const Superproject& s) { fs::remove_all(s.repo.root / "sub"); }, {"sub"}},
    {"replaced by a file",
     [](const Superproject& s) {
       fs::remove_all(s.repo.root / "sub");
       s.repo.write("sub", "file");
     },
     {"sub"}},
    {"not checked out", [](const Superproject& s) { s.repo.git({"submodule", "deinit", "-q", "-f", "sub"}); }, {}},
    {"removal staged", [](const Superproject& s) { s.repo.git({"rm", "-q", "sub"}); }, {".gitmodules", "sub"}},
    {"new submodule staged", [](const Superproject& s) { s.add_submodule("other"); }, {".gitmodules", "other"}},
    {"named apart from its path",
     [](const Superproject& s) {
       s.add_submodule("libs/sub", {"--name", "lib"});
       s.repo.git({"commit", "-q", "-m", "lib"});
       s.sub("libs/sub").write("x", "changed\n");
     },
     {"libs/sub"}},
    {"change inside its own submodule",
     [](const Superproject& s) {
       GitRepo inner = s.sub();
       inner.git({"submodule", "add", "-q", s.source.root.string(), "inner"});
       inner.git({"commit", "-q", "-m", "inner"});
       s.repo.git({"commit", "-q", "-am", "bump"});
       s.sub("sub/inner").write("x", "changed\n");
     },
     {"sub"}},
    {"among neighbours",
     [](const Superproject& s) {
       for (const char* name : {"sub.txt", "sua", "sub_d/f"}) s.repo.write(name, "n");
       s.dirty_inside();
     },
     {"sua", "sub", "sub.txt", "sub_d/f"}},
};

TEST(SubmoduleInspection, OneEntryPerChangedSubmodule) {
  TempDir dir;
  const Superproject base = Superproject::make(dir.path());
  for (const auto& c : kSubmoduleCases) {
    SCOPED_TRACE(c.name);
    const Superproject s = base.copy_to(dir.file("case-" + std::to_string(&c - kSubmoduleCases)));
    c.change(s);
    const GitState git = inspect_git_state(s.repo.root.string());
    EXPECT_EQ(git.changed_files, c.changed);
    EXPECT_EQ(git.changed_file_count, c.changed.size());
    EXPECT_EQ(git.status, c.changed.empty() ? GitWorktreeStatus::clean() : GitWorktreeStatus::dirty());
  }
}

TEST(SubmoduleInspection, InvalidIgnoreRuleMakesTheStatusUnknown) {
  TempDir dir;
  const Superproject s = Superproject::make(dir.path());
  s.set_ignore("bogus");
  const GitState git = inspect_git_state(s.repo.root.string());
  EXPECT_EQ(git.status, GitWorktreeStatus::unknown("GIT_STATUS_ERROR: invalid value for submodule 'ignore' property: "
                                                   "'bogus'; class=GIT_ERROR_SUBMODULE (17); code=GIT_EINVALID (-21)"));
  EXPECT_EQ(git.changed_file_count, 0u);
}

// Each inspection once cost about 20 KB per submodule inside libgit2; the leak checker of the
// sanitizer build fails this test at exit if any of it comes back.
TEST(SubmoduleInspection, RepeatedInspectionHoldsNoMemory) {
  TempDir dir;
  const Superproject s = Superproject::make(dir.path());
  s.add_submodule("b");
  s.add_submodule("c");
  s.repo.git({"commit", "-q", "-m", "more"});
  s.sub("c").git({"submodule", "add", "-q", s.source.root.string(), "inner"});
  s.dirty_inside();
  const GitState first = inspect_git_state(s.repo.root.string());
  EXPECT_EQ(first.changed_files, (Strings{"c", "sub"}));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(inspect_git_state(s.repo.root.string()), first) << i;
}

TEST(GitInspection, LinkedWorktreeIsInspectedOnItsOwn) {
  TempDir dir;
  const Superproject s = Superproject::make(dir.path());
  const fs::path linked = dir.file("linked");
  s.repo.git({"worktree", "add", "-q", "-b", "feature", linked.string()});
  GitRepo{linked}.write("new.txt", "n");
  s.dirty_inside();

  const GitState git = inspect_git_state(linked.string());
  EXPECT_TRUE(git.is_repo);
  EXPECT_EQ(git.branch, "feature");
  EXPECT_EQ(git.head, s.repo.head());
  EXPECT_EQ(git.default_branch, "main");
  // Its submodule is not checked out there, so only its own file counts.
  EXPECT_EQ(git.changed_files, Strings{"new.txt"});
  // Its identity is its own git directory inside the main repository's.
  const auto root = harness::repo_identity::find_root_commit_sha(linked.string());
  EXPECT_EQ(git.repo_fingerprint,
            harness::repo_identity::compute_v3_fingerprint((s.repo.root / ".git" / "worktrees" / "linked").string(), root));
  EXPECT_NE(git.repo_fingerprint, inspect_git_state(s.repo.root.string()).repo_fingerprint);

  EXPECT_EQ(inspect_git_state(s.repo.root.string()).changed_files, Strings{"sub"});
}

}  // namespace
