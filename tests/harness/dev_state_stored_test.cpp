// Reading stored development state back: unknown keys skipped, duplicates and missing keys
// refused, positions in every fault, nothing repaired.
#include "harness/dev_state_stored.hpp"

#include <gtest/gtest.h>

#include "harness/dev_state.hpp"

namespace {

using namespace harness::dev_state;

const std::string kGit =
    R"({"is_repo":true,"branch":"main","head":"abc","default_branch":"main","status":{"state":"dirty"},)"
    R"("changed_files":["a.rs"],"changed_file_count":1,"changed_files_truncated":false,"remote":null,)"
    R"("repo_fingerprint":"ff","repo_fingerprint_version":3})";

std::string dev_state_text(const std::string& git = kGit, const std::string& extra = "") {
  return R"({"observed_at":1700000000,"git":)" + git + extra +
         R"(,"stack_tags":["rust"],"instruction_refs":["README.md"],"manifests":["Cargo.toml"]})";
}

TEST(StoredDevState, WriterOutputReadsBackUnchanged) {
  DevState state;
  state.observed_at = 42;
  state.git.is_repo = true;
  state.git.branch = "dev";
  state.git.status = GitWorktreeStatus::unknown("GIT_STATUS_ERROR: \"x\"\n");
  state.git.changed_files = {"a", "b/c"};
  state.git.changed_file_count = 250;
  state.git.changed_files_truncated = true;
  state.git.repo_fingerprint = std::string(64, 'f');
  state.git.repo_fingerprint_version = 3;
  state.stack_tags = {"go"};
  state.manifests = {"go.mod"};
  auto back = dev_state_from_json(to_compact_json(state));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);
}

struct ReadCase {
  const char* name;
  std::string text;
  std::function<void(const DevState&)> check;
};

class ReadsBack : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsBack, Accepted) {
  auto state = dev_state_from_json(GetParam().text);
  ASSERT_TRUE(state) << state.error();
  GetParam().check(*state);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadsBack,
    ::testing::Values(
        ReadCase{"keys_in_any_order",
                 R"({"manifests":[],"instruction_refs":[],"stack_tags":[],"git":{"changed_files_truncated":false,)"
                 R"("changed_file_count":0,"changed_files":[],"status":{"state":"clean"},"is_repo":false},"observed_at":0})",
                 [](const DevState& s) {
                   EXPECT_EQ(s.observed_at, 0u);
                   EXPECT_FALSE(s.git.is_repo);
                   EXPECT_EQ(s.git.status, GitWorktreeStatus::clean());
                 }},
        ReadCase{"unknown_keys_everywhere_are_skipped",
                 dev_state_text(
                     R"({"x":{"y":[1,2]},"is_repo":true,"status":{"extra":1,"state":"clean","error":5},)"
                     R"("changed_files":[],"changed_file_count":0,"changed_files_truncated":false,"later":null})",
                     R"(,"future_key":{"a":true})"),
                 [](const DevState& s) { EXPECT_EQ(s.git.status, GitWorktreeStatus::clean()); }},
        ReadCase{"null_and_missing_optionals_are_none",
                 dev_state_text(R"({"is_repo":true,"head":null,"status":{"state":"clean"},"changed_files":[],)"
                                R"("changed_file_count":0,"changed_files_truncated":false})"),
                 [](const DevState& s) {
                   EXPECT_EQ(s.git.head, std::nullopt);
                   EXPECT_EQ(s.git.branch, std::nullopt);
                   EXPECT_EQ(s.git.repo_fingerprint_version, std::nullopt);
                 }},
        ReadCase{"dirty_with_error_text_is_dirty",
                 dev_state_text(R"({"is_repo":true,"status":{"error":"ignored","state":"dirty"},"changed_files":[],)"
                                R"("changed_file_count":0,"changed_files_truncated":false})"),
                 [](const DevState& s) { EXPECT_EQ(s.git.status, GitWorktreeStatus::dirty()); }},
        ReadCase{"line_feed_after_value", dev_state_text() + "\n",
                 [](const DevState& s) { EXPECT_EQ(s.git.head, "abc"); }},
        ReadCase{"array_forms_of_the_structs",
                 R"([7,[true,null,"h",null,{"state":"clean"},[],0,false,null,null,null],[],[],[]])",
                 [](const DevState& s) {
                   EXPECT_EQ(s.observed_at, 7u);
                   EXPECT_EQ(s.git.head, "h");
                 }}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  std::string text;
  std::string expected;  // the whole fault text, or its start when `prefix`
  bool prefix = false;
};

class Refused : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Refused, WithPositionedFault) {
  auto state = dev_state_from_json(GetParam().text);
  ASSERT_FALSE(state);
  if (GetParam().prefix) {
    EXPECT_TRUE(state.error().starts_with(GetParam().expected)) << state.error();
  } else {
    EXPECT_EQ(state.error(), GetParam().expected);
  }
  EXPECT_NE(state.error().find(" at line "), std::string::npos) << state.error();
}

