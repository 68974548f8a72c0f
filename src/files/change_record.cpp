// The change record's JSON: written with every field, read with the optional ones missing or null.
#include "files/change_record.hpp"

namespace mutation {
namespace {

// Keeps an absent value in the output as an explicit null, so a written record has the same nine
// keys whatever is missing. The read_optional functions below take that null back as none.
template <class T>
util::OrderedJson or_null(const std::optional<T>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

// A missing key and a value of another kind both give false, and `out` is then left as it was.
bool read_text(const util::OrderedJson& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Missing or null: none; otherwise the kind must fit.
bool read_optional_text(const util::OrderedJson& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_optional_count(const util::OrderedJson& object, const char* key, std::optional<std::uint64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Only an unsigned integer fits: 3 is taken, while -3, 3.0 and "3" make the whole record fail.
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

}  // namespace

// The assignments below fix the order of the fields in the output, so a new field belongs at the
// place where it should appear.
util::OrderedJson to_json(const ChangeRecord& r) {
  util::OrderedJson out = util::OrderedJson::object();
  out["change_id"] = r.change_id;
  out["tool"] = r.tool;
  out["path"] = r.path;
  out["before_sha256"] = or_null(r.before_sha256);
  out["after_sha256"] = r.after_sha256;
  out["backup_file"] = or_null(r.backup_file);
  out["added_lines"] = or_null(r.added_lines);
  out["removed_lines"] = or_null(r.removed_lines);
  out["created_at"] = r.created_at;
  return out;
}

// Checks only that the fields are there and of the right kind. The form of the id and the name of
// the tool are not looked at here; is_store_change_id and is_change_tool test those.
std::optional<ChangeRecord> record_from_json(const util::OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  ChangeRecord r;
  if (!read_text(value, "change_id", r.change_id) || !read_text(value, "tool", r.tool) ||
      !read_text(value, "path", r.path) || !read_text(value, "after_sha256", r.after_sha256))
    return std::nullopt;
  // Required, unlike the counts: a record without a creation time, or with a null one, is refused.
  auto at = value.find("created_at");
  if (at == value.end() || !at->is_number_unsigned()) return std::nullopt;
  r.created_at = at->get<std::uint64_t>();
  if (!read_optional_text(value, "before_sha256", r.before_sha256) ||
      !read_optional_text(value, "backup_file", r.backup_file) ||
      !read_optional_count(value, "added_lines", r.added_lines) ||
      !read_optional_count(value, "removed_lines", r.removed_lines))
    return std::nullopt;
  return r;
}

bool is_store_change_id(std::string_view id) {
  constexpr std::string_view kPrefix = "chg_";
  // The length comes first: 4 + 32 = 36 characters. Upper-case hex is refused by the loop below.
  if (id.size() != kPrefix.size() + 32 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : id.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_change_tool(std::string_view tool) {
  return tool == "create_file" || tool == "write_file" || tool == "patch_file";
}

}  // namespace mutation
