// Start-up settlement of the change history: pending records of changes a crash interrupted are
// committed, discarded or set aside by the target's hash, then the index is rebuilt from the
// journal entries and the old index, newest first, cut to 50.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include "files/history_store.hpp"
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

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

enum class Verdict { commit, conflict, discard };

Verdict decide(const ChangeRecord& r) {
  if (r.tool == "create_file") {
    if (!exists(r.path)) return Verdict::discard;  // the creation never happened
    auto bytes = history_io::read_whole(r.path, history_io::Links::follow);
    if (!bytes) return Verdict::conflict;
    return history_io::text_hash(*bytes) == r.after_sha256 ? Verdict::commit : Verdict::conflict;
  }
  auto bytes = history_io::read_whole(r.path, history_io::Links::follow);
  if (!bytes) return Verdict::conflict;
  const std::string current = history_io::text_hash(*bytes);
  if (current == r.after_sha256) return Verdict::commit;
  if (!r.before_sha256) return Verdict::conflict;
  if (current == *r.before_sha256) return Verdict::discard;  // the write never happened
  return Verdict::conflict;
}

}  // namespace

void RollbackStore::reconcile_and_recover_history() {
  std::lock_guard lock(index_lock);
  constexpr std::string_view kPending = ".pending.json";

  // Phase 1: settle pending records. One whose name or content is not the store's own is left alone.
  for (const auto& name : folder_names(folder)) {
    if (!ends_with(name, kPending)) continue;
    const std::string path = util::paths::join(folder, name);
    auto record = history_io::read_record(path);
    if (!record || !has_store_form(*record) || name != record->change_id + std::string(kPending)) continue;
    switch (decide(*record)) {
      case Verdict::commit:
        (void)::rename(path.c_str(), journal_path(record->change_id).c_str());
        break;
      case Verdict::conflict:
        (void)::rename(path.c_str(), conflict_path(record->change_id).c_str());
        break;
      case Verdict::discard:
        if (record->backup_file) (void)::unlink(record->backup_file->c_str());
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
}

}  // namespace mutation
