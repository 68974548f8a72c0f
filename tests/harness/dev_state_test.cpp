// Development-state inspection on real directories and real git repositories.
#include "harness/dev_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace harness::dev_state;
using test_support::GitRepo;
using test_support::TempDir;
using Strings = std::vector<std::string>;

void touch(const std::filesystem::path& path, const std::string& content = "") {
  ASSERT_TRUE(test_support::write_file(path, content)) << path;
}

bool is_hex40(const std::optional<std::string>& s) {
  return s && std::regex_match(*s, std::regex("[0-9a-f]{40}"));
}

void expect_not_a_repository(const GitState& git) {
  EXPECT_FALSE(git.is_repo);
  EXPECT_EQ(git.branch, std::nullopt);
  EXPECT_EQ(git.head, std::nullopt);
  EXPECT_EQ(git.default_branch, std::nullopt);
  EXPECT_EQ(git.remote, std::nullopt);
  EXPECT_EQ(git.repo_fingerprint, std::nullopt);
  EXPECT_EQ(git.repo_fingerprint_version, std::nullopt);
  EXPECT_EQ(git.status, GitWorktreeStatus::clean());
  EXPECT_TRUE(git.changed_files.empty());
  EXPECT_EQ(git.changed_file_count, 0u);
  EXPECT_FALSE(git.changed_files_truncated);
}

TEST(GitInspection, PlainDirectoryIsNotARepositoryButIsStillDescribed) {
  TempDir dir;
  touch(dir.file("Cargo.toml"));
  touch(dir.file("README.md"));
  const DevState state = inspect_dev_state(dir.str(), util::fixed_clock(1'700'000'000'999));
  expect_not_a_repository(state.git);
  EXPECT_EQ(state.observed_at, 1'700'000'000u);
  EXPECT_EQ(state.stack_tags, Strings{"rust"});
  EXPECT_EQ(state.manifests, Strings{"Cargo.toml"});
  EXPECT_EQ(state.instruction_refs, Strings{"README.md"});
  const std::string json = to_compact_json(state);
  EXPECT_TRUE(json.starts_with(R"({"observed_at":1700000000,"git":{"is_repo":false,"branch":null,"head":null,)"))
      << json;
  EXPECT_EQ(to_json(state.git).dump(),
            R"({"is_repo":false,"branch":null,"head":null,"default_branch":null,"status":{"state":"clean"},)"
            R"("changed_files":[],"changed_file_count":0,"changed_files_truncated":false,"remote":null,)"
            R"("repo_fingerprint":null,"repo_fingerprint_version":null})");
}

TEST(GitInspection, MissingDirectoryGivesAnEmptySnapshot) {
  const DevState state = inspect_dev_state("/no/such/vorlanthe/dir", util::fixed_clock(-5000));
  expect_not_a_repository(state.git);
  EXPECT_EQ(state.observed_at, 0u);  // clock before the epoch
  EXPECT_TRUE(state.stack_tags.empty());
  EXPECT_TRUE(state.manifests.empty());
  EXPECT_TRUE(state.instruction_refs.empty());
}

TEST(GitInspection, SubFolderOfARepositoryIsNotARepository) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.commit_file("sub/a.txt", "a");
  expect_not_a_repository(inspect_git_state((dir.file("repo") / "sub").string()));
}

TEST(GitInspection, CommittedCleanRepository) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  const std::string head = repo.commit_file("a.txt", "a");
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_TRUE(git.is_repo);
  EXPECT_EQ(git.branch, "main");
  EXPECT_EQ(git.head, head);
  EXPECT_EQ(git.default_branch, "main");
  EXPECT_EQ(git.status, GitWorktreeStatus::clean());
  EXPECT_EQ(git.changed_file_count, 0u);
  EXPECT_EQ(git.remote, std::nullopt);
  ASSERT_TRUE(git.repo_fingerprint);
  EXPECT_EQ(git.repo_fingerprint->size(), 64u);
  EXPECT_EQ(git.repo_fingerprint_version, 3);
}

