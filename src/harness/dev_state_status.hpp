// The changed paths of a repository's work tree in libgit2's status order, with submodules examined
// one at a time: libgit2 1.5's status leaks on every call that loads all submodules at once.
#pragma once

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace harness::dev_state {

// Statuses that count as a change: index new/modified/deleted/renamed/type change and work tree
// new/modified/deleted/type change/renamed. Unreadable-only or conflicted-only entries do not.
inline constexpr unsigned kChangedMask = 0xF9F;

// A changed entry's path relative to the work tree; none when libgit2 gives none.
using ChangedPath = std::optional<std::string>;

// The changed entries of HEAD against the index and the index against the work tree, untracked
// files one by one, in the order git_status_list_new gives them with submodules included: a
// submodule is one entry, changed when its commit is staged or moved or its work tree is dirty
// under its ignore rule. Fails with the libgit2 error text.
Result<std::vector<ChangedPath>> list_changed_paths(git_repository* repo);

}  // namespace harness::dev_state
