// Live checks before a stored workspace is used: its root must still resolve to itself inside the
// roots, and its repository must still be the one that was registered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness/dev_state.hpp"
#include "harness/workspace.hpp"
#include "util/canonical_roots.hpp"
#include "util/result.hpp"

namespace harness::workspace {

// realpath of a path, or the system's error text ("No such file or directory (os error 2)").
Result<std::string> resolve_path(const std::string& path);

// The stored root re-resolved: exists, is a directory, lies inside a root and resolves to
// exactly the stored text. Answers the resolved path. The roots either as configured (resolved
// at the call) or already resolved.
Result<std::string> validate_live_workspace_access(const std::string& stored_root, const Roots& roots);
Result<std::string> validate_live_workspace_access(const std::string& stored_root,
                                                   const util::paths::CanonicalRoots& roots);

// Stored fingerprint against the live one; writes nothing. A version-3 fingerprint also matches
// the same git directory with other history (repo_identity::current_identity_of_same_git_dir);
// legacy versions are recognised by their formulas.
Result<void> verify_repo_identity_read_only(const WorkspaceRecord& record,
                                            const dev_state::DevState& live);

// As above; a match other than the plain one stores the current version-3 fingerprint in the
// row and in the record (a legacy match only when a live fingerprint exists).
Result<void> verify_and_migrate_repo_identity(sqlite3* db, WorkspaceRecord& record,
                                              const dev_state::DevState& live);

}  // namespace harness::workspace
