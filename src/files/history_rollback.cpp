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
#include "util/paths.hpp"
#include "util/text.hpp"

namespace mutation {
namespace {

constexpr const char* kOutside =
    "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside currently configured Allowed Roots. Rollback denied.";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Where the recorded path leads now: the canonical file, or the canonical parent and the name.
std::optional<std::string> resolve(const std::string& recorded) {
  if (exists(recorded)) return util::paths::canonicalize(recorded);
  auto parent = util::paths::parent(recorded);
  auto name = util::paths::file_name(recorded);
  if (!parent || !name) return std::nullopt;
  auto canonical_parent = util::paths::canonicalize(*parent);
  if (!canonical_parent) return std::nullopt;
  return util::paths::join(*canonical_parent, *name);
}

// The bytes of `name` in the checked parent, never through a link.
Result<std::string> read_in(const CheckedParent& parent) {
  int fd = ::openat(parent.fd, parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(file_policy::describe_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail(file_policy::describe_errno(err));
  }
  auto out = history_io::read_all(fd);
  ::close(fd);
  return out;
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
  auto resolved = resolve(record.path);
  if (!resolved || !file_policy::matching_root(*resolved, canon_roots)) return fail(kOutside);
  if (auto safe = file_policy::check_mutation_target_safety(record.path); !safe)
    return fail("SECURITY_BLOCKED: Target file fails safety policy: " + safe.error());

  if (record.tool == "create_file") {
    if (!exists(record.path)) return record.path;  // already undone
    auto parent = open_checked_parent(*resolved);
    if (!parent) return fail("Cannot read created file: " + parent.error());
    auto bytes = read_in(*parent);
    if (!bytes) return fail("Cannot read created file: " + bytes.error());
    if (history_io::text_hash(*bytes) != record.after_sha256)
      return fail("ROLLBACK_CONFLICT: File was modified since creation. Rollback aborted.");
    if (::unlinkat(parent->fd, parent->name.c_str(), 0) != 0)
      return fail("Failed to delete created file: " + file_policy::describe_errno(errno));
    return record.path;
  }

  if (!record.backup_file) return fail("No backup snapshot exists for this change");
  auto backup = history_io::read_whole(*record.backup_file);
  if (!backup) return fail("Cannot read backup file: " + backup.error());
  if (!util::is_valid_utf8(*backup)) return fail("Backup file is not valid UTF-8");
  if (exists(record.path)) {
    auto parent = open_checked_parent(*resolved);
    if (!parent) return fail("Cannot read current target file: " + parent.error());
    auto current = read_in(*parent);
    if (!current) return fail("Cannot read current target file: " + current.error());
    if (history_io::text_hash(*current) != record.after_sha256)
      return fail(
          "ROLLBACK_CONFLICT: File was modified locally since this change was made. Undo aborted to protect local "
          "edits.");
  }
  // A file deleted since is recreated from the backup.
  if (auto written = atomic_write_file(*resolved, *backup); !written) return fail(written.error());
  return record.path;
}

}  // namespace mutation
