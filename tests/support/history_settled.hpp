// Whether a change history folder is settled, as a start leaves it: no pending, conflict or undo
// record, no temporary, and a backup only for each listed change that has one.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files/change_record.hpp"

namespace test_support {

// What keeps the folder from being settled, one line each; empty when it is settled.
inline std::vector<std::string> unsettled_history(const std::string& folder,
                                                  const std::vector<mutation::ChangeRecord>& listed) {
  std::vector<std::string> out;
  std::size_t backups = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".pending.json") != std::string::npos) out.push_back("pending record " + name);
    if (name.find(".conflict.json") != std::string::npos) out.push_back("conflict record " + name);
    if (name.ends_with(".undo.json")) out.push_back("undo record " + name);
    if (name.ends_with(".tmp")) out.push_back("temporary " + name);
    backups += name.ends_with(".bak");
  }
  const auto with_backup = static_cast<std::size_t>(
      std::count_if(listed.begin(), listed.end(), [](const auto& r) { return r.backup_file.has_value(); }));
  if (backups != with_backup)
    out.push_back(std::to_string(backups) + " backups for " + std::to_string(with_backup) + " listed changes with one");
  return out;
}

}  // namespace test_support
