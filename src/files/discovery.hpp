// Listing, search and stat under the roots; symbolic links are reported, never followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/canonical_roots.hpp"
#include "util/result.hpp"

namespace discovery {

inline constexpr std::size_t kDefaultListLimit = 200;
inline constexpr std::size_t kMaxListLimit = 500;
inline constexpr std::size_t kDefaultSearchLimit = 50;
inline constexpr std::size_t kMaxSearchLimit = 200;
inline constexpr std::size_t kMaxSearchDepth = 10;
inline constexpr std::uint64_t kMaxScanned = 5000;

struct DirectoryEntry {
  std::string name;
  std::string type;  // "directory", "file", "symlink", "other"
  std::optional<std::uint64_t> size;
  std::optional<std::string> extension;
  std::optional<std::uint64_t> modified_at;
  bool readable = true;
  std::optional<std::string> blocked_reason;
};

struct ListDirectoryResult {
  std::string path;
  std::vector<DirectoryEntry> entries;
  bool truncated = false;
};

struct FileMatch {
  std::string path;
  std::string relative_path;
  std::string type;  // "directory" or "file"
  std::optional<std::uint64_t> size;
  bool readable = true;
};

struct SearchFilesResult {
  std::string root;
  std::string query;
  std::vector<FileMatch> matches;
  std::uint64_t scanned_count = 0;
  bool truncated = false;
};

struct FileStatResult {
  std::string path;
  std::string type;  // "directory", "file", "other"
  std::optional<std::uint64_t> size;
  std::optional<std::string> extension;
  std::optional<std::uint64_t> modified_at;
  bool readable = true;
  std::optional<std::string> blocked_reason;
};

nlohmann::json to_json(const DirectoryEntry& e);
nlohmann::json to_json(const ListDirectoryResult& r);
nlohmann::json to_json(const FileMatch& m);
nlohmann::json to_json(const SearchFilesResult& r);
nlohmann::json to_json(const FileStatResult& r);

// Each takes the roots either as configured (resolved at the call) or already resolved.
Result<ListDirectoryResult> list_directory(std::string_view path, std::optional<std::uint64_t> limit,
                                           const std::vector<std::string>& roots);
Result<ListDirectoryResult> list_directory(std::string_view path, std::optional<std::uint64_t> limit,
                                           const util::paths::CanonicalRoots& roots);
Result<SearchFilesResult> search_files(std::string_view root, std::string_view query, std::optional<std::uint64_t> limit,
                                       const std::vector<std::string>& roots);
Result<SearchFilesResult> search_files(std::string_view root, std::string_view query, std::optional<std::uint64_t> limit,
                                       const util::paths::CanonicalRoots& roots);
Result<FileStatResult> stat_file(std::string_view path, const std::vector<std::string>& roots);
Result<FileStatResult> stat_file(std::string_view path, const util::paths::CanonicalRoots& roots);

// Whole-name glob ("?" one character, "*" any run); both already lower-cased. Time is bounded by
// the product of the lengths, however many "*" the pattern holds.
bool matches_query(std::string_view pattern, std::string_view name);

}  // namespace discovery
