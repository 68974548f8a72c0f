// Repository discovery bounded by the roots, the strict configuration scan with its fingerprint,
// and the refspec rule, on real repositories made in a temporary folder.
#include "execution/git_discovery.hpp"

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "execution/git_config_rules.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using execution::discover_repository_bounded;
using test_support::GitRepo;
using test_support::TempDir;

// Written in a form the scan accepts for remote.origin.url. Discovery hands it back unchanged,
// with the .git ending.
const std::string kOrigin = "https://github.com/o/r.git";

// Binary mode keeps every byte as it is on disk, which the digest in entry() depends on. A file
// that cannot be opened reads as empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lets a check compare the error without first testing for success: a successful result gives the
// text in none, so a wrong success shows up as a plain mismatch and error() is not called on it.
template <class T>
std::string error_of(const Result<T>& r, std::string none = "") {
  return r ? none : r.error();
}

// Rebuilds one piece of the fingerprint, the path, a colon and the SHA-256 of the content in hex.
// It reads the file when called, so call it after the last write to that file and before the next
// one.
std::string entry(const fs::path& file) { return file.string() + ":" + util::sha256_hex(read_all(file)); }

// The remote is added through the test repository's own helper, and the resulting configuration
// passes the strict scan, so tests can start from an accepted state and change one thing.
GitRepo repo_with_origin(const fs::path& root) {
  GitRepo repo = GitRepo::init(root);
  repo.add_remote("origin", kOrigin);
  return repo;
}

TEST(RepositoryDiscovery, PlainRepositoryFromASubfolder) {
  TempDir tmp;
  const auto root = tmp.path() / "r";
  repo_with_origin(root);
  fs::create_directories(root / "a/b");
  // Starts two folders below the work tree, so the .git folder is found only by walking up.
  auto found = discover_repository_bounded((root / "a/b").string(), {tmp.str()});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->work_tree, root.string());
  EXPECT_EQ((*found)->git_dir, (root / ".git").string());
  // With no commondir file the common folder is the git folder itself.
  EXPECT_EQ((*found)->common_dir, (root / ".git").string());
  EXPECT_EQ((*found)->config_fingerprint, entry(root / ".git/config"));
  EXPECT_EQ((*found)->origin_url, kOrigin);

  // config.worktree is scanned too, after config.
  ASSERT_TRUE(test_support::write_file(root / ".git/config.worktree", "[core]\n\tbare = false\n"));
  // The start folder, the work tree and the only root are one folder here: a root counts as inside
  // itself, and the walk looks at the root before it stops.
  found = discover_repository_bounded(root.string(), {root.string()});
  ASSERT_TRUE(found && *found);
  // The pieces are joined by "|" in the order of the scan, so the order is part of the
  // fingerprint's value.
  EXPECT_EQ((*found)->config_fingerprint, entry(root / ".git/config") + "|" + entry(root / ".git/config.worktree"));
}

