// Memory words, stored JSON forms, the row decoder and the JSON writers.
#include "harness/knowledge/memory_record.hpp"

#include "harness/sql_read.hpp"
#include "util/enum_words.hpp"
#include "util/json_read.hpp"

namespace harness::memory {

namespace jr = util::json_read;

// Moves memories between SQL rows, the JSON text kept in two of their columns, and the JSON values
// handed out. Enum values and their words are matched by position in the shared word tables, in
// both directions. The decoder walks a row in column order, passes the tag and provenance text to
// the parsers here and stops at the first bad column, so a caller gets a whole record or an error.
// The outgoing writers build on each other: page, list, record, provenance. No state is kept
// between calls.
const char* as_str(MemoryCategory category) { return kCategoryWords[static_cast<std::size_t>(category)].data(); }
// The enum's number is the index into the table, so Superseded (2) gives "superseded"; reordering
// one without the other would change the words written to the database. data() works as a C string
// only because each table entry is a whole, NUL-terminated literal.
const char* as_str(MemoryLifecycleState state) { return kLifecycleWords[static_cast<std::size_t>(state)].data(); }

std::optional<MemoryCategory> category_from_str(std::string_view word) {
  return util::enum_from_word<MemoryCategory>(kCategoryWords, word);
}

// An unknown word is no error here; decode_memory_row turns the empty result into one that names
// the memory.
std::optional<MemoryLifecycleState> lifecycle_from_str(std::string_view word) {
  return util::enum_from_word<MemoryLifecycleState>(kLifecycleWords, word);
}

Result<MemoryCategory> category_from_json(const util::Json& value) {
  auto index = TRY(jr::as_variant(value, kCategoryWords));
  // The cast holds because the reader's index and the enum share one order: "gotcha" is entry 4,
  // and Gotcha is the fifth enumerator.
  return static_cast<MemoryCategory>(index);
}

// Order and duplicates are kept, and no tags give "[]" rather than empty text, which
// tags_from_json reads back as an empty list.
std::string tags_to_json(const std::vector<std::string>& tags) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& tag : tags) list.push_back(tag);
  return util::compact(list);
}

// Absent fields are left out instead of written as null, so a provenance with neither field is
// stored as "{}". The ordered object keeps the account ahead of the label.
std::string provenance_to_json(const MemoryProvenance& provenance) {
  util::OrderedJson object = util::OrderedJson::object();
  if (provenance.authenticated_account) object["authenticated_account"] = *provenance.authenticated_account;
  if (provenance.client_label) object["client_label"] = *provenance.client_label;
  return util::compact(object);
}

Result<std::vector<std::string>> tags_from_json(std::string_view text) {
  auto doc = TRY(util::parse_document(text, util::DuplicateKeys::kRefuse));
  const jr::Node list = jr::root(doc);
  // Null or an object is refused too: a memory without tags must hold an empty array.
  if (!list.value().is_array()) return fail(list.wrong_type("a sequence"));
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // One element that is not a string fails the whole list; no partial list is returned.
    auto tag = TRY(list.element(i)->string());
    tags.push_back(std::move(tag));
  }
  return tags;
}

