// Undoing one recorded change from the window: the record's target must still lie inside the
// Allowed Roots, pass the name and link rule and still hold what the change left; the file is
// read, removed or rewritten only through a descriptor of its checked parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/atomic_write.hpp"
#include "files/file_policy.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "files/path_lock.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace mutation {
namespace {

constexpr const char* kOutside =
    "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside currently configured Allowed Roots. Rollback denied.";

// Whether anything is at the path, looked at from its checked parent without following a link.
bool exists(const std::string& path) {
  auto parent = open_checked_parent(path);
  struct stat st {};
  return parent && ::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Where the recorded path leads now: the canonical file, or the canonical parent and the name.
std::optional<std::string> resolve(const std::string& recorded) {
  if (auto canonical = util::paths::canonicalize(recorded)) return canonical;
  auto parent = util::paths::parent(recorded);
  auto name = util::paths::file_name(recorded);
  if (!parent || !name) return std::nullopt;
  auto canonical_parent = util::paths::canonicalize(*parent);
  if (!canonical_parent) return std::nullopt;
  return util::paths::join(*canonical_parent, *name);
}

// The current bytes of the target, read only when it could still be what the change wrote.
Result<std::optional<std::string>> current_bytes(const std::string& path) {
  using K = history_io::TargetRead::Kind;
  auto now = history_io::read_target(path, file_policy::kMaxMutationBytes);
  switch (now.kind) {
    case K::bytes: return std::optional<std::string>(std::move(now.bytes));
    case K::too_large: return std::optional<std::string>();  // cannot be what the change wrote
    case K::missing:
    case K::unreadable: break;
  }
  return fail(now.kind == K::missing ? file_policy::describe_errno(ENOENT) : now.error);
}

}  // namespace

Result<std::string> RollbackStore::rollback(std::string_view change_id, const std::vector<std::string>& roots) const {
  std::optional<ChangeRecord> found;
  for (auto& r : list_history())
    if (r.change_id == change_id) {
      found = std::move(r);
      break;
    }
  if (!found) return fail("CHANGE_NOT_FOUND: Change record not found");
  const ChangeRecord& record = *found;

  const auto canon_roots = file_policy::canonical_roots(roots);
  // No file change can come between the checks below and the restore.
  auto lock = lock_path(lock_key(record.path));
  auto resolved = resolve(record.path);
  if (!resolved || !file_policy::matching_root(*resolved, canon_roots)) return fail(kOutside);
  if (auto safe = file_policy::check_mutation_target_safety(record.path); !safe)
    return fail("SECURITY_BLOCKED: Target file fails safety policy: " + safe.error());

  if (record.tool == "create_file") {
    if (!exists(*resolved)) return record.path;  // already undone
    auto parent = open_checked_parent(*resolved);
    if (!parent) return fail("Cannot read created file: " + parent.error());
    auto bytes = current_bytes(*resolved);
    if (!bytes) return fail("Cannot read created file: " + bytes.error());
    if (!*bytes || history_io::text_hash(**bytes) != record.after_sha256)
      return fail("ROLLBACK_CONFLICT: File was modified since creation. Rollback aborted.");
    if (::unlinkat(parent->fd, parent->name.c_str(), 0) != 0)
      return fail("Failed to delete created file: " + file_policy::describe_errno(errno));
    return record.path;
  }

  auto backup_file = backup_of(record);
  if (!backup_file) return fail("No backup snapshot exists for this change");
  auto backup = history_io::read_whole(*backup_file);
  if (!backup) return fail("Cannot read backup file: " + backup.error());
  if (!util::is_valid_utf8(*backup)) return fail("Backup file is not valid UTF-8");
  if (exists(*resolved)) {
    auto current = current_bytes(*resolved);
    if (!current) return fail("Cannot read current target file: " + current.error());
    if (!*current || history_io::text_hash(**current) != record.after_sha256)
      return fail(
          "ROLLBACK_CONFLICT: File was modified locally since this change was made. Undo aborted to protect local "
          "edits.");
  }
  // The temporary is named on disk before it exists, so a kill at any step of the write leaves
  // nothing the next start does not remove. A file deleted since is recreated from the backup.
  const std::string temp = temp_file_name(*resolved);
  const std::string undo_record = undo_path(record.change_id);
  util::OrderedJson named = util::OrderedJson::object();
  named["path"] = *resolved;
  named[std::string(kPendingTempKey)] = temp;
  if (auto failed = history_io::write_private_file(undo_record, util::pretty(named))) {
    (void)::unlink(undo_record.c_str());
    return fail("ROLLBACK_SNAPSHOT_FAILED: Cannot record the undo's temporary file: " + failed->text);
  }
  history_io::sync_dir(folder);
  probe(kStepUndoNamed);
  auto written = atomic_write_file(*resolved, *backup, {}, WriteOptions{.temp_name = temp, .probe = options.probe});
  (void)::unlink(undo_record.c_str());  // the write leaves no temporary, renamed or not
  if (!written) return fail(written.error());
  return record.path;
}

}  // namespace mutation