TEST(RepositoryDiscovery, LinkedWorktreeThroughItsGitFileAndCommondir) {
  TempDir tmp;
  GitRepo main = repo_with_origin(tmp.path() / "main");
  // Gives the new worktree a commit to check out.
  main.commit_file("a.txt", "a");
  main.git({"worktree", "add", (tmp.path() / "wt").string()});
  // Nothing in this test turns on extensions.worktreeConfig, and the file still has to appear in
  // the fingerprint.
  ASSERT_TRUE(test_support::write_file(tmp.path() / "main/.git/worktrees/wt/config.worktree", "[core]\n\tbare = false\n"));
  auto found = discover_repository_bounded((tmp.path() / "wt").string(), {tmp.str()});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->work_tree, (tmp.path() / "wt").string());
  // Two hops are followed: the .git file in wt names this folder, and the commondir file in it
  // leads on to main/.git.
  EXPECT_EQ((*found)->git_dir, (tmp.path() / "main/.git/worktrees/wt").string());
  EXPECT_EQ((*found)->common_dir, (tmp.path() / "main/.git").string());
  // The first piece comes from the common folder and the second from the worktree's own git
  // folder.
  EXPECT_EQ((*found)->config_fingerprint,
            entry(tmp.path() / "main/.git/config") + "|" + entry(tmp.path() / "main/.git/worktrees/wt/config.worktree"));
  EXPECT_EQ((*found)->origin_url, kOrigin);

  // git takes the origin from the main configuration only: one written in the worktree's own
  // files, which git may skip, is no origin.
  main.git({"remote", "remove", "origin"});
  ASSERT_TRUE(test_support::write_file(tmp.path() / "main/.git/worktrees/wt/config",
                                       "[remote \"origin\"]\n\turl = " + kOrigin + "\n"));
  ASSERT_TRUE(test_support::write_file(tmp.path() / "main/.git/worktrees/wt/config.worktree",
                                       "[remote \"origin\"]\n\turl = " + kOrigin + "\n"));
  found = discover_repository_bounded((tmp.path() / "wt").string(), {tmp.str()});
  // Both files pass the scan, so discovery still succeeds; only the origin is left empty.
  ASSERT_TRUE(found && *found) << error_of(found);
  EXPECT_EQ((*found)->origin_url, std::nullopt);

  // Roots that hold the work tree and its git folder but not the common folder.
  auto outside = discover_repository_bounded((tmp.path() / "wt").string(),
                                             {(tmp.path() / "wt").string(), (tmp.path() / "main/.git/worktrees").string()});
  // The git folder main/.git/worktrees/wt lies under the second root, so this reaches the check of
  // the common folder, which sits one level above that root.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "SECURITY_BLOCKED: Git repository common metadata is outside Allowed Roots (common_dir: " +
                                 (tmp.path() / "main/.git").string() + ")");
  // Only the work tree in a root: its git folder is outside.
  outside = discover_repository_bounded((tmp.path() / "wt").string(), {(tmp.path() / "wt").string()});
  // Both metadata folders are outside here, and the error names git_dir, so the git folder is
  // judged before the common one.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "SECURITY_BLOCKED: Git repository metadata is outside Allowed Roots (git_dir: " +
                                 (tmp.path() / "main/.git/worktrees/wt").string() + ")");
}

