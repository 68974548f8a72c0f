// Reading workspace memories: one by id or by category and key, a text search newest first, and
// pages of one lifecycle state with cursors on memory_seq. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness/knowledge/memory_record.hpp"
#include "util/result.hpp"

namespace harness::memory {

using Roots = std::vector<std::string>;

inline constexpr std::uint64_t kDefaultSearchLimit = 20;
inline constexpr std::uint64_t kMaxSearchLimit = 50;
inline constexpr std::uint64_t kDefaultListLimit = 20;
inline constexpr std::uint64_t kMaxListLimit = 100;

// None when nothing matches (no error).
Result<std::optional<MemoryRecord>> recall_memory(sqlite3* db, const std::string& workspace,
                                                  const std::optional<std::string>& memory_id,
                                                  std::optional<MemoryCategory> category,
                                                  const std::optional<std::string>& key, const Roots& roots);

Result<std::vector<MemoryRecord>> search_memories(sqlite3* db, const std::string& workspace,
                                                  const std::optional<std::string>& query,
                                                  std::optional<MemoryCategory> category,
                                                  const std::optional<std::string>& tag, bool include_archived,
                                                  std::optional<std::uint64_t> limit, const Roots& roots);

Result<MemoryListResponse> list_memories(sqlite3* db, const std::string& workspace,
                                         std::optional<MemoryCategory> category,
                                         std::optional<MemoryLifecycleState> lifecycle_state,
                                         std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq,
                                         std::optional<std::int64_t> after_seq, const Roots& roots);

}  // namespace harness::memory
