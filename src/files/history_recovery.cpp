// Start-up settlement of the change history: pending records of changes a crash interrupted are
// committed, discarded or set aside by the target's hash, then the index is rebuilt from the
// journal entries and the old index, newest first, cut to 50.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "util/clock.hpp"
#include "util/paths.hpp"

namespace mutation {
namespace {

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
bool starts_with(std::string_view s, std::string_view start) { return s.substr(0, start.size()) == start; }

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (auto* entry = ::readdir(dir)) out.emplace_back(entry->d_name);
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::int64_t kStaleMillis = 60'000;

struct Entry {
  struct stat st {};
  bool ok = false;
};
// The entry itself (never a link followed) in an open folder.
Entry entry_in(int dir, const std::string& name) {
  Entry e;
  e.ok = ::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
  return e;
}
bool ours(const Entry& e) { return e.ok && S_ISREG(e.st.st_mode) && e.st.st_uid == ::geteuid(); }

// Removes the temporary a killed change left beside its target: only a regular file of this user
// with the temporary's own name form, through the target's checked parent.
void remove_temp_beside(const std::string& target, const std::string& temp_name) {
  if (!is_temp_file_name(temp_name)) return;
  auto dir = util::paths::parent(target);
  auto canonical_dir = dir ? util::paths::canonicalize(*dir) : std::nullopt;
  if (!canonical_dir) return;
  auto parent = open_checked_parent(util::paths::join(*canonical_dir, temp_name));
  if (!parent) return;
  if (ours(entry_in(parent->fd, temp_name))) (void)::unlinkat(parent->fd, temp_name.c_str(), 0);
}

// A text field of a JSON object file; empty when the file or the field is not there.
std::string text_field_of(const std::string& path, std::string_view key) {
  auto text = history_io::read_whole(path);
  if (!text) return {};
  auto value = util::parse_lenient(*text);
  if (!value || !value->is_object()) return {};
  auto it = value->find(std::string(key));
  return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The temporary a pending record names, if it names one.
std::string temp_named_by(const std::string& pending_path) { return text_field_of(pending_path, kPendingTempKey); }

// The id a history file name carries ("chg_<hex>" of "chg_<hex>.json", ".pending.json", ...).
std::optional<std::string> id_of_name(std::string_view name) {
  if (!starts_with(name, "chg_")) return std::nullopt;
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, dot));
}

enum class Verdict { commit, conflict, discard };

Verdict decide(const ChangeRecord& r) {
  using K = history_io::TargetRead::Kind;
  // Where the recorded path leads now (through any link, as the user sees it), read there
  // without following one. No recorded text is larger than a change may be: a larger file has
  // changed since.
  const std::string where = util::paths::canonicalize(r.path).value_or(r.path);
  auto now = history_io::read_target(where, file_policy::kMaxMutationBytes);
  if (r.tool == "create_file") {
    if (now.kind == K::missing) return Verdict::discard;  // the creation never happened
    if (now.kind != K::bytes) return Verdict::conflict;
    return history_io::text_hash(now.bytes) == r.after_sha256 ? Verdict::commit : Verdict::conflict;
  }
  if (now.kind != K::bytes) return Verdict::conflict;
  const std::string current = history_io::text_hash(now.bytes);
  if (current == r.after_sha256) return Verdict::commit;
  if (!r.before_sha256) return Verdict::conflict;
  if (current == *r.before_sha256) return Verdict::discard;  // the write never happened
  return Verdict::conflict;
}

}  // namespace

