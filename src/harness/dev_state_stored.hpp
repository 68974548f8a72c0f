// Reading stored development state back (a checkpoint's dev_state_json, a task's baseline git
// state). Exactly one JSON value; unknown keys skipped; a key given twice, a missing required key
// or a value of the wrong kind is a fault described with " at line {L} column {C}". Nothing is
// defaulted or repaired: callers report a failure with their own CORRUPT code.
#pragma once

#include <string_view>

#include "harness/dev_state.hpp"
#include "util/result.hpp"

namespace harness::dev_state {

Result<DevState> dev_state_from_json(std::string_view text);
Result<GitState> git_state_from_json(std::string_view text);
Result<BaselineGitState> baseline_git_state_from_json(std::string_view text);
Result<GitWorktreeStatus> worktree_status_from_json(std::string_view text);

}  // namespace harness::dev_state