namespace {

// A string or null (null: absent).
Result<std::optional<std::string>> optional_string(const jr::Node& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = TRY(value.string());
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<MemoryProvenance> provenance_from_json(std::string_view text) {
  // Any key given twice is malformed, not only the two known ones.
  auto doc = TRY(util::parse_document(text, util::DuplicateKeys::kRefuse));
  const jr::Node root = jr::root(doc);
  MemoryProvenance provenance;
  // Two shapes are accepted, although provenance_to_json writes only the object. In the array,
  // position decides the field: ["a", null] gives account "a" and no label.
  if (root.value().is_array()) {
    // The sequence form: exactly [account, label].
    if (root.size() != 2) return fail(root.error_at_end(jr::invalid_length(root.size(), "tuple struct MemoryProvenance with 2 elements")));
    auto account = TRY(optional_string(*root.element(0)));
    auto label = TRY(optional_string(*root.element(1)));
    provenance.authenticated_account = std::move(account);
    provenance.client_label = std::move(label);
    return provenance;
  }
  static constexpr std::string_view kFields[] = {"authenticated_account", "client_label"};
  // The callback gets the position of the key in kFields, so 0 must stay the account and 1 the
  // label. A null value leaves its field absent, as in the array form.
  TRY(jr::read_members(root, kFields, "struct MemoryProvenance",
                       [&](std::size_t field, const jr::Node& value) -> Result<void> {
                         auto text = TRY(optional_string(value));
                         (field == 0 ? provenance.authenticated_account : provenance.client_label) =
                             std::move(text);
                         return ok();
                       }));
  return provenance;
}

namespace {

// Gives the tags and provenance errors one wording, with the parser's own description kept at the
// end.
std::string corrupt(std::string_view what, std::string_view memory_id, std::string_view cause) {
  return "MEMORY_RECORD_CORRUPT: Malformed " + std::string(what) + " JSON in memory '" + std::string(memory_id) +
         "': " + std::string(cause);
}

}  // namespace

// Reads are positional: each call on the reader takes the next column, so the order below must
// match kMemoryColumns exactly. A column added or moved there has to be added or moved here as
// well. The memory id comes early, so that the later errors can name the row.
Result<MemoryRecord> decode_memory_row(const sqlite::Statement& row) {
  sql::RowReader r{.st = row, .coded = true};
  MemoryRecord m;
  m.memory_seq = TRY(r.int64());
  m.memory_id = TRY(r.text());
  m.workspace_id = TRY(r.text());
  m.task_id = TRY(r.optional_text());
  m.checkpoint_id = TRY(r.optional_text());
  const std::string category = TRY(r.text());
  auto parsed_category = category_from_str(category);
  if (!parsed_category)
    return fail("MEMORY_RECORD_CORRUPT: Invalid category '" + category + "' in memory '" + m.memory_id + "'");
  m.category = *parsed_category;
  m.key = TRY(r.text());
  m.content = TRY(r.text());
  const std::string tags = TRY(r.text());
  auto parsed_tags = tags_from_json(tags);
  if (!parsed_tags) return fail(corrupt("tags", m.memory_id, parsed_tags.error()));
  m.tags = std::move(*parsed_tags);
  m.source_event_seq = TRY(r.optional_int64());
  m.confidence = TRY(r.real());
  const std::string provenance = TRY(r.text());
  auto parsed_provenance = provenance_from_json(provenance);
  if (!parsed_provenance) return fail(corrupt("provenance", m.memory_id, parsed_provenance.error()));
  m.provenance = std::move(*parsed_provenance);
  const std::string lifecycle = TRY(r.text());
  auto parsed_lifecycle = lifecycle_from_str(lifecycle);
  if (!parsed_lifecycle)
    return fail("MEMORY_RECORD_CORRUPT: Invalid lifecycle_state '" + lifecycle + "' in memory '" + m.memory_id + "'");
  m.lifecycle_state = *parsed_lifecycle;
  m.supersedes_memory_id = TRY(r.optional_text());
  // Only a stored 1 counts as active; any other integer reads as false. The flag is not compared
  // with lifecycle_state.
  m.is_active = TRY(r.int64()) == 1;
  m.created_at = TRY(r.text());
  m.updated_at = TRY(r.text());
  m.archived_at = TRY(r.optional_text());
  m.archive_reason = TRY(r.optional_text());
  return m;
}

util::Json to_json(const MemoryProvenance& provenance) {
  util::Json j = util::Json::object();
  if (provenance.authenticated_account) j["authenticated_account"] = *provenance.authenticated_account;
  if (provenance.client_label) j["client_label"] = *provenance.client_label;
  return j;
}

// Tags and provenance are written even when empty, as [] and {}, while optional fields without a
// value have no key at all. Readers must treat a missing key as absent.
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

// The cursors are copied as they stand, and a missing one has no key; the paging itself is decided
// before this call.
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