// One tree holds all the shapes, and each row picks a start folder and its roots. Several rows
// share a start folder and differ only in the roots, which shows that the roots alone change the
// outcome.
TEST(RepositoryDiscovery, GitEntriesAndBounds) {
  TempDir tmp;
  const fs::path t = tmp.path();
  repo_with_origin(t / "repo");
  fs::create_directories(t / "repo/sub/deeper");
  // A symlinked .git, a dangling one, one above the root, and .git files of every shape.
  fs::create_directories(t / "linked");
  // The link leads to a sound repository inside the roots, so it is refused for being a link and
  // for nothing else.
  fs::create_directory_symlink(t / "repo/.git", t / "linked/.git");
  fs::create_directories(t / "repo/dangling");
  // A link that leads nowhere counts as no entry, unlike the live link above: the walk goes on up
  // and finds the repository in t/repo.
  fs::create_directory_symlink(t / "nowhere", t / "repo/dangling/.git");
  fs::create_directories(t / "files/upper");
  // The target exists; only the upper-case prefix makes the file invalid.
  ASSERT_TRUE(test_support::write_file(t / "files/upper/.git", "GITDIR: ../../repo/.git\n"));
  fs::create_directories(t / "files/bare");
  ASSERT_TRUE(test_support::write_file(t / "files/bare/.git", "gitdir\n"));
  fs::create_directories(t / "files/relative");
  // Blanks around the prefix and the path are dropped. The path is taken from the folder that
  // holds the .git file, so ../../repo/.git from files/relative is t/repo/.git.
  ASSERT_TRUE(test_support::write_file(t / "files/relative/.git", "  gitdir:   ../../repo/.git  \n"));
  fs::create_directories(t / "files/missing");
  ASSERT_TRUE(test_support::write_file(t / "files/missing/.git", "gitdir: /nonexistent/x/.git\n"));
  fs::create_directories(t / "files/fifo");
  // Opening a FIFO to read waits for a writer, and there is none here, so the entry has to be
  // judged by its type. Its row expects no repository.
  ASSERT_EQ(::mkfifo((t / "files/fifo/.git").c_str(), 0600), 0);

  const struct {
    fs::path cwd;
    // The order counts: the first root that holds the start folder ends the walk, even when a
    // later root is wider.
    std::vector<std::string> roots;
    // Looked at only when error is empty.
    std::string work_tree;  // empty: no repository
    std::string error;
  } cases[] = {
      {t / "repo/sub/deeper", {t.string()}, (t / "repo").string(), ""},
      {t / "repo/sub/deeper", {(t / "repo/sub").string()}, "", ""},  // the .git above the root is never seen
      {t / "repo/sub", {(t / "repo/sub").string(), t.string()}, "", ""},  // the first root holding cwd bounds the walk
      {t / "repo/dangling", {t.string()}, (t / "repo").string(), ""},
      {t / "linked", {t.string()}, "", "SECURITY_BLOCKED: .git path " + (t / "linked/.git").string() + " cannot be a symlink"},
      {t / "files/upper", {t.string()}, "", "GIT_METADATA_INVALID: Invalid gitdir format in " + (t / "files/upper/.git").string()},
      {t / "files/bare", {t.string()}, "", "GIT_METADATA_INVALID: Invalid gitdir format in " + (t / "files/bare/.git").string()},
      {t / "files/relative", {t.string()}, (t / "files/relative").string(), ""},
      {t / "files/missing", {t.string()}, "",
       "GIT_METADATA_UNRESOLVED: Cannot canonicalize gitdir /nonexistent/x/.git: No such file or directory (os error 2)"},
      {t / "files/fifo", {(t / "files").string()}, "", ""},
      {t / "repo", {}, "", "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured"},
      {t / "repo", {(t / "files").string()}, "", "PATH_OUTSIDE_ALLOWED_ROOT: cwd " + (t / "repo").string() + " is outside Allowed Roots"},
      {t / "absent", {t.string()}, "",
       "CWD_CANONICALIZE_FAILED: Cannot canonicalize cwd " + (t / "absent").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto found = discover_repository_bounded(c.cwd.string(), c.roots);
    // A row with an error ends here, since there is no repository to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(found), c.error) << c.cwd;
      continue;
    }
    ASSERT_TRUE(found) << c.cwd << ": " << found.error();
    // An empty optional, which means no repository, is compared as an empty text.
    EXPECT_EQ(*found ? (*found)->work_tree : "", c.work_tree) << c.cwd;
  }
}

TEST(RepositoryDiscovery, MetadataUnderAnotherRootCountsButTheWalkStaysInItsOwn) {
  // The work tree lies in the first root and its metadata in the second, with neither root inside
  // the other.
  TempDir r1;
  TempDir r2;
  GitRepo::init(r2.path() / "store");
  fs::create_directories(r1.path() / "work/sub");
  ASSERT_TRUE(test_support::write_file(r1.path() / "work/.git", "gitdir: " + (r2.path() / "store/.git").string() + "\n"));
  // The walk from work/sub stays in r1 and finds the .git file in work. The folder named there
  // only has to lie in one of the roots, so r2 is enough for it.
  auto found = discover_repository_bounded((r1.path() / "work/sub").string(), {r1.str(), r2.str()});
  ASSERT_TRUE(found && *found) << error_of(found, "no repository");
  EXPECT_EQ((*found)->git_dir, (r2.path() / "store/.git").string());
  // A repository without a remote is found all the same: a missing origin is an empty optional,
  // not an error.
  EXPECT_EQ((*found)->origin_url, std::nullopt);
}