TEST(GitInspection, EmptyRepositoryHasNoHeadAndCountsUntrackedFiles) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_TRUE(git.is_repo);
  EXPECT_EQ(git.branch, std::nullopt);
  EXPECT_EQ(git.head, std::nullopt);
  EXPECT_TRUE(git.repo_fingerprint);
  EXPECT_EQ(git.repo_fingerprint_version, 3);
  EXPECT_EQ(git.status, GitWorktreeStatus::dirty());
  EXPECT_EQ(git.changed_files, (Strings{"a.txt", "b.txt"}));
  EXPECT_EQ(git.changed_file_count, 2u);
}

TEST(GitInspection, DetachedHeadHasNoBranch) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.commit_file("a.txt", "a");
  const std::string head = repo.commit_file("a.txt", "b");
  repo.detach();
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_EQ(git.branch, std::nullopt);
  EXPECT_EQ(git.head, head);
  EXPECT_TRUE(is_hex40(git.head));
}

struct DefaultBranchCase {
  const char* name;
  std::string initial_branch;
  std::function<void(const GitRepo&)> arrange;
  std::optional<std::string> expected;
};

class DefaultBranch : public ::testing::TestWithParam<DefaultBranchCase> {};

TEST_P(DefaultBranch, FirstCandidateThatExists) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"), GetParam().initial_branch);
  repo.commit_file("a.txt", "a");
  GetParam().arrange(repo);
  EXPECT_EQ(inspect_git_state(dir.file("repo").string()).default_branch, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Order, DefaultBranch,
    ::testing::Values(
        DefaultBranchCase{"origin_head_wins_over_local_main", "main",
                          [](const GitRepo& r) {
                            r.set_remote_branch("origin", "develop");
                            r.set_remote_head("origin", "develop");
                          },
                          "develop"},
        DefaultBranchCase{"origin_main_before_local_master", "master",
                          [](const GitRepo& r) { r.set_remote_branch("origin", "main"); }, "main"},
        DefaultBranchCase{"local_master", "master", [](const GitRepo&) {}, "master"},
        DefaultBranchCase{"origin_master_only", "trunk",
                          [](const GitRepo& r) { r.set_remote_branch("origin", "master"); }, "master"},
        DefaultBranchCase{"direct_origin_head_passes_on", "trunk",
                          [](const GitRepo& r) {
                            r.git({"update-ref", "refs/remotes/origin/HEAD", "HEAD"});
                            r.set_remote_branch("origin", "main");
                          },
                          "main"},
        DefaultBranchCase{"origin_head_to_other_remote_passes_on", "master",
                          [](const GitRepo& r) {
                            r.set_remote_branch("upstream", "dev");
                            r.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/upstream/dev"});
                          },
                          "master"},
        DefaultBranchCase{"no_candidate", "trunk", [](const GitRepo&) {}, std::nullopt}),
    [](const ::testing::TestParamInfo<DefaultBranchCase>& info) { return std::string(info.param.name); });

TEST(GitInspection, OriginUrlIsStoredWithoutCredentials) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.commit_file("a.txt", "a");
  repo.add_remote("origin", "https://user:ghp_secret@GitHub.com/owner/repo.git");
  repo.add_remote("upstream", "https://other.example/x.git");
  EXPECT_EQ(inspect_git_state(dir.file("repo").string()).remote, "https://github.com/owner/repo.git");
}

TEST(GitInspection, OriginUrlFollowsInsteadOfRewriting) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.git({"config", "url.https://tok@github.com/.insteadOf", "gh:"});
  repo.git({"config", "url.https://short.example/.insteadOf", "g"});
  repo.add_remote("origin", "gh:owner/repo.git");
  EXPECT_EQ(inspect_git_state(dir.file("repo").string()).remote, "https://github.com/owner/repo.git");
}

TEST(GitInspection, NoOriginRemoteIsNull) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.add_remote("upstream", "https://example.com/x.git");
  EXPECT_EQ(inspect_git_state(dir.file("repo").string()).remote, std::nullopt);
}

