// Repository identity fingerprints over real repositories: the exact hashed bytes of each form.
#include "harness/repo_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness/dev_state.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

using namespace harness::repo_identity;
using test_support::GitRepo;

// Writes the low byte first whatever the host's byte order, and always eight bytes: 258 gives 02
// 01 and six zero bytes. The zero bytes are part of the hashed text, so the result must stay a
// std::string with its length.
std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Builds the expected bytes apart from the tested code: tag, resolved path, a colon, 16 raw bytes
// for device and inode, a colon, root commit. An empty root_commit stands for a repository without
// commits.
std::string expected_v3_bytes(const std::filesystem::path& git_dir, const std::string& root_commit) {
  // Throws if the directory does not exist, so the repository must be created first. Symbolic
  // links are resolved, which matters when the temporary folder is itself reached through one.
  const std::string canonical = std::filesystem::canonical(git_dir).string();
  struct stat st {};
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which a function returning a
  // string cannot do.
  EXPECT_EQ(::stat(canonical.c_str(), &st), 0);
  // The device number passes through a signed type first, so where dev_t is signed, a negative
  // value is sign-extended to 64 bits.
  return std::string(kV3Tag) + canonical + ":" + le64(static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev))) +
         le64(st.st_ino) + ":" + root_commit;
}

// The second commit makes head and root differ, so hashing the head commit by mistake would fail.
TEST(RepoIdentity, Version3BytesAreTagGitDirDeviceInodeAndRootCommit) {
  test_support::TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  const std::string root = repo.commit_file("a.txt", "a");
  repo.commit_file("b.txt", "b");

  const std::string git_dir = (dir.file("repo") / ".git").string() + "/";  // libgit2's form
  // The input ends in a slash and the expected path does not, so the slash must not reach the
  // hash. Comparing the raw bytes before the hash shows which piece differs when this fails.
  EXPECT_EQ(v3_identity_bytes(git_dir, root), expected_v3_bytes(dir.file("repo") / ".git", root));
  EXPECT_EQ(compute_v3_fingerprint(git_dir, root), util::sha256_hex(expected_v3_bytes(dir.file("repo") / ".git", root)));

  // The same value must come out when the code finds the git directory and the root commit by
  // itself.
  const auto state = harness::dev_state::inspect_git_state(dir.file("repo").string());
  EXPECT_EQ(state.repo_fingerprint, compute_v3_fingerprint(git_dir, root));
  EXPECT_EQ(state.repo_fingerprint_version, 3);
}

// Without a commit there is no root, but the colon before it stays, so the bytes end in ":".
TEST(RepoIdentity, EmptyRepositoryEndsWithSecondSeparator) {
  test_support::TempDir dir;
  GitRepo::init(dir.file("empty"));
  EXPECT_EQ(find_root_commit_sha(dir.file("empty").string()), std::nullopt);
  const std::string bytes = v3_identity_bytes((dir.file("empty") / ".git").string(), std::nullopt);
  EXPECT_EQ(bytes, expected_v3_bytes(dir.file("empty") / ".git", ""));
  EXPECT_TRUE(bytes.ends_with(":"));
  const auto state = harness::dev_state::inspect_git_state(dir.file("empty").string());
  EXPECT_EQ(state.repo_fingerprint, util::sha256_hex(bytes));
}

// When the directory cannot be read, the path is used as given, trailing slash included, and the
// 16 device and inode bytes are left out. The two colons then meet.
TEST(RepoIdentity, UnreadableGitDirectoryLeavesSeparatorsTogether) {
  EXPECT_EQ(v3_identity_bytes("/no/such/dir/.git/", std::string(40, 'a')),
            std::string(kV3Tag) + "/no/such/dir/.git/::" + std::string(40, 'a'));
}

// Path, inode and root commit are varied apart, to show which changes give a repository a new
// identity.
TEST(RepoIdentity, FreshCloneAtSamePathChangesVersion3ButNewCommitDoesNot) {
  test_support::TempDir dir;
  GitRepo origin = GitRepo::init(dir.file("origin"));
  origin.commit_file("a.txt", "a");
  GitRepo work = GitRepo::clone(dir.file("origin"), dir.file("work"));
  const std::string path = dir.file("work").string();
  const auto first = harness::dev_state::inspect_git_state(path).repo_fingerprint;
  ASSERT_TRUE(first);

  // A commit on top changes neither the root commit nor the .git directory's inode.
  work.commit_file("b.txt", "b");
  EXPECT_EQ(harness::dev_state::inspect_git_state(path).repo_fingerprint, first);

  // Keep the old folder alive while cloning anew, so the new .git cannot reuse its inode.
  std::filesystem::rename(dir.file("work"), dir.file("old"));
  // Same path and same root commit as before, so the new .git directory's inode makes the
  // difference.
  GitRepo::clone(dir.file("origin"), dir.file("work"));
  EXPECT_NE(harness::dev_state::inspect_git_state(path).repo_fingerprint, first);

  // Moving the repository to another path changes it too.
  const auto old_print = harness::dev_state::inspect_git_state(dir.file("old").string()).repo_fingerprint;
  // A rename within one file system keeps the inode, and the root is unchanged, so here the path
  // alone differs.
  std::filesystem::rename(dir.file("old"), dir.file("moved"));
  EXPECT_NE(harness::dev_state::inspect_git_state(dir.file("moved").string()).repo_fingerprint, old_print);
}

