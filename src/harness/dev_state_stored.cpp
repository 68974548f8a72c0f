// Reading stored development state back by the stored-JSON rules: members in any order, unknown
// keys skipped, faults positioned; nothing defaulted or repaired.
#include "harness/dev_state_stored.hpp"

#include <array>
#include <functional>
#include <span>

#include "harness/stored_reader.hpp"

namespace harness::dev_state {
namespace {

using stored_reader::Node;

// Two passes over the same object, because members may come in any order: in
// {"error":"x","state":"unknown"} the text stands before the tag that makes it necessary. The
// first pass wants nothing but the tag, the second nothing but the text.
Result<GitWorktreeStatus> read_status(const Node& node) {
  if (!node.value().is_object()) return fail(node.wrong_type("internally tagged enum GitWorktreeStatus"));
  static constexpr std::array<std::string_view, 1> kState = {"state"};
  // Stays empty when the callback never runs, which keeps a missing tag apart from index 0, the
  // word "clean".
  std::optional<std::size_t> state;
  TRY(util::json_read::read_members(node, kState, "internally tagged enum GitWorktreeStatus",
                                    [&](std::size_t, const Node& v) -> Result<void> {
                                      // The position of a word is the number compared below: 0 is
                                      // clean, 1 is dirty, 2 is unknown. Reordering the words
                                      // without the comparisons would swap the states silently.
                                      static constexpr std::array<std::string_view, 3> kWords = {"clean", "dirty",
                                                                                                 "unknown"};
                                      state = TRY(v.variant(kWords));
                                      return ok();
                                    }));
  if (!state) return fail(node.missing("state"));
  // Both plain states return before the second pass, so an "error" member beside them is not asked
  // for.
  if (*state == 0) return GitWorktreeStatus::clean();
  if (*state == 1) return GitWorktreeStatus::dirty();
  static constexpr std::array<std::string_view, 1> kError = {"error"};
  std::optional<std::string> error;
  TRY(util::json_read::read_members(node, kError, "internally tagged enum GitWorktreeStatus",
                                    [&](std::size_t, const Node& v) -> Result<void> {
                                      error = TRY(v.string());
                                      return ok();
                                    }));
  // Reached for "unknown" alone, which must say why: {"state":"unknown"} by itself is a fault.
  if (!error) return fail(node.missing("error"));
  return GitWorktreeStatus::unknown(std::move(*error));
}

// Assigns the reader's value to `target`, or hands its fault on.
template <class T, class R>
Result<void> assign(T& target, R&& read) {
  // TRY leaves the function on a fault, so the target then keeps its old value. Since the outcome
  // is Result<void> whatever the target's type, the switch cases below can all return it from one
  // lambda.
  target = TRY(std::forward<R>(read));
  return ok();
}

// An entry's position is the field number that read_git switches on, so the table and the cases
// must change together: "status" is entry 4 and case 4. The flag marks a required key; the keys
// without it are read as optional values.
constexpr std::array<stored_reader::Field, 11> kGitFields = {{
    {"is_repo", true},
    {"branch", false},
    {"head", false},
    {"default_branch", false},
    {"status", true},
    {"changed_files", true},
    {"changed_file_count", true},
    {"changed_files_truncated", true},
    {"remote", false},
    {"repo_fingerprint", false},
    {"repo_fingerprint_version", false},
}};

// Starts from a default GitState; an absent optional key runs no case, so its member keeps that
// default.
Result<GitState> read_git(const Node& node) {
  GitState git;
  TRY(stored_reader::read_struct(node, kGitFields, "GitState", [&](std::size_t field, const Node& v) {
    switch (field) {
      case 0: return assign(git.is_repo, v.boolean());
      case 1: return assign(git.branch, stored_reader::optional_string(v));
      case 2: return assign(git.head, stored_reader::optional_string(v));
      case 3: return assign(git.default_branch, stored_reader::optional_string(v));
      case 4: return assign(git.status, read_status(v));
      case 5: return assign(git.changed_files, stored_reader::string_list(v));
      // The count is taken as stored and not compared with the length of changed_files, which may
      // have been cut short.
      case 6: return assign(git.changed_file_count, v.u64());
      case 7: return assign(git.changed_files_truncated, v.boolean());
      case 8: return assign(git.remote, stored_reader::optional_string(v));
      case 9: return assign(git.repo_fingerprint, stored_reader::optional_string(v));
      // Stands for entry 10, the last one. A field appended to the table without a case of its own
      // would land here and be read as the fingerprint version.
      default: return assign(git.repo_fingerprint_version, stored_reader::optional_i64(v));
    }
  }));
  return git;
}

// The numbering differs from kGitFields from "status" on, because "default_branch" is not in this
// table: status is 3 here and 4 there. The two switches are therefore not interchangeable.
constexpr std::array<stored_reader::Field, 7> kBaselineFields = {{
    {"is_repo", true},
    {"branch", false},
    {"head", false},
    {"status", true},
    {"changed_files", true},
    {"changed_file_count", true},
    {"changed_files_truncated", true},
}};

Result<BaselineGitState> read_baseline(const Node& node) {
  BaselineGitState git;
  TRY(stored_reader::read_struct(node, kBaselineFields, "BaselineGitState", [&](std::size_t field, const Node& v) {
    switch (field) {
      case 0: return assign(git.is_repo, v.boolean());
      case 1: return assign(git.branch, stored_reader::optional_string(v));
      case 2: return assign(git.head, stored_reader::optional_string(v));
      case 3: return assign(git.status, read_status(v));
      case 4: return assign(git.changed_files, stored_reader::string_list(v));
      case 5: return assign(git.changed_file_count, v.u64());
      // Entry 6, the last of this table; a new entry needs its own case before it.
      default: return assign(git.changed_files_truncated, v.boolean());
    }
  }));
  return git;
}

// All five keys are required, so a state without "manifests" fails even when there would be
// nothing to list.
constexpr std::array<stored_reader::Field, 5> kDevStateFields = {{
    {"observed_at", true},
    {"git", true},
    {"stack_tags", true},
    {"instruction_refs", true},
    {"manifests", true},
}};

Result<DevState> read_dev_state(const Node& node) {
  DevState state;
  TRY(stored_reader::read_struct(node, kDevStateFields, "DevState", [&](std::size_t field, const Node& v) {
    switch (field) {
      case 0: return assign(state.observed_at, v.u64());
      // The nested object goes through the same reader that git_state_from_json uses at the top
      // level. One bad field inside it fails the whole DevState.
      case 1: return assign(state.git, read_git(v));
      case 2: return assign(state.stack_tags, stored_reader::string_list(v));
      case 3: return assign(state.instruction_refs, stored_reader::string_list(v));
      default: return assign(state.manifests, stored_reader::string_list(v));
    }
  }));
  return state;
}

}  // namespace

// Each of the four entry points pairs read_record with one reader above. Because the readers work
// on a node and not on text, a status follows the same rules alone and inside a git state.
Result<DevState> dev_state_from_json(std::string_view text) {
  return util::json_read::read_record<DevState>(text, read_dev_state);
}
Result<GitState> git_state_from_json(std::string_view text) {
  return util::json_read::read_record<GitState>(text, read_git);
}
Result<BaselineGitState> baseline_git_state_from_json(std::string_view text) {
  return util::json_read::read_record<BaselineGitState>(text, read_baseline);
}
Result<GitWorktreeStatus> worktree_status_from_json(std::string_view text) {
  return util::json_read::read_record<GitWorktreeStatus>(text, read_status);
}

}  // namespace harness::dev_state
