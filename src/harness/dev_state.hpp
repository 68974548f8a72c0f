// Development state of a workspace directory: the records DevState, GitState and
// GitWorktreeStatus, their JSON forms, and the read-only inspection that fills them. The
// inspection never fails: whatever cannot be read is expressed inside the snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"

namespace harness::dev_state {

struct GitWorktreeStatus {
  enum class State { Clean, Dirty, Unknown };
  State state = State::Clean;
  std::string error;  // only for Unknown

  static GitWorktreeStatus clean() { return {State::Clean, {}}; }
  static GitWorktreeStatus dirty() { return {State::Dirty, {}}; }
  static GitWorktreeStatus unknown(std::string error) { return {State::Unknown, std::move(error)}; }
  bool is_unknown() const { return state == State::Unknown; }
  bool operator==(const GitWorktreeStatus&) const = default;
};

// "clean", "dirty", "unknown"
const char* status_word(const GitWorktreeStatus& status);
// Clean | Dirty | Unknown { error: "<escaped text>" }
std::string status_text(const GitWorktreeStatus& status);
// {"state":"clean"} / {"state":"dirty"} / {"state":"unknown","error":"..."}
util::OrderedJson to_json(const GitWorktreeStatus& status);

struct GitState {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> default_branch;
  GitWorktreeStatus status;
  std::vector<std::string> changed_files;  // at most kMaxChangedFiles
  std::uint64_t changed_file_count = 0;
  bool changed_files_truncated = false;
  std::optional<std::string> remote;
  std::optional<std::string> repo_fingerprint;
  std::optional<std::int64_t> repo_fingerprint_version;
  bool operator==(const GitState&) const = default;
};

struct DevState {
  std::uint64_t observed_at = 0;
  GitState git;
  std::vector<std::string> stack_tags;        // sorted by bytes, distinct
  std::vector<std::string> instruction_refs;  // in the fixed document order
  std::vector<std::string> manifests;         // sorted by bytes, distinct
  bool operator==(const DevState&) const = default;
};

// A task's copy of the git state at its start (is_repo, branch, head, status, changed_files,
// changed_file_count, changed_files_truncated, in this key order).
struct BaselineGitState {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  GitWorktreeStatus status;
  std::vector<std::string> changed_files;
  std::uint64_t changed_file_count = 0;
  bool changed_files_truncated = false;
  bool operator==(const BaselineGitState&) const = default;
};
BaselineGitState baseline_of(const GitState& git);

inline constexpr std::size_t kMaxChangedFiles = 200;

// JSON in the records' key order, every key written (absent optional values as null).
util::OrderedJson to_json(const GitState& git);
util::OrderedJson to_json(const DevState& state);
util::OrderedJson to_json(const BaselineGitState& baseline);
// Compact text as stored in checkpoints.dev_state_json.
std::string to_compact_json(const DevState& state);

// Inspection of an absolute directory (a workspace's canonical root). Reads only.
DevState inspect_dev_state(const std::string& root, const util::Clock& clock = util::default_clock());
GitState inspect_git_state(const std::string& root);
// (stack_tags, manifests)
std::pair<std::vector<std::string>, std::vector<std::string>> inspect_stack_and_manifests(const std::string& root);
std::vector<std::string> inspect_instruction_refs(const std::string& root);

// The remote URL without user name and password (WHATWG parsing; see the implementation).
std::string sanitize_git_remote_url(std::string_view url);

// The desktop shell framework's stack tag and its markers.
inline constexpr const char* kShellFrameworkTag = "tauri";
inline constexpr const char* kShellFrameworkScope = "@tauri-apps";
inline constexpr const char* kShellFrameworkFolder = "src-tauri";

}  // namespace harness::dev_state