// The folder g is an ordinary folder, not a repository, because the function under test looks only
// for a commondir file in it. With none there the answer is g itself; otherwise the path is
// resolved from g and must end inside a root.
TEST(RepositoryDiscovery, CommondirFileRules) {
  TempDir tmp;
  const fs::path g = tmp.path() / "g";
  fs::create_directories(g);
  fs::create_directories(tmp.path() / "common");
  const struct {
    std::string setup;  // "file:TEXT", "link", "dir", "none"
    // The resolved path on success, the whole error text on failure.
    std::string expected;
  } cases[] = {
      {"none", g.string()},
      {"file:../common\n", (tmp.path() / "common").string()},
      {"file:" + (tmp.path() / "common").string(), (tmp.path() / "common").string()},
      {"file:/", "SECURITY_BLOCKED: Git repository common metadata is outside Allowed Roots (common_dir: /)"},
      {"file:../missing", "GIT_METADATA_UNRESOLVED: Cannot canonicalize commondir " + (g / "../missing").string() +
                              ": No such file or directory (os error 2)"},
      {"link", "SECURITY_BLOCKED: commondir file " + (g / "commondir").string() + " cannot be a symlink"},
      {"dir", "SECURITY_BLOCKED: commondir entry " + (g / "commondir").string() + " must be a regular file"},
  };
  for (const auto& c : cases) {
    // The row before may have left a file, a link or a folder; remove_all takes each of them. It
    // does not follow a link, so the link's target needs the removal of its own below.
    fs::remove_all(g / "commondir");
    fs::remove_all(tmp.path() / "target");
    // Cuts off the five characters of "file:", so "file:../common" writes "../common". A final
    // line break in the text is kept, to show that the reader drops it.
    if (c.setup.starts_with("file:")) {
      ASSERT_TRUE(test_support::write_file(g / "commondir", c.setup.substr(5)));
    }
    if (c.setup == "dir") fs::create_directories(g / "commondir");
    if (c.setup == "link") {
      // The linked file names a valid common folder, so the refusal can only come from the link.
      ASSERT_TRUE(test_support::write_file(tmp.path() / "target", "../common"));
      fs::create_symlink(tmp.path() / "target", g / "commondir");
    }
    auto common = execution::resolve_bounded_common_dir(g.string(), {tmp.str()});
    EXPECT_EQ(common ? *common : common.error(), c.expected) << c.setup;
  }
}

