// Workspace memories as records: their categories and lifecycle words, the stored JSON of tags and
// provenance, the one row decoder and the JSON forms in which memories leave the harness.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness::memory {

enum class MemoryCategory { Architecture, Convention, Environment, Decision, Gotcha, TaskLesson, General };
enum class MemoryLifecycleState { Candidate, Active, Superseded, Archived };

inline constexpr std::array<std::string_view, 7> kCategoryWords = {
    "architecture", "convention", "environment", "decision", "gotcha", "task_lesson", "general"};
inline constexpr std::array<std::string_view, 4> kLifecycleWords = {"candidate", "active", "superseded",
                                                                    "archived"};

const char* as_str(MemoryCategory category);
const char* as_str(MemoryLifecycleState state);
// Exact, case-sensitive words; none for any other text.
std::optional<MemoryCategory> category_from_str(std::string_view word);
std::optional<MemoryLifecycleState> lifecycle_from_str(std::string_view word);
// A category read from a JSON value: a string holding one of the seven words; anything else is
// the reader's error.
Result<MemoryCategory> category_from_json(const util::Json& value);

struct MemoryProvenance {
  std::optional<std::string> authenticated_account;
  std::optional<std::string> client_label;
  bool operator==(const MemoryProvenance&) const = default;
};

struct MemoryRecord {
  std::int64_t memory_seq = 0;
  std::string memory_id;
  std::string workspace_id;
  std::optional<std::string> task_id;
  std::optional<std::string> checkpoint_id;
  MemoryCategory category = MemoryCategory::General;
  std::string key;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::int64_t> source_event_seq;
  double confidence = 1.0;
  MemoryProvenance provenance;
  MemoryLifecycleState lifecycle_state = MemoryLifecycleState::Candidate;
  std::optional<std::string> supersedes_memory_id;
  bool is_active = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> archive_reason;
};

struct MemoryListResponse {
  std::vector<MemoryRecord> memories;  // newest first
  std::uint64_t total_count = 0;
  bool has_more = false;
  std::optional<std::int64_t> next_before_seq;
  std::optional<std::int64_t> next_after_seq;
};

// The columns every whole-memory query selects, in the decoder's positions 0 to 18.
inline constexpr const char* kMemoryColumns =
    "memory_seq, memory_id, workspace_id, task_id, checkpoint_id, category, key, content, tags_json, "
    "source_event_seq, confidence, provenance_json, lifecycle_state, supersedes_memory_id, is_active, "
    "created_at, updated_at, archived_at, archive_reason";

// Stored forms: compact JSON, only the standard escapes, non-ASCII as UTF-8.
std::string tags_to_json(const std::vector<std::string>& tags);
std::string provenance_to_json(const MemoryProvenance& provenance);
// Readers of the stored forms, duplicate keys refused; the error is the reader's description.
Result<std::vector<std::string>> tags_from_json(std::string_view text);
Result<MemoryProvenance> provenance_from_json(std::string_view text);

// One row read with kMemoryColumns; the first failing column ends it with its coded text.
Result<MemoryRecord> decode_memory_row(const sqlite::Statement& row);

// JSON values (sorted keys); absent optional fields left out.
util::Json to_json(const MemoryProvenance& provenance);
util::Json to_json(const MemoryRecord& record);
util::Json to_json(const std::vector<MemoryRecord>& records);
util::Json to_json(const MemoryListResponse& page);

}  // namespace harness::memory
