// Live workspace access check and repository identity check.
#include "harness/workspace_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "harness/repo_identity.hpp"
#include "harness/sql_read.hpp"
#include "util/paths.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace harness::workspace {

namespace {

// Decides whether a stored workspace may still be used. validate_live_workspace_access resolves
// the root again through resolve_path and compares the result with the roots of the call and with
// the stored text. The two identity checks compare the record's fingerprint with a DevState
// supplied by the caller, and try the fallbacks in repo_identity and matches_legacy when the plain
// comparison fails. Of all this, just verify_and_migrate_repo_identity writes: to the database
// row, then to the caller's record.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty file gives an empty string, while one that cannot be opened or read gives none, so the
// version-1 formula receives the two cases as different inputs.
std::optional<std::string> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string identity_changed(const WorkspaceRecord& record) {
  return "REPO_IDENTITY_CHANGED: Repository at '" + record.canonical_root +
         "' does not match registered repository fingerprint";
}

// The stored fingerprint against the version-2, then the version-1 formula of the repository as
// it is now (stored remote and default branch first).
bool matches_legacy(const WorkspaceRecord& record, const dev_state::DevState& live) {
  // Both callers return early when the record has no fingerprint, which makes this dereference
  // valid; a new caller must do the same.
  const auto& stored = *record.repo_fingerprint;
  const auto remote = record.repo_remote ? record.repo_remote : live.git.remote;
  const auto branch = record.default_branch ? record.default_branch : live.git.default_branch;
  const auto root_commit = repo_identity::find_root_commit_sha(record.canonical_root);
  // The config file is read only when the version-2 formula misses, since version 1 alone takes
  // its bytes.
  if (repo_identity::compute_legacy_v2_fingerprint(remote, root_commit, branch) == stored) return true;
  const auto config = read_file_bytes(util::paths::join(util::paths::join(record.canonical_root, ".git"), "config"));
  return repo_identity::compute_legacy_v1_fingerprint(remote, branch, config) == stored;
}

}  // namespace

Result<std::string> resolve_path(const std::string& path) {
  // realpath would stop at the NUL and resolve a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail(os_error_text(errno));
  return std::string(buffer);
}

// Resolves the roots anew on each call; to check many workspaces against the same roots, resolve
// them once and use the other overload.
Result<std::string> validate_live_workspace_access(const std::string& stored_root, const Roots& roots) {
  return validate_live_workspace_access(stored_root, util::paths::CanonicalRoots::resolve(roots));
}

Result<std::string> validate_live_workspace_access(const std::string& stored_root,
                                                   const util::paths::CanonicalRoots& roots) {
  if (roots.none_configured()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured");
  auto resolved = resolve_path(stored_root);
  if (!resolved) {
    return fail("PATH_NOT_FOUND: Workspace path '" + stored_root + "' cannot be resolved: " + resolved.error());
  }
  // The raw bytes go to the directory and root checks and are what is returned; this converted
  // text serves the messages and the comparison with the stored root.
  const std::string resolved_text = util::lossy_utf8(*resolved);
  if (!is_directory(*resolved)) {
    return fail("PATH_NOT_A_DIRECTORY: Workspace path '" + resolved_text + "' is not a directory");
  }
  if (!roots.holding(*resolved)) {
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + resolved_text +
                "' is outside configured Allowed Roots");
  }
  // With "/w" as the root, a stored "/w/app" that is now a link to "/w/other" passes the earlier
  // checks and fails here; a link to "/etc" has already failed as outside the roots.
  if (resolved_text != stored_root) {
    return fail("WORKSPACE_PATH_MUTATED: Stored workspace root '" + stored_root + "' now resolves to '" +
                resolved_text + "' (symlink substitution detected)");
  }
  return resolved;
}

Result<void> verify_repo_identity_read_only(const WorkspaceRecord& record, const dev_state::DevState& live) {
  if (!record.repo_fingerprint || record.repo_fingerprint->empty()) return ok();
  if (live.git.repo_fingerprint && *live.git.repo_fingerprint == *record.repo_fingerprint) return ok();
  // A version-3 record never reaches the legacy formulas; a record with another version, or none,
  // goes straight to them.
  if (record.repo_fingerprint_version == 3) {
    if (repo_identity::current_identity_of_same_git_dir(record.canonical_root, *record.repo_fingerprint)) return ok();
    return fail(identity_changed(record));
  }
  // A legacy match is enough here even without a live fingerprint, while
  // verify_and_migrate_repo_identity refuses that same record.
  if (matches_legacy(record, live)) return ok();
  return fail(identity_changed(record));
}

Result<void> verify_and_migrate_repo_identity(sqlite3* db, WorkspaceRecord& record,
                                              const dev_state::DevState& live) {
  if (!record.repo_fingerprint || record.repo_fingerprint->empty()) return ok();
  const auto& live_fp = live.git.repo_fingerprint;
  if (live_fp && *live_fp == *record.repo_fingerprint) return ok();
  std::optional<std::string> current;
  if (record.repo_fingerprint_version == 3) {
    // The same git directory after new history: it keeps its registration under the identity
    // it has now, so later lookups match at once.
    current = repo_identity::current_identity_of_same_git_dir(record.canonical_root, *record.repo_fingerprint);
  } else if (live_fp && matches_legacy(record, live)) {
    // Without a live fingerprint there is nothing to upgrade to, so no legacy match is accepted.
    current = live_fp;
  }
  if (!current) return fail(identity_changed(record));

  auto changed = sql::run(db, "UPDATE workspaces SET repo_fingerprint = ?1, repo_fingerprint_version = 3 "
                              "WHERE workspace_id = ?2",
                          *current, record.workspace_id);
  if (!changed) return fail("DB_ERROR: Failed to persist repository identity migration: " + changed.error());
  // The record changes only after the UPDATE succeeded, so on a database error the caller still
  // holds the old fingerprint and version.
  record.repo_fingerprint = *current;
  record.repo_fingerprint_version = 3;
  return ok();
}

}  // namespace harness::workspace
