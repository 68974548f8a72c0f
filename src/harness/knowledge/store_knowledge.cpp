// The harness store's memory and context-pack calls: each locks the connection for its whole run.
#include "harness/store.hpp"

namespace harness {

// Forwards each call to the free function that does the work, handing it the connection that
// with_connection supplies. The lambdas capture the arguments by reference, so they must finish
// before the method returns, which holds because their result is what the method returns. No
// arguments are checked or changed here, and errors pass through as they come. The methods are
// const because they change the database and not the store object's own members.
Result<memory::MemoryRecord> HarnessStore::remember_memory(const memory::RememberRequest& request,
                                                           const Roots& roots) const {
  // No clock is passed, so the default clock of the free function applies; promote and forget do
  // the same. Code that needs a fixed time has to call the free functions directly.
  return with_connection([&](sqlite3* db) { return memory::remember_memory(db, request, roots); });
}

Result<memory::MemoryRecord> HarnessStore::promote_memory(const std::string& workspace, const std::string& memory_id,
                                                          const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return memory::promote_memory(db, workspace, memory_id, roots); });
}

Result<memory::MemoryRecord> HarnessStore::forget_memory(const std::string& workspace, const std::string& memory_id,
                                                         const std::optional<std::string>& reason,
                                                         const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return memory::forget_memory(db, workspace, memory_id, reason, roots); });
}

Result<std::optional<memory::MemoryRecord>> HarnessStore::recall_memory(const std::string& workspace,
                                                                        const std::optional<std::string>& memory_id,
                                                                        std::optional<memory::MemoryCategory> category,
                                                                        const std::optional<std::string>& key,
                                                                        const Roots& roots) const {
  // The result has two layers: an error means the lookup failed, while a success may still hold no
  // record. Callers must test both before using the memory.
  return with_connection(
      [&](sqlite3* db) { return memory::recall_memory(db, workspace, memory_id, category, key, roots); });
}

Result<std::vector<memory::MemoryRecord>> HarnessStore::search_memories(
    const std::string& workspace, const std::optional<std::string>& query,
    std::optional<memory::MemoryCategory> category, const std::optional<std::string>& tag, bool include_archived,
    std::optional<std::uint64_t> limit, const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    return memory::search_memories(db, workspace, query, category, tag, include_archived, limit, roots);
  });
}

Result<memory::MemoryListResponse> HarnessStore::list_memories(
    const std::string& workspace, std::optional<memory::MemoryCategory> category,
    std::optional<memory::MemoryLifecycleState> lifecycle_state, std::optional<std::uint64_t> limit,
    std::optional<std::int64_t> before_seq, std::optional<std::int64_t> after_seq, const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    return memory::list_memories(db, workspace, category, lifecycle_state, limit, before_seq, after_seq, roots);
  });
}

Result<context_builder::BuildContextResponse> HarnessStore::build_context(
    const context_builder::BuildContextRequest& request, const Roots& roots) const {
  // The flag is read before with_connection is entered, so the lambda does not call back into the
  // store while it holds the connection. It is a snapshot: a change during the build does not
  // reach this response.
  const bool degraded = is_journal_degraded();
  return with_connection([&](sqlite3* db) { return context_builder::build_context(db, request, roots, degraded); });
}

}  // namespace harness