// Blank lines, comments and CRLF endings all count in the reported line: the fsmonitor row has its
// key on the fourth line and expects 4. A bad section is reported at the line of its key, not of
// its header. Section names are matched and printed in lower case, keys are printed as written,
// and the remote name is matched by case, so "Origin" is refused.
TEST(ConfigScan, EveryLineAgainstTheAllowList) {
  const struct {
    std::string text;
    std::string error;  // empty: allowed
  } cases[] = {
      {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n"
       "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
       "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n\trebase = true\n",
       ""},
      {"[Core]\n  Bare = true\n", ""},
      {"# comment\n; other\n\n   \n", ""},
      {"[extensions]\n  worktreeConfig\n", ""},
      {"[extensions]\n  worktreeConfig = 1\n", ""},
      {"[core]\n\thooksPath = /tmp/h\n",
       "SECURITY_BLOCKED: Directive 'core.hooksPath' is not on the permitted Git config allowlist at line 2"},
      {"[core]\r\n\r\n# c\r\n\tfsmonitor = x\r\n",
       "SECURITY_BLOCKED: Directive 'core.fsmonitor' is not on the permitted Git config allowlist at line 4"},
      {"[core \"x\"]\n bare = true\n", "SECURITY_BLOCKED: [core] section does not permit subsections at line 2"},
      {"[include]\n\tpath = /etc/x\n", "SECURITY_BLOCKED: Section '[include]' is forbidden in repository configuration at line 2"},
      {"[includeIf \"gitdir:/\"]\n\tpath = x\n",
       "SECURITY_BLOCKED: Section '[includeif]' is forbidden in repository configuration at line 2"},
      {"bare = true\n", "SECURITY_BLOCKED: Section '[]' is forbidden in repository configuration at line 1"},
      {"[remote.origin]\nurl = https://github.com/o/r\n",
       "SECURITY_BLOCKED: Section '[remote.origin]' is forbidden in repository configuration at line 2"},
      {"[remote \"upstream\"]\n\turl = https://github.com/o/r\n",
       "SECURITY_BLOCKED: Remote section '[remote \"upstream\"]' is forbidden; only 'origin' is permitted at line 2"},
      {"[remote \"Origin\"]\n\turl = https://github.com/o/r\n",
       "SECURITY_BLOCKED: Remote section '[remote \"Origin\"]' is forbidden; only 'origin' is permitted at line 2"},
      {"[remote]\n\turl = https://github.com/o/r\n",
       "SECURITY_BLOCKED: Remote section '[remote \"\"]' is forbidden; only 'origin' is permitted at line 2"},
      {"[remote \"origin\"]\n\turl = https://evil.example/o/r\n",
       "SECURITY_BLOCKED: Remote URL 'https://evil.example/o/r' is not a valid https://github.com repository at line 2"},
      {"[remote \"origin\"]\n\tpushurl = git@github.com:o/r.git\n",
       "SECURITY_BLOCKED: Remote URL 'git@github.com:o/r.git' is not a valid https://github.com repository at line 2"},
      {"[remote \"origin\"]\n\tfetch =\n", ""},
      {"[remote \"origin\"]\n\tfetch = \"+refs/heads/*:refs/remotes/origin/*\" ; x\n", ""},
      {"[remote \"origin\"]\n\tproxy = http://127.0.0.1:1\n",
       "SECURITY_BLOCKED: Directive 'remote.origin.proxy' is not on the permitted Git config allowlist at line 2"},
      {"[remote \"origin\"]\n\tuploadpack = /bin/x\n",
       "SECURITY_BLOCKED: Directive 'remote.origin.uploadpack' is not on the permitted Git config allowlist at line 2"},
      {"[branch \"main\"]\n\tremote = upstream\n", "SECURITY_BLOCKED: branch.remote must be 'origin', got 'upstream' at line 2"},
      {"[branch \"main\"]\n\tmerge = refs/heads/../x\n", "SECURITY_BLOCKED: Unsafe branch.merge refspec: 'refs/heads/../x' at line 2"},
      {"[branch \"main\"]\n\trebase = 1\n", "SECURITY_BLOCKED: Invalid branch.rebase value: '1' at line 2"},
      {"[branch \"main\"]\n\tpushRemote = origin\n",
       "SECURITY_BLOCKED: Directive 'branch.pushRemote' is not on the permitted Git config allowlist at line 2"},
      {"[extensions]\n\tworktreeConfig = yes\n", "SECURITY_BLOCKED: Invalid extensions.worktreeConfig value: 'yes' at line 2"},
      {"[extensions]\n\tobjectFormat = sha256\n",
       "SECURITY_BLOCKED: Directive 'extensions.objectFormat' is not on the permitted Git config allowlist at line 2"},
      {"[extensions \"x\"]\n\tworktreeConfig\n", "SECURITY_BLOCKED: [extensions] section does not permit subsections at line 2"},
      {"[http]\n\tsslVerify = false\n", "SECURITY_BLOCKED: Section '[http]' is forbidden in repository configuration at line 2"},
      {"[credential]\n\thelper = store\n", "SECURITY_BLOCKED: Section '[credential]' is forbidden in repository configuration at line 2"},
  };
  TempDir tmp;
  const auto file = tmp.file("config");
  for (const auto& c : cases) {
    // All rows use the same file, each replacing the one before, so entry() below has to run
    // before the next write.
    ASSERT_TRUE(test_support::write_file(file, c.text));
    auto scanned = execution::scan_git_config_file_strict(file.string(), {tmp.str()});
    if (c.error.empty()) {
      ASSERT_TRUE(scanned) << c.text << scanned.error();
      // Success must carry the fingerprint piece, also for a file that holds only comments. An
      // absent result would turn into an empty text here and fail.
      EXPECT_EQ(scanned->value_or(""), entry(file)) << c.text;
    } else {
      EXPECT_EQ(error_of(scanned), c.error) << c.text;
    }
  }
}

