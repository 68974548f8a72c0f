// Which files under the roots may be read, the read itself, and resolving a path against the roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/canonical_roots.hpp"
#include "util/result.hpp"

namespace file_policy {

inline constexpr std::uint64_t kMaxReadBytes = 1'000'000;

struct ReadabilityVerdict {
  bool readable = true;
  std::optional<std::string> blocked_reason;  // present exactly when not readable
};

struct FileReadResult {
  std::string path;  // canonical, lossy UTF-8
  std::string content;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint64_t> modified_at;
};
nlohmann::json to_json(const FileReadResult& r);

struct PathScope {
  std::string path;  // canonical (or canonical ancestor with the missing names appended)
  std::string root;  // canonical root that holds it
  bool exists = false;
};

// Each root canonicalised in order; roots that do not canonicalise are left out. Every call looks
// the roots up on disk again: callers that already hold them pass them on instead.
util::paths::CanonicalRoots canonical_roots(const std::vector<std::string>& roots);
// The first canonical root that holds `canonical_path` (whole components), if any.
std::optional<std::string> matching_root(std::string_view canonical_path, const util::paths::CanonicalRoots& roots);
std::optional<std::string> matching_root(std::string_view canonical_path, const std::vector<std::string>& canonical);

// Looks only at the path text, never at the file.
ReadabilityVerdict check_file_readability(std::string_view path);
// The extension as the read rule sees it (after the last dot, not a leading one), when UTF-8.
std::optional<std::string> utf8_extension(std::string_view path);

// Each of these takes the roots either as configured (resolved at the call) or already resolved.
Result<FileReadResult> read_allowed_file(std::string_view requested, const std::vector<std::string>& roots);
Result<FileReadResult> read_allowed_file(std::string_view requested, const util::paths::CanonicalRoots& roots);
Result<PathScope> resolve_path_scope(std::string_view requested, const std::vector<std::string>& roots);
Result<PathScope> resolve_path_scope(std::string_view requested, const util::paths::CanonicalRoots& roots);

std::string compute_sha256_bytes(std::string_view bytes);
std::string compute_sha256(std::string_view text);

// The platform's description of an I/O error number.
std::string describe_errno(int err);

// The path an open descriptor really names, so a read or write that went elsewhere than checked
// is caught; none when it cannot be told.
std::optional<std::string> descriptor_path(int fd);

// Reads an open descriptor to its end, but at most limit + 1 bytes, so a file that grew past the
// limit shows as larger than it. The buffer starts at the size the caller saw in the file's
// metadata (not at the limit) and grows only if the file did. The error is the platform's text.
Result<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t expected_size);

}  // namespace file_policy
