// The change history's folder, prepare, commit, index and the undo of a failed commit.
#include "files/history_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files/atomic_write.hpp"
#include "files/file_policy.hpp"
#include "platform/dirs.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace mutation {
namespace {

constexpr const char* kFailed = "ROLLBACK_SNAPSHOT_FAILED: ";

std::string err_text(int err) { return file_policy::describe_errno(err); }

// Creates the folder and any missing parents, private (0700); an existing history folder is made
// private too. Failures are left for the later operations to report.
void make_private_folder(const std::string& folder) {
  // Builds the path one component at a time: for ".config/vorlanthe/history" the calls make
  // ".config", then ".config/vorlanthe", then the whole. EEXIST only means that level is already
  // there, so the walk goes on; another error ends it, since nothing could be made below that
  // level.
  auto parts = util::paths::components(folder);
  std::string path = parts.rooted ? "/" : "";
  for (const auto& part : parts.parts) {
    path = path.empty() ? part : util::paths::join(path, part);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  struct stat st {};
  // lstat, so a link standing at the folder's name is not followed and its target's mode is left
  // alone. The mask keeps the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0
  // and is not touched.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(folder.c_str(), 0700);
}

std::uint64_t stamp(const util::Clock& clock) { return static_cast<std::uint64_t>(util::unix_millis(clock)); }

ChangeRecord record_of(const PreparedSnapshot& p, std::uint64_t created_at) {
  ChangeRecord r;
  r.change_id = p.change_id;
  r.tool = p.tool;
  r.path = util::lossy_utf8(p.target_path);
  r.before_sha256 = p.before_sha256;
  r.after_sha256 = p.after_sha256;
  // Stays unset for a created file, because prepare_snapshot sets backup_path only when it was
  // given old bytes. Only the file name is kept; backup_of builds the full path again from the
  // current folder.
  if (p.backup_path) r.backup_file = util::paths::file_name(*p.backup_path).value_or(std::string());
  r.added_lines = p.added_lines;
  r.removed_lines = p.removed_lines;
  r.created_at = created_at;
  return r;
}

void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

namespace history_io {

std::optional<WriteFailure> write_private_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return WriteFailure{WriteStep::create, err_text(errno)};
  std::size_t done = 0;
  // A write may take fewer bytes than offered: of 10000 bytes a first write of 4096 moves done to
  // 4096, and the next call offers the remaining 5904. An interrupted call moves nothing and is
  // simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may set errno itself and hide the real cause.
      int err = errno;
      ::close(fd);
      return WriteFailure{WriteStep::write, err_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  // Callers go on to change the target or rename this file once this returns, so the contents must
  // be on disk first; a failed flush therefore counts as a failed write.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return WriteFailure{WriteStep::sync, err_text(err)};
  }
  ::close(fd);
  return std::nullopt;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_whole(const std::string& path, Links links) {
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK lets the open of a pipe without a writer return at once instead of waiting, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. Both then fail the regular-file
  // test below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow);
  if (fd < 0) return fail(err_text(errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the file tested is the one read even if the name is
  // replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail(err_text(err));
  }
  auto out = read_all(fd);
  ::close(fd);
  return out;
}

TargetRead read_target(const std::string& path, std::uint64_t max_bytes) {
  using K = TargetRead::Kind;
  auto parent = open_checked_parent(path);
  if (!parent) {
    // Told apart by the exact error text of open_checked_parent: a missing folder means the file
    // is missing too. If that text changes, this comparison must change with it, or such a target
    // is reported as unreadable.
    if (parent.error() == "Parent directory does not exist") return {K::missing, {}, {}};
    return {K::unreadable, {}, parent.error()};
  }
  struct stat st {};
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {K::missing, {}, {}};
    return {K::unreadable, {}, err_text(errno)};
  }
  if (!S_ISREG(st.st_mode)) return {K::unreadable, {}, err_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  // Tested before the open, so an oversized file is not read at all. A file of exactly max_bytes
  // is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return {K::too_large, {}, {}};
  int fd = ::openat(parent->fd, parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {errno == ENOENT ? K::missing : K::unreadable, {}, err_text(errno)};
  // The name may lead to another file since fstatat looked at it, so the kind is tested again on
  // what was really opened, and its size is the one passed to the read.
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return {K::unreadable, {}, err_text(EINVAL)};
  }
  auto bytes = file_policy::read_up_to(fd, max_bytes, static_cast<std::uint64_t>(fst.st_size));
  ::close(fd);
  if (!bytes) return {K::unreadable, {}, bytes.error()};
  // The file may have grown after its size was taken, so the limit is applied again to the bytes
  // actually read.
  if (bytes->size() > max_bytes) return {K::too_large, {}, {}};
  return {K::bytes, std::move(*bytes), {}};
}

std::optional<ChangeRecord> read_record(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  auto value = util::parse_lenient(*text);
  if (!value) return std::nullopt;
  return record_from_json(*value);
}

// A file's own fsync does not cover its name in the folder; flushing the folder makes new names
// and renames last through a power loss. This is best effort: a failure is not reported.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// For valid UTF-8 the replacement changes nothing, so the result equals the hash of the raw bytes
// that prepare_snapshot records.
std::string text_hash(std::string_view bytes) { return util::sha256_hex(util::lossy_utf8(bytes)); }

}  // namespace history_io

std::string RollbackStore::default_folder() {
  auto config = platform::app_config_dir();
  return util::paths::join(config ? *config : std::string(".config/vorlanthe"), "history");
}

std::shared_ptr<RollbackStore> RollbackStore::create() { return create_at(default_folder()); }

std::shared_ptr<RollbackStore> RollbackStore::create_at(std::string folder, StoreOptions options) {
  auto store = std::make_shared<RollbackStore>();
  // Folder and options come first because the steps below depend on them. Recovery runs before the
  // pointer is handed out, so no caller can prepare a change through this store while older ones
  // are being settled.
  store->folder = std::move(folder);
  store->options = std::move(options);
  make_private_folder(store->folder);
  store->reconcile_and_recover_history();
  return store;
}

// These path builders put the id into the name unchecked, so an id read from disk has to pass
// is_store_change_id first, as it does in has_store_form and backup_of.
std::string RollbackStore::backup_path(std::string_view id) const { return util::paths::join(folder, std::string(id) + ".bak"); }
std::string RollbackStore::pending_path(std::string_view id) const {
  return util::paths::join(folder, std::string(id) + ".pending.json");
}
std::string RollbackStore::journal_path(std::string_view id) const { return util::paths::join(folder, std::string(id) + ".json"); }
std::string RollbackStore::conflict_path(std::string_view id) const {
  return util::paths::join(folder, std::string(id) + ".conflict.json");
}
std::string RollbackStore::undo_path(std::string_view id) const {
  return util::paths::join(folder, std::string(id) + ".undo.json");
}
std::string RollbackStore::index_path() const { return util::paths::join(folder, "index.json"); }

bool RollbackStore::has_store_form(const ChangeRecord& r) const {
  if (!is_store_change_id(r.change_id) || !is_change_tool(r.tool)) return false;
  // A record without a backup name is accepted, as for a created file; one with a name is accepted
  // only if backup_of recognises it.
  return !r.backup_file || backup_of(r).has_value();
}

std::optional<std::string> RollbackStore::backup_of(const ChangeRecord& r) const {
  if (!r.backup_file || !is_store_change_id(r.change_id)) return std::nullopt;
  // Older records hold the whole path; only its file name counts, resolved here.
  const std::string own = r.change_id + ".bak";
  // For an id X, both "X.bak" and "/old/place/X.bak" are accepted and give X.bak in the current
  // folder, while "/old/place/Y.bak" gives none. The recorded directory is never used.
  if (*r.backup_file != own && util::paths::file_name(*r.backup_file) != own) return std::nullopt;
  return backup_path(r.change_id);
}

void RollbackStore::delete_record_files(const std::vector<ChangeRecord>& records) const {
  for (const auto& r : records) {
    if (auto backup = backup_of(r)) remove_quietly(*backup);
    remove_quietly(journal_path(r.change_id));
  }
}

// Makes a change recoverable before it happens: backup first, then the pending record that names
// it, then the folder flush. The target is not touched here, and the caller may write it only
// after this succeeds. The new id is drawn first because the file names of the backup and the
// pending record derive from it.
Result<PreparedSnapshot> RollbackStore::prepare_snapshot(std::string_view tool, std::string_view target_path,
                                                         const std::optional<std::string>& old_bytes,
                                                         std::string_view new_bytes,
                                                         std::optional<std::uint64_t> added_lines,
                                                         std::optional<std::uint64_t> removed_lines) {
  PreparedSnapshot p;
  p.change_id = util::ids::prefixed("chg_");
  p.tool = std::string(tool);
  p.target_path = std::string(target_path);
  p.added_lines = added_lines;
  p.removed_lines = removed_lines;
  p.pending_path = pending_path(p.change_id);
  p.temp_name = temp_file_name(target_path);
  // Present but empty is not the same as absent: an existing file of zero bytes gets an empty
  // backup and can be restored, while no value means there was no file before.
  if (old_bytes) {
    p.before_sha256 = util::sha256_hex(*old_bytes);
    p.backup_path = backup_path(p.change_id);
    if (auto failed = history_io::write_private_file(*p.backup_path, *old_bytes)) {
      const char* what = failed->step == history_io::WriteStep::create  ? "Cannot create snapshot file: "
                         : failed->step == history_io::WriteStep::write ? "Cannot write snapshot file: "
                                                                        : "Cannot sync snapshot file: ";
      return fail(kFailed + std::string(what) + failed->text);
    }
    probe(kStepBackup);
  }
  p.after_sha256 = util::sha256_hex(new_bytes);
  // The pending record carries the time of preparation; the index gets the commit's own time.
  util::OrderedJson pending = to_json(record_of(p, stamp(options.clock)));
  pending[std::string(kPendingTempKey)] = p.temp_name;
  const std::string text = util::pretty(pending);
  if (auto failed = history_io::write_private_file(p.pending_path, text)) {
    const char* what = failed->step == history_io::WriteStep::create  ? "Cannot create pending record file: "
                       : failed->step == history_io::WriteStep::write ? "Cannot write pending record file: "
                                                                      : "Cannot sync pending record file: ";
    return fail(kFailed + std::string(what) + failed->text);
  }
  // One flush after both writes covers both names, so the backup and the pending record can be
  // found after a crash before the target is changed.
  history_io::sync_dir(folder);
  probe(kStepPending);
  return p;
}

void PreparedSnapshot::cleanup() const {
  if (backup_path) remove_quietly(*backup_path);
  // When commit_snapshot calls this after a failed index save, the pending record has already been
  // renamed away; the unlink then finds nothing, which is harmless.
  remove_quietly(pending_path);
}

Result<void> PreparedSnapshot::restore_pre_state(const std::shared_ptr<MutationCommitBoundary>& boundary) const {
  if (tool == "create_file") {
    auto parent = TRY(open_checked_parent(target_path));
    // ENOENT counts as success: the file is already gone, which is the state wanted.
    if (::unlinkat(parent.fd, parent.name.c_str(), 0) != 0 && errno != ENOENT)
      return fail("Failed to delete created file: " + err_text(errno));
    return ok();
  }
  if (!backup_path) return ok();
  auto bytes = history_io::read_whole(*backup_path);
  if (!bytes) return fail("Cannot read backup file: " + bytes.error());
  // Under the name the pending record gives, so a kill in between leaves nothing the start misses.
  return atomic_write_file(target_path, *bytes, boundary, WriteOptions{.temp_name = temp_name, .probe = {}});
}

// Expects the target to be written already. The pending record becomes the journal entry, then the
// index gains the record; if either step fails, the target is put back and an error is returned.
Result<ChangeRecord> RollbackStore::commit_snapshot(const PreparedSnapshot& prepared,
                                                    const std::shared_ptr<MutationCommitBoundary>& boundary) {
  const ChangeRecord final_record = record_of(prepared, stamp(options.clock));
  const std::string journal = journal_path(prepared.change_id);

  // The rename keeps the contents, so the journal entry carries the preparation time while the
  // index entry carries the commit time taken above.
  if (::rename(prepared.pending_path.c_str(), journal.c_str()) != 0) {
    const std::string why = err_text(errno);
    // The pending record and the backup stay when the undo fails too: the next start settles them.
    if (auto undone = prepared.restore_pre_state(boundary); !undone)
      return fail(kFailed + std::string("Cannot commit journal entry: ") + why +
                  ". The change could not be reverted: " + undone.error());
    // Only after the restore has succeeded, because the restore reads the backup that this
    // deletes.
    prepared.cleanup();
    return fail(kFailed + std::string("Cannot commit journal entry: ") + why + ". Mutation reverted.");
  }
  probe(kStepJournal);

  // Held from the read to the save. Otherwise two commits could start from the same list, and the
  // later save would drop the other's record.
  std::unique_lock lock(index_lock);
  std::vector<ChangeRecord> records = list_history();
  records.insert(records.begin(), final_record);
  std::vector<ChangeRecord> evicted;
  // With 50 records listed the insert makes 51: the one at position 50, the oldest, moves to
  // evicted and the list is cut back to 50.
  if (records.size() > kHistoryLimit) {
    evicted.assign(records.begin() + kHistoryLimit, records.end());
    records.resize(kHistoryLimit);
  }
  if (auto saved = save_index(records); !saved) {
    // The undo works on the target and this change's own files, not on the index, so other commits
    // need not wait for it.
    lock.unlock();
    if (auto undone = prepared.restore_pre_state(boundary); !undone) {
      // Back to pending, so the next start decides by the file's hash instead of listing a change
      // this answer calls failed without checking.
      (void)::rename(journal.c_str(), prepared.pending_path.c_str());
      return fail(kFailed + std::string("Cannot commit history index: ") + saved.error() +
                  ". The change could not be reverted: " + undone.error());
    }
    remove_quietly(journal);
    prepared.cleanup();
    return fail(kFailed + std::string("Cannot commit history index: ") + saved.error() + ". Mutation reverted.");
  }
  delete_record_files(evicted);
  return final_record;
}

// Takes no lock: save_index replaces the file by rename, so a reader gets either the old index or
// the new one, whole. Locking index_lock here would deadlock, since commit_snapshot calls this
// while holding it.
std::vector<ChangeRecord> RollbackStore::list_history() const {
  auto text = history_io::read_whole(index_path());
  if (!text) return {};
  auto value = util::parse_lenient(*text);
  if (!value || !value->is_array()) return {};
  std::vector<ChangeRecord> out;
  for (const auto& item : *value) {
    auto record = record_from_json(item);
    if (!record) return {};  // one unreadable record makes the index unreadable
    // A well-read record of the wrong form costs only itself. Of three items, a second one with a
    // foreign backup name leaves two, while a second one that is no record at all leaves none.
    if (has_store_form(*record)) out.push_back(std::move(*record));
  }
  return out;
}

Result<void> RollbackStore::save_index(const std::vector<ChangeRecord>& records) const {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& r : records) list.push_back(to_json(r));
  const std::string text = util::pretty(list);
  // In the same folder as the index, so the rename stays within one file system and can replace it
  // in a single step; the random part keeps two saves from sharing a temporary.
  const std::string tmp = util::paths::join(folder, ".index." + util::ids::uuid_v4_simple() + ".tmp");
  if (auto failed = history_io::write_private_file(tmp, text)) {
    // After a failed create this call has made no file, so there is nothing to remove.
    if (failed->step != history_io::WriteStep::create) remove_quietly(tmp);
    const char* what = failed->step == history_io::WriteStep::create  ? "Failed to create temp index file: "
                       : failed->step == history_io::WriteStep::write ? "Failed to write temp index file: "
                                                                      : "Failed to sync temp index file: ";
    return fail(kFailed + std::string(what) + failed->text);
  }
  probe(kStepIndexTemp);
  // Until this succeeds the old index is untouched, so a failure at any earlier step leaves the
  // previous history readable.
  if (::rename(tmp.c_str(), index_path().c_str()) != 0) {
    const std::string why = err_text(errno);
    remove_quietly(tmp);
    return fail(kFailed + std::string("Failed to atomic rename index file: ") + why);
  }
  history_io::sync_dir(folder);
  return ok();
}

}  // namespace mutation