// Covers what is decided about the file as a whole. The link, the outside file and the missing one
// involve no bad setting, so their outcomes come from the kind or place of the path.
TEST(ConfigScan, FilesThatAreMissingLinkedOutsideOrUnreadable) {
  TempDir tmp;
  TempDir other;
  ASSERT_TRUE(test_support::write_file(other.file("config"), "[core]\n"));
  ASSERT_TRUE(test_support::write_file(tmp.file("target"), "[core]\n"));
  fs::create_symlink(tmp.file("target"), tmp.file("link"));
  fs::create_directories(tmp.file("dir"));
  // The bad byte sits in a comment, where it affects no setting; the file is refused all the same,
  // since all of it must be UTF-8.
  ASSERT_TRUE(test_support::write_file(tmp.file("bad-utf8"), "[core]\n# \xff\n"));
  // Folds the three outcomes into one text: a fingerprint, "(absent)" for a success without a
  // value, or the error.
  const auto scan = [&](const fs::path& p, const std::vector<std::string>& roots) {
    auto r = execution::scan_git_config_file_strict(p.string(), roots);
    return r ? r->value_or("(absent)") : r.error();
  };
  // A missing file is no failure, which is why a repository without config.worktree can be
  // accepted.
  EXPECT_EQ(scan(tmp.file("missing"), {tmp.str()}), "(absent)");
  EXPECT_EQ(scan(tmp.file("link"), {tmp.str()}),
            "SECURITY_BLOCKED: Git configuration file " + tmp.file("link").string() + " cannot be a symlink");
  EXPECT_EQ(scan(tmp.file("dir"), {tmp.str()}),
            "SECURITY_BLOCKED: Git configuration path " + tmp.file("dir").string() + " is not a regular file");
  // The content is acceptable, so the place alone decides.
  EXPECT_EQ(scan(other.file("config"), {tmp.str()}),
            "SECURITY_BLOCKED: Git configuration file " + other.file("config").string() + " is outside Allowed Roots");
  EXPECT_EQ(scan(tmp.file("bad-utf8"), {tmp.str()}),
            "GIT_CONFIG_READ_FAILED: Cannot read " + tmp.file("bad-utf8").string() + ": the file is not valid UTF-8 text");
}

TEST(ConfigScan, RepositoryRefusedByItsConfigurationAndFingerprintFollowsEveryByte) {
  TempDir tmp;
  GitRepo repo = repo_with_origin(tmp.path() / "r");
  auto first = discover_repository_bounded(repo.root.string(), {tmp.str()});
  ASSERT_TRUE(first && *first);
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // discovery reads the file.
    std::ofstream(repo.root / ".git/config", std::ios::app) << "# a comment\n";
  }
  auto second = discover_repository_bounded(repo.root.string(), {tmp.str()});
  ASSERT_TRUE(second && *second);
  // A comment changes no setting, yet the fingerprint must differ, because it is taken over the
  // raw bytes and not over the parsed entries.
  EXPECT_NE((*first)->config_fingerprint, (*second)->config_fingerprint);
  {
    std::ofstream(repo.root / ".git/config", std::ios::app) << "# a comment.\n";
  }
  auto third = discover_repository_bounded(repo.root.string(), {tmp.str()});
  ASSERT_TRUE(third && *third);
  EXPECT_NE((*second)->config_fingerprint, (*third)->config_fingerprint);

  // From here the same repository that passed three times is refused, for this one key.
  repo.git({"config", "core.hooksPath", "/tmp/hooks"});
  auto refused = discover_repository_bounded(repo.root.string(), {tmp.str()});
  ASSERT_FALSE(refused);
  // Only the start is compared, because the line number depends on how git laid out the file.
  EXPECT_TRUE(refused.error().starts_with("SECURITY_BLOCKED: Directive 'core.hooksPath' is not on the permitted Git "
                                          "config allowlist at line "))
      << refused.error();
}