// Accepts an older fingerprint of the same git directory and answers with the current one, not
// with the one passed in.
TEST(RepoIdentity, SameGitDirectoryMatchesNoRootOrAnyRootOfHeadOrALocalBranch) {
  test_support::TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  const std::string root_main = repo.commit_file("a.txt", "a");
  // An orphan branch starts a second history, so the repository now has two parentless commits,
  // one under each local branch.
  repo.git({"checkout", "-q", "--orphan", "other"});
  const std::string root_other = repo.commit_file("b.txt", "b");
  const std::string path = dir.file("repo").string();
  const std::string git_dir = (dir.file("repo") / ".git").string();
  // HEAD is on "other", so its root gives the current identity.
  const auto current = compute_v3_fingerprint(git_dir, root_other);

  EXPECT_EQ(current_identity_of_same_git_dir(path, compute_v3_fingerprint(git_dir, root_other)), current);
  EXPECT_EQ(current_identity_of_same_git_dir(path, compute_v3_fingerprint(git_dir, std::nullopt)), current);
  EXPECT_EQ(current_identity_of_same_git_dir(path, compute_v3_fingerprint(git_dir, root_main)), current);
  // Reachable only from a tag: not a branch of this repository any more.
  repo.git({"tag", "old", "main"});
  // Deletion needs the forced -D because main is not merged into "other". The tag keeps the commit
  // in the repository, which shows that existing is not enough: a local branch or HEAD must reach
  // it.
  repo.git({"branch", "-q", "-D", "main"});
  EXPECT_EQ(current_identity_of_same_git_dir(path, compute_v3_fingerprint(git_dir, root_main)), std::nullopt);
  EXPECT_EQ(current_identity_of_same_git_dir(path, std::string(64, '0')), std::nullopt);
  // The parent folder is not a repository, so even a fingerprint that matched above finds nothing.
  EXPECT_EQ(current_identity_of_same_git_dir(dir.str(), compute_v3_fingerprint(git_dir, std::nullopt)), std::nullopt);
}

// Both forms join a tag and three values with colons. A missing value leaves its place empty but
// keeps its colon, so three missing values after the second tag end in ":::".
TEST(RepoIdentity, LegacyForms) {
  EXPECT_EQ(compute_legacy_v2_fingerprint(std::nullopt, std::nullopt, std::nullopt),
            util::sha256_hex("vorlanthe_git2_v2:::"));
  EXPECT_EQ(compute_legacy_v2_fingerprint(std::string("https://h/r.git"), std::string("abc"), std::string("main")),
            util::sha256_hex("vorlanthe_git2_v2:https://h/r.git:abc:main"));
  EXPECT_EQ(compute_legacy_v1_fingerprint(std::string("https://h/r.git"), std::nullopt, std::nullopt),
            util::sha256_hex("vorlanthe_repo_v1:https://h/r.git::"));
  // The third value contains a zero byte, so both literals need explicit lengths. The 34 is 18
  // bytes of tag, 2 for "r:", 5 for "main:" and the 9 of the value; it must be recounted if any of
  // these change.
  EXPECT_EQ(compute_legacy_v1_fingerprint(std::string("r"), std::string("main"), std::string("[core]\n\0x", 9)),
            util::sha256_hex(std::string("vorlanthe_repo_v1:r:main:[core]\n\0x", 34)));
  // Same values, different tags.
  const std::optional<std::string> a = "x", b = "y", c = "z";
  EXPECT_NE(compute_legacy_v1_fingerprint(a, b, c), compute_legacy_v2_fingerprint(a, b, c));
}

// Of the three commits only the first has no parent.
TEST(RootCommit, FirstParentlessCommitOfTheWalk) {
  test_support::TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  const std::string first = repo.commit_file("a.txt", "1");
  repo.commit_file("a.txt", "2");
  repo.commit_file("a.txt", "3");
  EXPECT_EQ(find_root_commit_sha(dir.file("repo").string()), first);
  EXPECT_EQ(find_root_commit_sha(dir.path().string()), std::nullopt);  // not a repository
  std::filesystem::create_directories(dir.file("repo") / "sub");
  EXPECT_EQ(find_root_commit_sha((dir.file("repo") / "sub").string()), std::nullopt);  // parents not searched
}

// After the merge the walk can reach two parentless commits. Their order is not fixed here, so
// either one is accepted.
TEST(RootCommit, MergedUnrelatedHistoriesGiveOneOfTheRoots) {
  test_support::TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  const std::string root_a = repo.commit_file("a.txt", "a");
  repo.git({"checkout", "-q", "--orphan", "other"});
  // An orphan checkout keeps the old files staged; removing them lets the second history start
  // with b.txt alone.
  repo.git({"rm", "-q", "-rf", "."});
  const std::string root_b = repo.commit_file("b.txt", "b");
  repo.checkout("main");
  // Git refuses to merge histories without a common commit unless this option is given.
  repo.git({"merge", "-q", "--allow-unrelated-histories", "-m", "merge", "other"});
  const auto found = find_root_commit_sha(dir.file("repo").string());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == root_a || *found == root_b) << *found;
}

}  // namespace
