// Whether a change history folder is settled, as a start leaves it: no pending, conflict or undo
// record, no temporary, and a backup only for each listed change that has one.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/change_record.hpp"
#include "files/history_store.hpp"

namespace test_support {

// The pending records a kill tore while they were written (empty, or not a record at all) and
// last written at or after `since_ms` (Unix milliseconds), by file name. A start keeps such a
// record, and the backup its name carries, until it is a minute old.
inline std::vector<std::string> torn_pending_records(const std::string& folder, std::int64_t since_ms) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (!name.ends_with(".pending.json") || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::int64_t>(st.st_mtime) * 1000 >= since_ms / 1000 * 1000 &&
        !mutation::history_io::read_record(entry.path().string()))
      out.push_back(name);
  }
  return out;
}

// What keeps the folder from being settled, one line each; empty when it is settled. `kept` names
// torn pending records a start may keep (above); they and their backups are not counted.
inline std::vector<std::string> unsettled_history(const std::string& folder,
                                                  const std::vector<mutation::ChangeRecord>& listed,
                                                  const std::vector<std::string>& kept = {}) {
  const auto is_kept = [&](const std::string& name, std::string_view suffix) {
    return std::any_of(kept.begin(), kept.end(), [&](const std::string& record) {
      return name.ends_with(suffix) && record.substr(0, record.find('.')) == name.substr(0, name.find('.'));
    });
  };
  std::vector<std::string> out;
  std::size_t backups = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".pending.json") != std::string::npos && !is_kept(name, ".pending.json"))
      out.push_back("pending record " + name);
    if (name.find(".conflict.json") != std::string::npos) out.push_back("conflict record " + name);
    if (name.ends_with(".undo.json")) out.push_back("undo record " + name);
    if (name.ends_with(".tmp")) out.push_back("temporary " + name);
    backups += name.ends_with(".bak") && !is_kept(name, ".bak");
  }
  const auto with_backup = static_cast<std::size_t>(
      std::count_if(listed.begin(), listed.end(), [](const auto& r) { return r.backup_file.has_value(); }));
  if (backups != with_backup)
    out.push_back(std::to_string(backups) + " backups for " + std::to_string(with_backup) + " listed changes with one");
  return out;
}

}  // namespace test_support
