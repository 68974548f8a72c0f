// The one handle to harness.db: its path, its single connection behind a shared mutex and the
// process-wide journal-degraded flag. Harness operations lock the connection for their whole call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/checkpoints.hpp"
#include "harness/events.hpp"
#include "harness/knowledge/context_pack.hpp"
#include "harness/knowledge/memory_read.hpp"
#include "harness/knowledge/memory_write.hpp"
#include "harness/resume.hpp"
#include "harness/task_records.hpp"
#include "harness/tasks.hpp"
#include "harness/workspace.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness {

// Unreachable with C++ mutexes (nothing thrown leaves a locked region); kept for callers that name it.
inline constexpr std::string_view kDbLockPoisoned = "DB_LOCK_ERROR: Database mutex poisoned";

// The harness connection and the mutex that serialises every use of it. Shared with the workspace
// trust store, which works on the same connection under the same mutex. Writes take their turn
// with the operation journal's connection on their own: a transaction from sqlite::begin (use
// "IMMEDIATE" when it reads before it writes) or a single writing statement outside one holds the
// file's write lock (util/sqlite_write_lock.hpp) while it runs.
struct GuardedConnection {
  std::mutex mutex;
  sqlite::Connection connection;
  // The statements read on every operation's road, prepared once; after the connection, so
  // finalized before it closes. Used under `mutex`.
  sqlite::StatementCache statements;
};
using SharedConnection = std::shared_ptr<GuardedConnection>;

struct HarnessStore {
  std::string path;
  SharedConnection connection;
  // Set when a stand-alone journal append fails; never cleared while the process runs.
  std::shared_ptr<std::atomic<bool>> journal_degraded;

  // Parent folders, open, probe, busy timeout, migrations; each failure with its coded text.
  static Result<std::shared_ptr<HarnessStore>> open(const std::string& path);

  // Runs `body(sqlite3*)` holding the connection's mutex for the whole call.
  template <class Body>
  auto with_connection(Body&& body) const {
    std::lock_guard<std::mutex> lock(connection->mutex);
    return std::forward<Body>(body)(connection->connection.get());
  }

  bool is_journal_degraded() const { return journal_degraded->load(std::memory_order_relaxed); }
  void mark_journal_degraded() const { journal_degraded->store(true, std::memory_order_relaxed); }

  // ---- Facade: one locked call of the module function each; results passed on unchanged.
  // `roots` are the effective Allowed Roots of the calling operation.
  using Roots = std::vector<std::string>;

  Result<std::vector<workspace::WorkspaceRecord>> list_workspaces(const Roots& roots) const;
  Result<workspace::WorkspaceRecord> get_workspace(const std::string& id_or_root, const Roots& roots) const;
  Result<workspace::WorkspaceRecord> register_workspace(const std::string& path, const std::optional<std::string>& name,
                                                        const Roots& roots) const;
  Result<workspace::WorkspaceInspection> inspect_workspace(const std::string& path_or_id, const Roots& roots,
                                                           bool refresh) const;
  Result<std::string> peek_workspace_scope_read_only(const std::string& workspace_id, const Roots& roots) const;

  Result<tasks::TaskRecord> start_task(const std::string& workspace, const std::string& title,
                                       const std::string& objective, const tasks::TaskProvenance& started_by,
                                       const Roots& roots) const;
  Result<tasks::TaskRecord> pause_task(const std::string& task_id, const std::optional<std::string>& note,
                                       const Roots& roots) const;
  Result<tasks::TaskRecord> resume_task(const std::string& task_id, const Roots& roots) const;
  Result<tasks::TaskRecord> finish_task(const std::string& task_id, const std::optional<std::string>& outcome,
                                        const std::optional<std::string>& summary, const Roots& roots) const;
  Result<tasks::TaskRecord> abandon_task(const std::string& task_id, const std::optional<std::string>& reason,
                                         const Roots& roots) const;
  Result<tasks::TaskRecord> get_task(const std::string& task_id) const;
  Result<std::optional<tasks::TaskRecord>> get_active_task_for_workspace(const std::string& workspace_id) const;
  Result<std::vector<tasks::TaskRecord>> list_tasks_for_workspace(const std::string& workspace,
                                                                  const Roots& roots) const;
  // Warns JOURNAL_WRITE_FAILED while the journal-degraded flag is set.
  Result<tasks::TaskStateResponse> get_task_state(const std::string& task_id, const Roots& roots) const;

  Result<checkpoints::CheckpointRecord> create_checkpoint(const std::string& workspace, const std::string& task_id,
                                                          const std::optional<std::string>& note,
                                                          const Roots& roots) const;
  // None when the task has no checkpoint with that id.
  Result<std::optional<checkpoints::CheckpointRecord>> get_checkpoint(const std::string& task_id,
                                                                      const std::string& checkpoint_id,
                                                                      const Roots& roots) const;
  Result<checkpoints::CheckpointListResponse> list_checkpoints(const std::string& task_id,
                                                               std::optional<std::uint64_t> limit,
                                                               std::optional<std::int64_t> before_seq,
                                                               std::optional<std::int64_t> after_seq,
                                                               const Roots& roots) const;

  // The stand-alone append of a primitive action's journal entry: a failure sets the
  // journal-degraded flag for the rest of the process.
  Result<events::EventRecord> append_event(events::NewEvent event) const;
  Result<std::vector<events::EventRecord>> get_events(const std::optional<std::string>& task_id,
                                                      const std::optional<std::string>& workspace_id,
                                                      std::optional<std::int64_t> limit,
                                                      std::optional<std::int64_t> before_seq,
                                                      std::optional<std::int64_t> after_seq,
                                                      std::optional<events::EventKind> kind) const;

  Result<resume::ResumeWorkspaceResponse> resume_workspace(const std::string& workspace,
                                                           const std::optional<std::string>& task_id,
                                                           const std::optional<std::string>& checkpoint_id,
                                                           std::optional<std::uint64_t> delta_limit,
                                                           const Roots& roots) const;

  // Workspace memories. The workspace is named by its id or its root, as the caller received it.
  Result<memory::MemoryRecord> remember_memory(const memory::RememberRequest& request, const Roots& roots) const;
  Result<memory::MemoryRecord> promote_memory(const std::string& workspace, const std::string& memory_id,
                                              const Roots& roots) const;
  Result<memory::MemoryRecord> forget_memory(const std::string& workspace, const std::string& memory_id,
                                             const std::optional<std::string>& reason, const Roots& roots) const;
  Result<std::optional<memory::MemoryRecord>> recall_memory(const std::string& workspace,
                                                            const std::optional<std::string>& memory_id,
                                                            std::optional<memory::MemoryCategory> category,
                                                            const std::optional<std::string>& key,
                                                            const Roots& roots) const;
  Result<std::vector<memory::MemoryRecord>> search_memories(const std::string& workspace,
                                                            const std::optional<std::string>& query,
                                                            std::optional<memory::MemoryCategory> category,
                                                            const std::optional<std::string>& tag,
                                                            bool include_archived, std::optional<std::uint64_t> limit,
                                                            const Roots& roots) const;
  Result<memory::MemoryListResponse> list_memories(const std::string& workspace,
                                                   std::optional<memory::MemoryCategory> category,
                                                   std::optional<memory::MemoryLifecycleState> lifecycle_state,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq,
                                                   std::optional<std::int64_t> after_seq, const Roots& roots) const;

  // The context pack, with the journal-degraded flag as it is when the call begins.
  Result<context_builder::BuildContextResponse> build_context(const context_builder::BuildContextRequest& request,
                                                              const Roots& roots) const;
};

}  // namespace harness
