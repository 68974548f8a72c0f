// Repository identity fingerprints: the current version 3 (git directory, its device and inode,
// root commit) and the two legacy forms still found in stored workspace records. Nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harness::repo_identity {

inline constexpr const char* kV3Tag = "vorlanthe_repo_ident_v3:";
inline constexpr const char* kV2Tag = "vorlanthe_git2_v2:";
inline constexpr const char* kV1Tag = "vorlanthe_repo_v1:";
inline constexpr int kCurrentVersion = 3;

// The hashed bytes of version 3 for a git directory path as libgit2 reports it.
std::string v3_identity_bytes(const std::string& git_dir, const std::optional<std::string>& root_commit);
// SHA-256 hex of v3_identity_bytes.
std::string compute_v3_fingerprint(const std::string& git_dir, const std::optional<std::string>& root_commit);

std::string compute_legacy_v2_fingerprint(const std::optional<std::string>& remote_url,
                                          const std::optional<std::string>& root_commit,
                                          const std::optional<std::string>& default_branch);
std::string compute_legacy_v1_fingerprint(const std::optional<std::string>& remote_url,
                                          const std::optional<std::string>& default_branch,
                                          const std::optional<std::string>& config_bytes);

// The first parentless commit of a walk from HEAD (40 lower-case hex), or none. The directory is
// opened as a repository itself (no search of parent folders).
std::optional<std::string> find_root_commit_sha(const std::string& root);

// Whether `stored` names the repository at `root` as it is now: it equals the version-3 identity
// of the same git directory (path, device and inode) without a root commit or with any parentless
// commit reachable from HEAD or a local branch. So a first commit, an orphan branch or an
// unrelated merge keep the identity, and another git directory never takes it over. On a match,
// the repository's current version-3 fingerprint; otherwise none.
std::optional<std::string> current_identity_of_same_git_dir(const std::string& root, const std::string& stored);

}  // namespace harness::repo_identity