TEST(GitInspection, MoreThan200ChangedPathsAreCountedButNotListed) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  for (int i = 0; i < 250; ++i) repo.write("f" + std::to_string(1000 + i) + ".txt", "v1");
  repo.commit_all();
  for (int i = 0; i < 250; ++i) repo.write("f" + std::to_string(1000 + i) + ".txt", "v2");
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_EQ(git.status, GitWorktreeStatus::dirty());
  EXPECT_EQ(git.changed_file_count, 250u);
  EXPECT_EQ(git.changed_files.size(), 200u);
  EXPECT_TRUE(git.changed_files_truncated);
  EXPECT_EQ(git.changed_files.front(), "f1000.txt");
}

TEST(GitInspection, UntrackedFolderCountsEachFileAndIgnoredFilesDoNot) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.commit_file(".gitignore", "build/\n*.log\n");
  repo.write("build/out.o", "x");
  repo.write("debug.log", "x");
  EXPECT_EQ(inspect_git_state(dir.file("repo").string()).status, GitWorktreeStatus::clean());

  repo.write("new/a.txt", "a");
  repo.write("new/b.txt", "b");
  repo.write("new/deep/c.txt", "c");
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_EQ(git.changed_file_count, 3u);
  EXPECT_EQ(git.changed_files, (Strings{"new/a.txt", "new/b.txt", "new/deep/c.txt"}));
}

TEST(GitInspection, MoveShowsAsDeletionAndNewFileAndStagedChangesCount) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.commit_file("old.txt", "content");
  repo.git({"mv", "old.txt", "new.txt"});
  repo.write("staged.txt", "s");
  repo.git({"add", "staged.txt"});
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_EQ(git.changed_file_count, 3u);
  EXPECT_EQ(git.changed_files, (Strings{"new.txt", "old.txt", "staged.txt"}));
}

TEST(GitInspection, StatusThatCannotBeListedIsUnknownWithItsError) {
  TempDir dir;
  GitRepo repo = GitRepo::init(dir.file("repo"));
  repo.commit_file("a.txt", "a");
  touch(dir.file("repo") / ".git" / "index", "this is not an index file at all");
  const GitState git = inspect_git_state(dir.file("repo").string());
  EXPECT_TRUE(git.is_repo);
  ASSERT_TRUE(git.status.is_unknown());
  EXPECT_TRUE(git.status.error.starts_with("GIT_STATUS_ERROR: ")) << git.status.error;
  EXPECT_NE(git.status.error.find("; class=GIT_ERROR_INDEX (10)"), std::string::npos) << git.status.error;
  EXPECT_TRUE(git.changed_files.empty());
  EXPECT_EQ(git.changed_file_count, 0u);
  EXPECT_EQ(to_json(git.status).dump(), R"({"state":"unknown","error":)" + util::OrderedJson(git.status.error).dump() + "}");
}

struct StackCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path -> content ("/" suffix: folder)
  Strings tags;
  Strings manifests;
};

