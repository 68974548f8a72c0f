// Memory words, stored JSON forms, the row decoder and the JSON writers.
#include "harness/knowledge/memory_record.hpp"

#include "harness/sql_read.hpp"
#include "util/enum_words.hpp"
#include "util/json_read.hpp"

namespace harness::memory {

namespace jr = util::json_read;

const char* as_str(MemoryCategory category) { return kCategoryWords[static_cast<std::size_t>(category)].data(); }
const char* as_str(MemoryLifecycleState state) { return kLifecycleWords[static_cast<std::size_t>(state)].data(); }

std::optional<MemoryCategory> category_from_str(std::string_view word) {
  return util::enum_from_word<MemoryCategory>(kCategoryWords, word);
}

std::optional<MemoryLifecycleState> lifecycle_from_str(std::string_view word) {
  return util::enum_from_word<MemoryLifecycleState>(kLifecycleWords, word);
}

Result<MemoryCategory> category_from_json(const util::Json& value) {
  auto index = jr::as_variant(value, kCategoryWords);
  if (!index) return fail(index.error());
  return static_cast<MemoryCategory>(*index);
}

std::string tags_to_json(const std::vector<std::string>& tags) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& tag : tags) list.push_back(tag);
  return util::compact(list);
}

std::string provenance_to_json(const MemoryProvenance& provenance) {
  util::OrderedJson object = util::OrderedJson::object();
  if (provenance.authenticated_account) object["authenticated_account"] = *provenance.authenticated_account;
  if (provenance.client_label) object["client_label"] = *provenance.client_label;
  return util::compact(object);
}

Result<std::vector<std::string>> tags_from_json(std::string_view text) {
  auto doc = util::parse_document(text, util::DuplicateKeys::kRefuse);
  if (!doc) return fail(doc.error());
  const jr::Node list = jr::root(*doc);
  if (!list.value().is_array()) return fail(list.wrong_type("a sequence"));
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto tag = list.element(i)->string();
    if (!tag) return fail(tag.error());
    tags.push_back(std::move(*tag));
  }
  return tags;
}

