// Opening the harness store; the operations over the connection live beside it.
#include "harness/store.hpp"

#include "harness/db_open.hpp"

namespace harness {

// Opens the database and gives the workspace, task, checkpoint, event and resume modules one
// shared entry to it. Each facade method passes a callback to with_connection, and the callback
// calls the module function with the raw handle, so calls from several threads take turns.
// Callbacks should use that handle and not call back into the facade, which would ask for the lock
// again. The methods also share the journal flag: a failed append sets it, and several task,
// checkpoint and resume calls pass it on.
Result<std::shared_ptr<HarnessStore>> HarnessStore::open(const std::string& path) {
  // A failed open returns its error here, before a store exists, so a caller never gets one
  // without a connection.
  auto conn = TRY(open_harness_database(path));
  auto guarded = std::make_shared<GuardedConnection>();
  guarded->connection = std::move(conn);
  // Taken after the move, when guarded owns the connection. The statement cache only borrows this
  // pointer, so it must not be used once the connection is closed.
  guarded->statements.db = guarded->connection.get();
  auto store = std::make_shared<HarnessStore>();
  store->path = path;
  store->connection = std::move(guarded);
  // Starts as false at each open and is not loaded from the database, so a journal failure from an
  // earlier run is not remembered here. It is atomic and can be read without a data race.
  store->journal_degraded = std::make_shared<std::atomic<bool>>(false);
  return store;
}

// ---- Facade. C++ mutexes do not poison, so each call simply locks for its whole run.

Result<std::vector<workspace::WorkspaceRecord>> HarnessStore::list_workspaces(const Roots& roots) const {
  // Read by every operation's admission: the connection's prepared statement serves.
  return with_connection([&](sqlite3*) { return workspace::list_workspaces(connection->statements, roots); });
}

// Unlike list_workspaces, this goes through the raw handle and not the connection's statement
// cache.
Result<workspace::WorkspaceRecord> HarnessStore::get_workspace(const std::string& id_or_root, const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return workspace::get_workspace(db, id_or_root, roots); });
}

// One call serves both a new path and a known one, as the module function registers or updates.
// Lookup and write run under the same lock, so two threads of this store cannot interleave between
// them.
Result<workspace::WorkspaceRecord> HarnessStore::register_workspace(const std::string& path,
                                                                    const std::optional<std::string>& name,
                                                                    const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return workspace::register_or_update_workspace(db, path, name, roots); });
}

// The lock is held for the whole inspection, so other calls on this store wait until it is done.
Result<workspace::WorkspaceInspection> HarnessStore::inspect_workspace(const std::string& path_or_id,
                                                                       const Roots& roots, bool refresh) const {
  return with_connection([&](sqlite3* db) { return workspace::inspect_workspace(db, path_or_id, roots, refresh); });
}

Result<std::string> HarnessStore::peek_workspace_scope_read_only(const std::string& workspace_id,
                                                                 const Roots& roots) const {
  return with_connection(
      [&](sqlite3* db) { return workspace::peek_workspace_scope_read_only(db, workspace_id, roots); });
}

// The journal flag is passed as an argument because the task module gets only the database handle
// and cannot see the store.
Result<tasks::TaskRecord> HarnessStore::start_task(const std::string& workspace, const std::string& title,
                                                   const std::string& objective,
                                                   const tasks::TaskProvenance& started_by, const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    // Read inside the callback, not before it: an append that fails while this call waits for the
    // lock is then already counted.
    return tasks::start_task(db, workspace, title, objective, started_by, roots, is_journal_degraded());
  });
}

// Pausing and resuming do not take the journal flag, unlike starting, finishing and abandoning.
Result<tasks::TaskRecord> HarnessStore::pause_task(const std::string& task_id, const std::optional<std::string>& note,
                                                   const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return tasks::pause_task(db, task_id, note, roots); });
}

Result<tasks::TaskRecord> HarnessStore::resume_task(const std::string& task_id, const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return tasks::resume_task(db, task_id, roots); });
}

// Outcome and summary are both optional and go on as given; an absent one stays distinct from an
// empty string.
Result<tasks::TaskRecord> HarnessStore::finish_task(const std::string& task_id,
                                                    const std::optional<std::string>& outcome,
                                                    const std::optional<std::string>& summary,
                                                    const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    return tasks::finish_task(db, task_id, outcome, summary, roots, is_journal_degraded());
  });
}

Result<tasks::TaskRecord> HarnessStore::abandon_task(const std::string& task_id,
                                                     const std::optional<std::string>& reason,
                                                     const Roots& roots) const {
  return with_connection(
      [&](sqlite3* db) { return tasks::abandon_task(db, task_id, reason, roots, is_journal_degraded()); });
}