std::string git_with(const std::string& replace_from, const std::string& replace_to) {
  std::string g = kGit;
  g.replace(g.find(replace_from), replace_from.size(), replace_to);
  return dev_state_text(g);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        FaultCase{"trailing_text", dev_state_text() + " x", "trailing characters at line 1 column ", true},
        FaultCase{"not_json", "{", "EOF while parsing", true},
        FaultCase{"duplicate_field", R"({"observed_at":1,"observed_at":2})",
                  "duplicate field `observed_at` at line 1 column 30"},
        FaultCase{"missing_git", R"({"observed_at":1,"stack_tags":[],"instruction_refs":[],"manifests":[]})",
                  "missing field `git` at line 1 column 70"},
        FaultCase{"missing_manifests", R"({"observed_at":1,"git":)" + kGit + R"(,"stack_tags":[],"instruction_refs":[]})",
                  "missing field `manifests`", true},
        FaultCase{"missing_stack_tags", R"({"observed_at":1,"git":)" + kGit + R"(,"instruction_refs":[],"manifests":[]})",
                  "missing field `stack_tags`", true},
        FaultCase{"missing_instruction_refs", R"({"observed_at":1,"git":)" + kGit + R"(,"stack_tags":[],"manifests":[]})",
                  "missing field `instruction_refs`", true},
        FaultCase{"negative_count", git_with(R"("changed_file_count":1)", R"("changed_file_count":-1)"),
                  "invalid value: integer `-1`, expected u64", true},
        FaultCase{"fractional_count", git_with(R"("changed_file_count":1)", R"("changed_file_count":1.5)"),
                  "invalid type: floating point `1.5`, expected u64", true},
        FaultCase{"exponent_observed_at", R"({"observed_at":1e3})", "invalid type: floating point", true},
        FaultCase{"string_is_repo", git_with(R"("is_repo":true)", R"("is_repo":"true")"),
                  "invalid type: string \"true\", expected a boolean", true},
        FaultCase{"number_in_changed_files", git_with(R"(["a.rs"])", R"(["a.rs",3])"),
                  "invalid type: integer `3`, expected a string", true},
        FaultCase{"object_for_stack_tags",
                  R"({"observed_at":1,"git":)" + kGit + R"(,"stack_tags":{},"instruction_refs":[],"manifests":[]})",
                  "invalid type: map, expected a sequence", true},
        FaultCase{"unknown_without_error", git_with(R"({"state":"dirty"})", R"({"state":"unknown"})"),
                  "missing field `error`", true},
        FaultCase{"capitalised_state", git_with(R"({"state":"dirty"})", R"({"state":"Dirty"})"),
                  "unknown variant `Dirty`, expected one of `clean`, `dirty`, `unknown`", true},
        FaultCase{"status_without_state", git_with(R"({"state":"dirty"})", R"({"error":"x"})"),
                  "missing field `state`", true},
        FaultCase{"state_given_twice", git_with(R"({"state":"dirty"})", R"({"state":"dirty","state":"clean"})"),
                  "duplicate field `state`", true},
        FaultCase{"error_given_twice_for_unknown",
                  git_with(R"({"state":"dirty"})", R"({"state":"unknown","error":"a","error":"b"})"),
                  "duplicate field `error`", true},
        FaultCase{"fingerprint_version_fraction",
                  git_with(R"("repo_fingerprint_version":3)", R"("repo_fingerprint_version":3.0)"),
                  "invalid type: floating point", true},
        FaultCase{"short_array_form", R"([1,[],[],[]])", "invalid length 4, expected struct DevState with 5 elements",
                  true},
        FaultCase{"multi_line_position", "{\n  \"observed_at\": \"x\"\n}",
                  "invalid type: string \"x\", expected u64 at line 2 column 20"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(StoredBaseline, ReadsTheTaskCopyOfTheGitState) {
  const GitState git{true, "main", "abc", std::nullopt, GitWorktreeStatus::dirty(), {"a"}, 1, false,
                     std::nullopt, std::nullopt, std::nullopt};
  const std::string text = util::compact(to_json(baseline_of(git)));
  EXPECT_EQ(text, R"({"is_repo":true,"branch":"main","head":"abc","status":{"state":"dirty"},)"
                  R"("changed_files":["a"],"changed_file_count":1,"changed_files_truncated":false})");
  auto back = baseline_git_state_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, baseline_of(git));
  auto refused = baseline_git_state_from_json(R"({"is_repo":true,"status":{"state":"clean"}})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("missing field `changed_files`")) << refused.error();
}

TEST(StoredStatus, ReaderOnItsOwn) {
  EXPECT_EQ(worktree_status_from_json(R"({"error":"e","state":"unknown"})"), GitWorktreeStatus::unknown("e"));
  EXPECT_FALSE(worktree_status_from_json(R"("clean")"));
  auto git = git_state_from_json(kGit);
  ASSERT_TRUE(git) << git.error();
  EXPECT_EQ(git->repo_fingerprint_version, 3);
}

}  // namespace