namespace {

// A string or null (null: absent).
Result<std::optional<std::string>> optional_string(const jr::Node& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = value.string();
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<MemoryProvenance> provenance_from_json(std::string_view text) {
  // Any key given twice is malformed, not only the two known ones.
  auto doc = util::parse_document(text, util::DuplicateKeys::kRefuse);
  if (!doc) return fail(doc.error());
  const jr::Node root = jr::root(*doc);
  MemoryProvenance provenance;
  if (root.value().is_array()) {
    // The sequence form: exactly [account, label].
    if (root.size() != 2) return fail(root.error_at_end(jr::invalid_length(root.size(), "tuple struct MemoryProvenance with 2 elements")));
    auto account = optional_string(*root.element(0));
    if (!account) return fail(account.error());
    auto label = optional_string(*root.element(1));
    if (!label) return fail(label.error());
    provenance.authenticated_account = std::move(*account);
    provenance.client_label = std::move(*label);
    return provenance;
  }
  static constexpr std::string_view kFields[] = {"authenticated_account", "client_label"};
  auto walked = jr::read_members(root, kFields, "struct MemoryProvenance",
                                 [&](std::size_t field, const jr::Node& value) -> Result<void> {
                                   auto text = optional_string(value);
                                   if (!text) return fail(text.error());
                                   (field == 0 ? provenance.authenticated_account : provenance.client_label) =
                                       std::move(*text);
                                   return ok();
                                 });
  if (!walked) return fail(walked.error());
  return provenance;
}

namespace {

std::string corrupt(std::string_view what, std::string_view memory_id, std::string_view cause) {
  return "MEMORY_RECORD_CORRUPT: Malformed " + std::string(what) + " JSON in memory '" + std::string(memory_id) +
         "': " + std::string(cause);
}

template <class T>
std::unexpected<std::string> read_fault(std::string_view column, const Result<T>& value) {
  return fail(sql::column_read_error(column, value.error()));
}

Result<double> real(const sqlite::Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return st.column_double(col);
  return fail("Invalid column type " + sql::type_name(type) + " at index: " + std::to_string(col) +
              ", name: " + st.column_name(col));
}

}  // namespace

Result<MemoryRecord> decode_memory_row(const sqlite::Statement& row) {
  MemoryRecord m;
#define VORLANTHE_READ(target, reader, col, name)   \
  do {                                              \
    auto value = reader(row, col);                  \
    if (!value) return read_fault(name, value);     \
    target = std::move(*value);                     \
  } while (false)

  VORLANTHE_READ(m.memory_seq, sql::int64, 0, "memory_seq");
  VORLANTHE_READ(m.memory_id, sql::text, 1, "memory_id");
  VORLANTHE_READ(m.workspace_id, sql::text, 2, "workspace_id");
  VORLANTHE_READ(m.task_id, sql::optional_text, 3, "task_id");
  VORLANTHE_READ(m.checkpoint_id, sql::optional_text, 4, "checkpoint_id");
  std::string category;
  VORLANTHE_READ(category, sql::text, 5, "category");
  auto parsed_category = category_from_str(category);
  if (!parsed_category)
    return fail("MEMORY_RECORD_CORRUPT: Invalid category '" + category + "' in memory '" + m.memory_id + "'");
  m.category = *parsed_category;
  VORLANTHE_READ(m.key, sql::text, 6, "key");
  VORLANTHE_READ(m.content, sql::text, 7, "content");
  std::string tags;
  VORLANTHE_READ(tags, sql::text, 8, "tags_json");
  auto parsed_tags = tags_from_json(tags);
  if (!parsed_tags) return fail(corrupt("tags", m.memory_id, parsed_tags.error()));
  m.tags = std::move(*parsed_tags);
  VORLANTHE_READ(m.source_event_seq, sql::optional_int64, 9, "source_event_seq");
  VORLANTHE_READ(m.confidence, real, 10, "confidence");
  std::string provenance;
  VORLANTHE_READ(provenance, sql::text, 11, "provenance_json");
  auto parsed_provenance = provenance_from_json(provenance);
  if (!parsed_provenance) return fail(corrupt("provenance", m.memory_id, parsed_provenance.error()));
  m.provenance = std::move(*parsed_provenance);
  std::string lifecycle;
  VORLANTHE_READ(lifecycle, sql::text, 12, "lifecycle_state");
  auto parsed_lifecycle = lifecycle_from_str(lifecycle);
  if (!parsed_lifecycle)
    return fail("MEMORY_RECORD_CORRUPT: Invalid lifecycle_state '" + lifecycle + "' in memory '" + m.memory_id + "'");
  m.lifecycle_state = *parsed_lifecycle;
  VORLANTHE_READ(m.supersedes_memory_id, sql::optional_text, 13, "supersedes_memory_id");
  std::int64_t active = 0;
  VORLANTHE_READ(active, sql::int64, 14, "is_active");
  m.is_active = active == 1;
  VORLANTHE_READ(m.created_at, sql::text, 15, "created_at");
  VORLANTHE_READ(m.updated_at, sql::text, 16, "updated_at");
  VORLANTHE_READ(m.archived_at, sql::optional_text, 17, "archived_at");
  VORLANTHE_READ(m.archive_reason, sql::optional_text, 18, "archive_reason");
#undef VORLANTHE_READ
  return m;
}

util::Json to_json(const MemoryProvenance& provenance) {
  util::Json j = util::Json::object();
  if (provenance.authenticated_account) j["authenticated_account"] = *provenance.authenticated_account;
  if (provenance.client_label) j["client_label"] = *provenance.client_label;
  return j;
}

util::Json to_json(const MemoryRecord& m) {
  util::Json j = util::Json::object();
  j["memory_seq"] = m.memory_seq;
  j["memory_id"] = m.memory_id;
  j["workspace_id"] = m.workspace_id;
  if (m.task_id) j["task_id"] = *m.task_id;
  if (m.checkpoint_id) j["checkpoint_id"] = *m.checkpoint_id;
  j["category"] = as_str(m.category);
  j["key"] = m.key;
  j["content"] = m.content;
  j["tags"] = m.tags;
  if (m.source_event_seq) j["source_event_seq"] = *m.source_event_seq;
  j["confidence"] = m.confidence;
  j["provenance"] = to_json(m.provenance);
  j["lifecycle_state"] = as_str(m.lifecycle_state);
  if (m.supersedes_memory_id) j["supersedes_memory_id"] = *m.supersedes_memory_id;
  j["is_active"] = m.is_active;
  j["created_at"] = m.created_at;
  j["updated_at"] = m.updated_at;
  if (m.archived_at) j["archived_at"] = *m.archived_at;
  if (m.archive_reason) j["archive_reason"] = *m.archive_reason;
  return j;
}

util::Json to_json(const std::vector<MemoryRecord>& records) {
  util::Json list = util::Json::array();
  for (const auto& m : records) list.push_back(to_json(m));
  return list;
}

util::Json to_json(const MemoryListResponse& page) {
  util::Json j = util::Json::object();
  j["memories"] = to_json(page.memories);
  j["total_count"] = page.total_count;
  j["has_more"] = page.has_more;
  if (page.next_before_seq) j["next_before_seq"] = *page.next_before_seq;
  if (page.next_after_seq) j["next_after_seq"] = *page.next_after_seq;
  return j;
}

}  // namespace harness::memory