void RollbackStore::reconcile_and_recover_history() {
  std::lock_guard lock(index_lock);
  constexpr std::string_view kPending = ".pending.json";
  constexpr std::string_view kUndo = ".undo.json";

  // Undos a kill interrupted: the file is the old one or the restored one (one rename), and only
  // the temporary the record names can be left beside it. A record torn while it was written
  // named a temporary that was never made.
  for (const auto& name : folder_names(folder)) {
    if (!ends_with(name, kUndo)) continue;
    const auto id = id_of_name(name);
    if (!id || !is_store_change_id(*id) || name != *id + std::string(kUndo)) continue;
    const std::string path = util::paths::join(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::string target = text_field_of(path, "path");
    if (!target.empty()) remove_temp_beside(target, text_field_of(path, kPendingTempKey));
    (void)::unlink(path.c_str());
  }

  // Phase 1: settle pending records. One whose name or content is not the store's own is left alone.
  for (const auto& name : folder_names(folder)) {
    if (!ends_with(name, kPending)) continue;
    const std::string path = util::paths::join(folder, name);
    auto record = history_io::read_record(path);
    if (!record) {
      // Empty or torn (a crash while it was written): removed once it is old enough that no
      // change still in progress can be writing it.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          util::unix_millis(options.clock) - static_cast<std::int64_t>(st.st_mtime) * 1000 > kStaleMillis)
        (void)::unlink(path.c_str());
      continue;
    }
    if (!has_store_form(*record) || name != record->change_id + std::string(kPending)) continue;
    remove_temp_beside(record->path, temp_named_by(path));
    switch (decide(*record)) {
      case Verdict::commit:
        (void)::rename(path.c_str(), journal_path(record->change_id).c_str());
        break;
      case Verdict::conflict:
        (void)::rename(path.c_str(), conflict_path(record->change_id).c_str());
        break;
      case Verdict::discard:
        if (auto backup = backup_of(*record)) (void)::unlink(backup->c_str());
        (void)::unlink(path.c_str());
        break;
    }
  }

  // Phase 2: the journal entries, then what the index adds; the journal entry wins.
  std::vector<ChangeRecord> records;
  std::unordered_set<std::string> seen;
  for (const auto& name : folder_names(folder)) {
    if (!starts_with(name, "chg_") || !ends_with(name, ".json") || ends_with(name, kPending) ||
        ends_with(name, ".conflict.json"))
      continue;
    auto record = history_io::read_record(util::paths::join(folder, name));
    if (!record || !has_store_form(*record) || name != record->change_id + ".json") continue;
    if (seen.insert(record->change_id).second) records.push_back(std::move(*record));
  }
  for (auto& record : list_history())
    if (seen.insert(record.change_id).second) records.push_back(std::move(record));

  // Phase 3: newest first (stable), cut to the limit.
  std::stable_sort(records.begin(), records.end(),
                   [](const ChangeRecord& a, const ChangeRecord& b) { return a.created_at > b.created_at; });
  std::vector<ChangeRecord> evicted;
  if (records.size() > kHistoryLimit) {
    evicted.assign(records.begin() + kHistoryLimit, records.end());
    records.resize(kHistoryLimit);
  }

  // Phase 4: save; the cut records' files go only once the index without them is saved.
  if (auto saved = save_index(records); !saved) {
    std::cerr << "WARNING: Failed to save reconciled history index: " << saved.error() << "\n";
    return;
  }
  delete_record_files(evicted);
  sweep_leftovers(records);
}

void RollbackStore::sweep_leftovers(const std::vector<ChangeRecord>& listed) const {
  // What a killed change or index save left in the folder: index temporaries, and backups that
  // no record (listed, journal, pending or conflict, readable or not) names.
  std::unordered_set<std::string> named;
  for (const auto& r : listed) named.insert(r.change_id);
  const auto names = folder_names(folder);
  for (const auto& name : names) {
    if (!ends_with(name, ".json")) continue;
    if (auto id = id_of_name(name)) named.insert(*id);
    if (auto record = history_io::read_record(util::paths::join(folder, name))) named.insert(record->change_id);
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  for (const auto& name : names) {
    const bool index_temp = starts_with(name, ".index.") && is_temp_file_name(name);
    const bool orphan_backup = ends_with(name, ".bak") && id_of_name(name) && is_store_change_id(*id_of_name(name)) &&
                               name == *id_of_name(name) + ".bak" && !named.contains(*id_of_name(name));
    if ((index_temp || orphan_backup) && ours(entry_in(dir, name))) (void)::unlinkat(dir, name.c_str(), 0);
  }
  ::close(dir);
}

}  // namespace mutation