// Repository files are read only up to a bound, judged by what was opened: a huge file is refused
// by its size before a byte of it is read, also when it is sparse and costs nothing to make.
TEST(ConfigScan, FilesAboveTheBoundAreRefusedUnread) {
  TempDir tmp;
  GitRepo repo = repo_with_origin(tmp.path() / "r");
  const fs::path config = repo.root / ".git/config";
  {
    std::ofstream out(config, std::ios::app);
    // Fills the file up to exactly the bound. The 3 stands for the two characters of "# " and the
    // line break: a file of 100 bytes gets 1048576 - 100 - 3 = 1048473 times x and ends at 1048576
    // bytes, which is 1 MiB.
    out << "# " << std::string(execution::kMaxRepositoryFileBytes - fs::file_size(config) - 3, 'x') << "\n";
  }
  // Guards the sum above: the next check means something only if the file is exactly at the bound,
  // the largest size that is still accepted.
  ASSERT_EQ(fs::file_size(config), execution::kMaxRepositoryFileBytes);
  auto found = discover_repository_bounded(repo.root.string(), {tmp.str()});
  ASSERT_TRUE(found && *found) << error_of(found);
  EXPECT_EQ((*found)->origin_url, kOrigin);

  const std::string too_large = "SECURITY_BLOCKED: Git configuration file " + config.string() + " is larger than 1 MiB";
  { std::ofstream(config, std::ios::app) << "\n"; }
  // The single line break added above puts the file one byte over.
  EXPECT_EQ(error_of(discover_repository_bounded(repo.root.string(), {tmp.str()})), too_large);
  // Grows the file to 200 MiB with zero bytes. The error is still the one about size, so size is
  // judged before content.
  fs::resize_file(config, 200u << 20);
  EXPECT_EQ(error_of(discover_repository_bounded(repo.root.string(), {tmp.str()})), too_large);

  // The `.git` file and commondir the same way.
  const fs::path work = tmp.path() / "w";
  fs::create_directories(work);
  // The line is valid and so is its target; after the resize only the size can be at fault.
  ASSERT_TRUE(test_support::write_file(work / ".git", "gitdir: ../r/.git\n"));
  fs::resize_file(work / ".git", execution::kMaxRepositoryFileBytes + 1);
  EXPECT_EQ(error_of(discover_repository_bounded(work.string(), {tmp.str()})),
            "SECURITY_BLOCKED: .git path " + (work / ".git").string() + " is larger than 1 MiB");
  // A lone "." names the git folder itself and would be accepted at its real length, so again only
  // the size is left to refuse.
  ASSERT_TRUE(test_support::write_file(repo.root / ".git/commondir", "."));
  fs::resize_file(repo.root / ".git/commondir", 200u << 20);
  EXPECT_EQ(error_of(execution::resolve_bounded_common_dir((repo.root / ".git").string(), {tmp.str()})),
            "SECURITY_BLOCKED: commondir file " + (repo.root / ".git/commondir").string() + " is larger than 1 MiB");
}