class StackTags : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackTags, FromTopLevelFiles) {
  TempDir dir;
  for (const auto& [path, content] : GetParam().files) {
    if (path.ends_with("/")) {
      std::filesystem::create_directories(dir.file(path));
    } else {
      touch(dir.file(path), content);
    }
  }
  const auto [tags, manifests] = inspect_stack_and_manifests(dir.str());
  EXPECT_EQ(tags, GetParam().tags);
  EXPECT_EQ(manifests, GetParam().manifests);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StackTags,
    ::testing::Values(
        StackCase{"empty", {}, {}, {}},
        StackCase{"react_with_tsconfig",
                  {{"package.json", R"({"dependencies":{"react":"18"}})"}, {"tsconfig.json", "{}"}},
                  {"javascript", "node", "react", "typescript"},
                  {"package.json"}},
        StackCase{"typescript_word_in_package", {{"package.json", R"({"devDependencies":{"typescript":"5"}})"}},
                  {"javascript", "node", "typescript"}, {"package.json"}},
        StackCase{"vue_and_svelte", {{"package.json", R"({"vue":1,"svelte":2})"}},
                  {"javascript", "node", "svelte", "vue"}, {"package.json"}},
        StackCase{"react_without_quotes_is_not_react", {{"package.json", "react-dom"}}, {"javascript", "node"},
                  {"package.json"}},
        StackCase{"only_tsconfig", {{"tsconfig.json", "{}"}}, {"typescript"}, {"tsconfig.json"}},
        StackCase{"python_manifests", {{"pyproject.toml", ""}, {"requirements.txt", ""}}, {"python"},
                  {"pyproject.toml", "requirements.txt"}},
        StackCase{"pipfile", {{"Pipfile", ""}}, {"python"}, {"Pipfile"}},
        StackCase{"sorted_upper_case_first", {{"go.mod", ""}, {"package.json", "{}"}, {"Cargo.toml", ""}},
                  {"go", "javascript", "node", "rust"}, {"Cargo.toml", "go.mod", "package.json"}},
        StackCase{"cloudflare_worker", {{"wrangler.toml", ""}, {"wrangler.jsonc", ""}}, {"cloudflare-worker"},
                  {"wrangler.jsonc", "wrangler.toml"}},
        StackCase{"shell_framework_by_scope", {{"package.json", R"({"@tauri-apps/api":"2"})"}},
                  {"javascript", "node", "tauri"}, {"package.json"}},
        StackCase{"shell_framework_by_folder", {{"src-tauri/", ""}}, {"tauri"}, {}},
        StackCase{"package_json_not_utf8_keeps_only_base_tags", {{"package.json", "\"react\" \xff"}},
                  {"javascript", "node"}, {"package.json"}},
        StackCase{"folder_named_like_a_manifest_is_not_one", {{"Cargo.toml/", ""}, {"go.mod", ""}}, {"go"},
                  {"go.mod"}}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

TEST(InstructionRefs, FixedOrderAndFollowingLinks) {
  TempDir dir;
  touch(dir.file("AGENTS.md"));
  touch(dir.file("README.md"));
  touch(dir.file("real-arch.md"));
  std::filesystem::create_symlink(dir.file("real-arch.md"), dir.file("ARCHITECTURE.md"));
  std::filesystem::create_directories(dir.file("CLAUDE.md"));  // a folder is not a document
  std::filesystem::create_symlink(dir.file("missing"), dir.file("HARNESS.md"));  // dangling link
  EXPECT_EQ(inspect_instruction_refs(dir.str()), (Strings{"README.md", "AGENTS.md", "ARCHITECTURE.md"}));

  TempDir all;
  for (const char* name : {"ARCHITECTURE.md", "HARNESS.md", "CONTRIBUTING.md", "CLAUDE.md", "AGENTS.md", "README",
                           "README.md"}) {
    touch(all.file(name));
  }
  EXPECT_EQ(inspect_instruction_refs(all.str()), (Strings{"README.md", "README", "AGENTS.md", "CLAUDE.md",
                                                          "CONTRIBUTING.md", "HARNESS.md", "ARCHITECTURE.md"}));
}

TEST(RemoteSanitising, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pass@github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://token@GitHub.COM/o/r.git", "https://github.com/o/r.git"},
      {"HTTPS://GitHub.com/o/r.git", "HTTPS://GitHub.com/o/r.git"},  // no user info: unchanged
      {"https://user:pw@example.com", "https://example.com/"},
      {"ssh://git@host.example:2222/o/r.git", "ssh://host.example:2222/o/r.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"  https://github.com/o/r.git\n", "https://github.com/o/r.git"},
      {"\u3000git@github.com:o/r.git ", "git@github.com:o/r.git"},
      {"https://user:pw@[bad/x", "https://[bad/x"},  // does not parse: user info cut by hand
      {"/srv/git/repo.git", "/srv/git/repo.git"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_git_remote_url(in), out) << in;
}

TEST(WorktreeStatus, WordsAndTextForm) {
  EXPECT_STREQ(status_word(GitWorktreeStatus::dirty()), "dirty");
  EXPECT_EQ(status_text(GitWorktreeStatus::clean()), "Clean");
  EXPECT_EQ(status_text(GitWorktreeStatus::dirty()), "Dirty");
  EXPECT_EQ(status_text(GitWorktreeStatus::unknown("bad \"idx\"\\\n")), R"(Unknown { error: "bad \"idx\"\\\n" })");
}

}  // namespace
