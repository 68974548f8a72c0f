// The three changes of workspace memories (remember as a candidate, promote to active, forget as
// archived), each with its journal event in one transaction, and the checks on what is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "harness/knowledge/memory_record.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace harness::memory {

using Roots = std::vector<std::string>;

inline constexpr std::size_t kKeyMaxChars = 120;
inline constexpr std::size_t kContentMaxChars = 8192;
inline constexpr std::size_t kMaxTags = 10;
inline constexpr std::size_t kTagMaxChars = 40;
inline constexpr std::size_t kReasonMaxChars = 500;

struct RememberRequest {
  std::string workspace;  // id or root path
  MemoryCategory category = MemoryCategory::General;
  std::string key;
  std::string content;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> task_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::int64_t> source_event_seq;
  std::optional<double> confidence;
  MemoryProvenance provenance;
};

// Every secret marker with its value replaced by "[REDACTED]"; no length bound.
std::string redact_memory_content(std::string_view text);

// The bounds of what is stored (characters are code points).
std::optional<std::string> bound_key(std::string_view key);          // none: empty after trimming
std::optional<std::string> bound_content(std::string_view content);  // trimmed, masked, then cut
std::vector<std::string> bound_tags(const std::optional<std::vector<std::string>>& tags);
double bound_confidence(std::optional<double> confidence);
std::optional<std::string> bound_reason(const std::optional<std::string>& reason);

// Checks that the evidence belongs to the workspace and to each other; answers the memory's task.
Result<std::optional<std::string>> resolve_memory_evidence(sqlite3* db, const std::string& workspace_id,
                                                           const std::optional<std::string>& task_id,
                                                           const std::optional<std::string>& checkpoint_id,
                                                           std::optional<std::int64_t> source_event_seq);

Result<MemoryRecord> remember_memory(sqlite3* db, const RememberRequest& request, const Roots& roots,
                                     const util::Clock& clock = util::default_clock());
Result<MemoryRecord> promote_memory(sqlite3* db, const std::string& workspace, const std::string& memory_id,
                                    const Roots& roots, const util::Clock& clock = util::default_clock());
Result<MemoryRecord> forget_memory(sqlite3* db, const std::string& workspace, const std::string& memory_id,
                                   const std::optional<std::string>& reason, const Roots& roots,
                                   const util::Clock& clock = util::default_clock());

}  // namespace harness::memory