Result<tasks::TaskRecord> HarnessStore::get_task(const std::string& task_id) const {
  return with_connection([&](sqlite3* db) { return tasks::get_task(db, task_id); });
}

// Two levels of result: an error means that the lookup failed, while a success holding nullopt
// means that no task is active. Callers must test both before using the record.
Result<std::optional<tasks::TaskRecord>> HarnessStore::get_active_task_for_workspace(
    const std::string& workspace_id) const {
  return with_connection([&](sqlite3* db) { return tasks::get_active_task_for_workspace(db, workspace_id); });
}

Result<std::vector<tasks::TaskRecord>> HarnessStore::list_tasks_for_workspace(const std::string& workspace,
                                                                              const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return tasks::list_tasks_for_workspace(db, workspace, roots); });
}

Result<tasks::TaskStateResponse> HarnessStore::get_task_state(const std::string& task_id, const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    // Read once, so journal_health and warnings agree within one answer.
    const bool degraded = is_journal_degraded();
    std::vector<std::string> warnings;
    // The flag alone decides the list built here: one warning when the journal is degraded, none
    // otherwise.
    if (degraded) warnings.emplace_back(tasks::kJournalWriteFailedWarning);
    return tasks::get_task_state(db, task_id, roots, degraded, std::move(warnings));
  });
}

// Goes through the tasks module, while the two checkpoint reads below call the checkpoints module
// directly.
Result<checkpoints::CheckpointRecord> HarnessStore::create_checkpoint(const std::string& workspace,
                                                                      const std::string& task_id,
                                                                      const std::optional<std::string>& note,
                                                                      const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    return tasks::create_checkpoint(db, workspace, task_id, note, roots, is_journal_degraded());
  });
}

// As with the active task, a checkpoint that is not found can be told from a failed read: the
// first is a success holding nullopt.
Result<std::optional<checkpoints::CheckpointRecord>> HarnessStore::get_checkpoint(const std::string& task_id,
                                                                                  const std::string& checkpoint_id,
                                                                                  const Roots& roots) const {
  return with_connection([&](sqlite3* db) { return checkpoints::get_checkpoint(db, task_id, checkpoint_id, roots); });
}

// The limit and both sequence bounds are passed on untouched, absent ones included, so defaults
// and range checks are left to the checkpoints module.
Result<checkpoints::CheckpointListResponse> HarnessStore::list_checkpoints(const std::string& task_id,
                                                                           std::optional<std::uint64_t> limit,
                                                                           std::optional<std::int64_t> before_seq,
                                                                           std::optional<std::int64_t> after_seq,
                                                                           const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    return checkpoints::list_checkpoints(db, task_id, limit, before_seq, after_seq, roots);
  });
}

// The one place in this code that marks the journal as degraded. A later successful append does
// not clear the mark, so once set it keeps showing in task states and the other calls that pass it
// on.
Result<events::EventRecord> HarnessStore::append_event(events::NewEvent event) const {
  return with_connection([&](sqlite3* db) {
    // The event is moved out here, so the callback can run only once per call and the event cannot
    // be used again after a failure.
    auto appended = events::append_event(db, std::move(event));
    // Marked while still inside the callback, so the next call to get the connection already sees
    // it. The error itself still goes back to the caller.
    if (!appended) mark_journal_degraded();
    return appended;
  });
}

// Task, workspace and kind are separate optional filters, passed on as given; this layer does not
// require any of them to be set.
Result<std::vector<events::EventRecord>> HarnessStore::get_events(const std::optional<std::string>& task_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> before_seq,
                                                                  std::optional<std::int64_t> after_seq,
                                                                  std::optional<events::EventKind> kind) const {
  return with_connection([&](sqlite3* db) {
    return events::get_events(db, task_id, workspace_id, limit, before_seq, after_seq, kind);
  });
}

// The whole answer is put together within one callback, so no other call on this store can change
// a task or add an event halfway through.
Result<resume::ResumeWorkspaceResponse> HarnessStore::resume_workspace(const std::string& workspace,
                                                                       const std::optional<std::string>& task_id,
                                                                       const std::optional<std::string>& checkpoint_id,
                                                                       std::optional<std::uint64_t> delta_limit,
                                                                       const Roots& roots) const {
  return with_connection([&](sqlite3* db) {
    return resume::resume_workspace(db, workspace, task_id, checkpoint_id, delta_limit, roots, is_journal_degraded());
  });
}

}  // namespace harness
