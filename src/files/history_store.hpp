// The change history: for every file the bridge creates, overwrites or patches, a backup of the
// old bytes, a change record and one index of the newest 50 records, in one private folder
// ($XDG_CONFIG_HOME/vorlanthe/history, 0700, files 0600), so the user can undo the change.
//
// How a file-change action uses it, after its second target check (mutation_target.hpp):
//   auto prepared = store.prepare_snapshot(tool, target.path, target.current_text, new_text, added, removed);
//   if (!prepared) -> stop: nothing was changed
//   auto written = atomic_write_file(target.path, new_text, context.commit_boundary);   // or atomic_create_file
//   if (!written) { prepared->cleanup(); -> report written.error() }
//   auto record = store.commit_snapshot(*prepared, context.commit_boundary);
//   if (!record) -> report record.error(): the change was undone ("Mutation reverted.") or, when
//                   the undo failed too, its files stay for the next start to settle
//   else -> report record->change_id
// A crash anywhere in between is settled at the next start (history_recovery.cpp) by comparing
// the file's hash with the record's: the change is committed, discarded or set aside as a conflict.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/atomic_write.hpp"
#include "files/change_record.hpp"
#include "files/commit_boundary.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace mutation {

inline constexpr std::size_t kHistoryLimit = 50;
// The pending record's field naming the write's temporary (records read back ignore it).
inline constexpr std::string_view kPendingTempKey = "temp_file";

// The durable steps of a change, named for the step probe.
inline constexpr std::string_view kStepBackup = "backup";          // backup written and flushed
inline constexpr std::string_view kStepPending = "pending";        // pending record written and flushed
inline constexpr std::string_view kStepJournal = "journal";        // pending record renamed to the journal entry
inline constexpr std::string_view kStepIndexTemp = "index-temp";   // new index flushed, not yet renamed
inline constexpr std::string_view kStepUndoNamed = "undo-named";   // an undo's record of its temporary flushed
// An undo then goes through the atomic write's steps and removes its record.
// After each step above the store's probe (atomic_write.hpp's StepProbe) is called.

struct StoreOptions {
  util::Clock clock = util::default_clock();
  StepProbe probe;
};

// What prepare hands to commit. It holds no time: commit stamps the record with its own.
struct PreparedSnapshot {
  std::optional<std::uint64_t> added_lines;
  std::optional<std::uint64_t> removed_lines;
  std::string change_id;
  std::string tool;
  std::string target_path;
  std::string after_sha256;
  std::string pending_path;
  // The file name of the write's temporary beside the target; the pending record names it, so a
  // start after a crash can remove it.
  std::string temp_name;
  std::optional<std::string> before_sha256;
  std::optional<std::string> backup_path;

  // Discards a prepared change whose write did not happen (backup and pending record).
  void cleanup() const;
  // Undoes an applied change: a created file is removed, an overwritten one gets its backup back.
  Result<void> restore_pre_state(const std::shared_ptr<MutationCommitBoundary>& boundary = {}) const;
};

struct RollbackStore {
  std::string folder;
  StoreOptions options;
  std::mutex index_lock;  // serialises every read-change-write of index.json

  // The store on the user's history folder; creates it and settles what an earlier run left
  // pending. Never fails: a folder that cannot be made shows in each later operation's error.
  static std::shared_ptr<RollbackStore> create();
  static std::shared_ptr<RollbackStore> create_at(std::string folder, StoreOptions options = {});
  // "{config}/vorlanthe/history", or ".config/vorlanthe/history" without a config folder.
  static std::string default_folder();

  Result<PreparedSnapshot> prepare_snapshot(std::string_view tool, std::string_view target_path,
                                            const std::optional<std::string>& old_bytes, std::string_view new_bytes,
                                            std::optional<std::uint64_t> added_lines,
                                            std::optional<std::uint64_t> removed_lines);
  Result<ChangeRecord> commit_snapshot(const PreparedSnapshot& prepared,
                                       const std::shared_ptr<MutationCommitBoundary>& boundary = {});
  // index.json, newest first; missing or unreadable: empty. Records not in the store's own form
  // (a forged id or backup path) are left out, so nothing ever acts on them.
  std::vector<ChangeRecord> list_history() const;
  Result<void> save_index(const std::vector<ChangeRecord>& records) const;
  // The start-up settlement (history_recovery.cpp).
  void reconcile_and_recover_history();
  // Its last step: removes index temporaries and backups that no record names.
  void sweep_leftovers(const std::vector<ChangeRecord>& listed) const;
  // Undoes one recorded change if the file is still as the change left it (history_rollback.cpp);
  // answers the recorded path. The history itself stays as it is.
  Result<std::string> rollback(std::string_view change_id, const std::vector<std::string>& roots) const;

  std::string backup_path(std::string_view id) const;
  std::string pending_path(std::string_view id) const;
  std::string journal_path(std::string_view id) const;
  std::string conflict_path(std::string_view id) const;
  // The record an undo of the change writes before its temporary: the target and the temporary's
  // name, so a start after a kill removes it ("{id}.undo.json"; gone once the undo ends).
  std::string undo_path(std::string_view id) const;
  std::string index_path() const;
  // The backup a record names, in the folder as it is now (records name it by file name, so a
  // moved or copied folder keeps its backups); none for a created file or a name of another form.
  std::optional<std::string> backup_of(const ChangeRecord& record) const;
  // A record read from disk is acted on only when it has the form this store writes.
  bool has_store_form(const ChangeRecord& record) const;
  // Deletes the backup and journal entry of records cut from the index (only once the index
  // without them is saved); failures are ignored.
  void delete_record_files(const std::vector<ChangeRecord>& records) const;

  void probe(std::string_view step) const {
    if (options.probe) options.probe(step);
  }
};

// Helpers shared by the store's files.
namespace history_io {
// Creates or truncates a private file (0600), writes it whole and flushes it; errors say which
// step failed: "create: ...", "write: ...", "sync: ...".
enum class WriteStep { create, write, sync };
struct WriteFailure {
  WriteStep step;
  std::string text;
};
std::optional<WriteFailure> write_private_file(const std::string& path, std::string_view bytes);
// Everything left to read from an open descriptor (not closed), or the platform's error text.
Result<std::string> read_all(int fd);
// The whole of a regular file, or the platform's error text. Files of the history folder are read
// without following a link; a user's file (a target) is read through links. Anything but a
// regular file is refused, so a device or pipe named by a record can never stall the start.
enum class Links { refuse, follow };
Result<std::string> read_whole(const std::string& path, Links links = Links::refuse);
// A user's file as the history sees it, read through its checked parent (no link anywhere on the
// path, the file itself not a link) and only when it is no larger than `max_bytes`: a file larger
// than any text the history records cannot hold that text, so it is never read whole.
struct TargetRead {
  enum class Kind { bytes, missing, too_large, unreadable } kind = Kind::unreadable;
  std::string bytes;  // for `bytes`
  std::string error;  // for `unreadable`: the platform's text
};
TargetRead read_target(const std::string& path, std::uint64_t max_bytes);
// Reads a change record file; none when unreadable or not a record.
std::optional<ChangeRecord> read_record(const std::string& path);
void sync_dir(const std::string& dir);
// SHA-256 of the bytes taken as text (invalid UTF-8 replaced), the hash recovery and rollback compare.
std::string text_hash(std::string_view bytes);
}  // namespace history_io

}  // namespace mutation
