// One recorded file change and its JSON form, as the change history keeps it on disk, the view
// state shows it and get_change_history answers it (fields in this order, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace mutation {

struct ChangeRecord {
  std::string change_id;  // "chg_" + 32 lower-case hex digits
  std::string tool;       // "create_file", "write_file" or "patch_file"
  std::string path;       // the target's canonical path, lossy UTF-8
  std::optional<std::string> before_sha256;  // none for a created file
  std::string after_sha256;
  std::optional<std::string> backup_file;  // the backup's file name in the history folder; none for a created file
  std::optional<std::uint64_t> added_lines;
  std::optional<std::uint64_t> removed_lines;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const ChangeRecord&) const = default;
};

util::OrderedJson to_json(const ChangeRecord& record);
// None when a required field is missing or a field has the wrong kind; unknown keys are ignored.
std::optional<ChangeRecord> record_from_json(const util::OrderedJson& value);

// Ids and backup paths read from disk are acted on only in the form the store writes them.
bool is_store_change_id(std::string_view id);
bool is_change_tool(std::string_view tool);

}  // namespace mutation