// A FIFO swapped in for a configuration file or a `.git` file between discovery's look and its
// read never holds discovery: every run ends, found or refused, while the swaps go on.
TEST(ConfigScan, AFifoSwappedInNeverStallsDiscovery) {
  TempDir tmp;
  GitRepo repo = repo_with_origin(tmp.path() / "r");
  const fs::path work = tmp.path() / "w";
  fs::create_directories(work);
  // Taken before the swaps start, while the file is still sure to be regular; the swapper writes
  // this text back on every second turn.
  const std::string config_text = read_all(repo.root / ".git/config");
  const struct {
    fs::path target;
    std::string text;
    // Where discovery starts so that it meets the target.
    fs::path cwd;
  } cases[] = {
      {repo.root / ".git/config", config_text, repo.root},
      {work / ".git", "gitdir: ../r/.git\n", work},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    std::atomic<bool> stop{false};
    // Puts a FIFO and a good file in the target's place by turns until told to stop. Each is made
    // complete under the spare name first, so discovery meets one or the other and not a
    // half-written file.
    std::thread swapper([&] {
      // In the target's own folder, hence on the same file system, which rename needs to replace
      // the target in one step.
      const fs::path spare = c.target.string() + ".spare";
      for (bool fifo = true; !stop; fifo = !fifo) {
        std::error_code ignored;
        // mkfifo fails on a name that exists, so a spare left by a failed rename is cleared first.
        // Usually there is none, and that error is ignored.
        fs::remove(spare, ignored);
        if (fifo) {
          ::mkfifo(spare.c_str(), 0600);
        } else {
          test_support::write_file(spare, c.text);
        }
        fs::rename(spare, c.target, ignored);
      }
    });
    // Runs in a thread of its own so that the test can stop waiting for it; a direct call that
    // blocked would hang the whole test. The outcomes are collected and judged later, in the
    // test's own thread.
    auto runs = std::async(std::launch::async, [&] {
      std::vector<std::string> outcomes;
      // A swap has to fall in the short time between look and read, so many runs are made to give
      // it the chance.
      for (int i = 0; i < 2000; ++i) {
        auto found = discover_repository_bounded(c.cwd.string(), {tmp.str()});
        outcomes.push_back(found ? (*found ? "found" : "none") : found.error());
      }
      return outcomes;
    });
    // False when the time runs out first, which is the stall the test looks for.
    const bool ended = runs.wait_for(test_support::kEventWait) == std::future_status::ready;
    stop = true;
    // Joined before the ASSERT below, since its early return would destroy a thread that is still
    // joinable, and that ends the program.
    swapper.join();
    ASSERT_TRUE(ended) << "discovery stalled on a FIFO";
    for (const auto& outcome : runs.get()) {
      // Which outcome a run gets depends on when the swaps fall, so each one that can follow from
      // them is accepted. "none" belongs here because a .git that is a FIFO at the first look
      // counts as no repository. Another error, or one that names another path, fails the test.
      const bool expected = outcome == "found" || outcome == "none" ||
                            outcome == "SECURITY_BLOCKED: Git configuration path " + c.target.string() +
                                           " is not a regular file" ||
                            outcome == "SECURITY_BLOCKED: .git path " + c.target.string() + " is not a regular file" ||
                            outcome.starts_with("GIT_CONFIG_READ_FAILED: ") || outcome.starts_with("GIT_READ_FAILED: ");
      EXPECT_TRUE(expected) << outcome;
    }
    std::error_code ignored;
    // The last swap may have left a FIFO. Left in place of .git/config, it would make the second
    // case fail, as that one reaches the same repository through its .git file and would report a
    // path that is not its own target. A missing configuration file is simply skipped.
    fs::remove(c.target, ignored);
  }
}

TEST(Refspec, Rule) {
  const struct {
    // A std::string, so that the row with a zero byte can give its length of 3; built from the
    // bare literal it would end at that byte and test just "a".
    std::string text;
    bool safe;
  } cases[] = {
      {"main", true},
      {"refs/heads/feature_1", true},
      {"v1.2+build*", true},
      {"\u00e9t\u00e9", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"-main", false},
      {"a..b", false},
      {"a:b", false},
      {"a b", false},
      {"a~1", false},
      {"a^", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a@{1}", false},
      {"a\\b", false},
      {"a\u00a0b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution::is_safe_git_refspec(c.text), c.safe) << c.text;
  }
}

}  // namespace
