// Finds the repository of a working directory without leaving the Allowed Roots and checks every
// line of its own configuration, so git can be handed the user's token only where nothing in the
// repository can run a program, reach another server or pass the credential on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/canonical_roots.hpp"
#include "util/result.hpp"

namespace execution {

// No repository file (configuration, `.git` file, commondir) is read beyond this.
inline constexpr std::size_t kMaxRepositoryFileBytes = 1024 * 1024;

struct BoundedGitRepository {
  std::string work_tree;   // canonical folder holding the `.git` entry
  std::string git_dir;     // canonical
  std::string common_dir;  // canonical; git_dir when there is no commondir file
  // "{canonical path}:{sha256 hex}" of each configuration file present, joined with "|".
  std::string config_fingerprint;
  std::optional<std::string> origin_url;
};

// Walks up from cwd, never above the root that holds it and never through a symlinked `.git`.
// Ok(none): no repository inside the bound.
Result<std::optional<BoundedGitRepository>> discover_repository_bounded(const std::string& cwd,
                                                                        const std::vector<std::string>& roots);
// The roots either as configured (resolved at the call) or already resolved.
Result<std::string> resolve_bounded_common_dir(const std::string& git_dir, const std::vector<std::string>& roots);
Result<std::string> resolve_bounded_common_dir(const std::string& git_dir, const util::paths::CanonicalRoots& roots);
// Ok(none) when the file does not exist, else its fingerprint entry; every line must pass the
// allow-list.
Result<std::optional<std::string>> scan_git_config_file_strict(const std::string& path,
                                                               const std::vector<std::string>& roots);

}  // namespace execution
