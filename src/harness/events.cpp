// The event journal: append with masking, paged reads, strict row decoding, and the wording of
// primitive actions' entries.
#include "harness/events.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "harness/redaction.hpp"
#include "harness/sql_read.hpp"
#include "harness/stored_reader.hpp"
#include "util/enum_words.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace harness::events {
namespace {

// The position of a word is the number of its EventKind value, so the order must follow the enum.
// The words are also what the kind column holds: renaming one makes rows stored under the old
// spelling fail to decode.
constexpr std::array<const char*, 6> kKindWords = {"task_lifecycle", "mutation", "execution",
                                                   "verification",   "read",     "discovery"};
// Bound to EventStatus by position and to stored rows by spelling, in the same way as the kind
// words.
constexpr std::array<const char*, 5> kStatusWords = {"succeeded", "failed", "denied", "cancelled", "timed_out"};

// Columns, placeholders and the binds in append_event match by position, 19 of each. event_seq is
// left out because the database assigns it; append_event fetches it after the insert.
constexpr const char* kInsertSql =
    "INSERT INTO events (\n            event_id, workspace_id, task_id, timestamp, kind, tool_name,\n"
    "            request_id, operation_id, status, target_refs_json, change_id, checkpoint_id, before_sha256, "
    "after_sha256,\n            exit_code, duration_ms, summary, client_note, redaction_json\n        ) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

// decode_event_row counts columns and does not look at names, so this order, the one in
// kLastEventSql and the reads there must stay equal. The always true "1=1" lets get_events add
// every filter as " AND ..." without asking whether it is the first.
constexpr const char* kSelectSql =
    "SELECT event_seq, event_id, workspace_id, task_id, timestamp, kind, tool_name,\n"
    "                          request_id, operation_id, status, target_refs_json, change_id, checkpoint_id, "
    "before_sha256, after_sha256,\n                          exit_code, duration_ms, summary, client_note, "
    "redaction_json\n                   FROM events WHERE 1=1";

constexpr const char* kLastEventSql =
    "SELECT event_seq, event_id, workspace_id, task_id, timestamp, kind, tool_name,\n"
    "                      request_id, operation_id, status, target_refs_json, change_id, checkpoint_id, "
    "before_sha256, after_sha256,\n                      exit_code, duration_ms, summary, client_note, "
    "redaction_json\n               FROM events WHERE task_id = ?1 ORDER BY event_seq DESC LIMIT 1";

// Used by decode_event_row, which adds the event's id to a fault from here.
Result<std::vector<std::string>> read_target_refs(std::string_view text) {
  return util::json_read::read_record<std::vector<std::string>>(text, stored_reader::string_list);
}

// A decoding error is passed on after `decode_error` (as is when it is empty).
Result<std::vector<EventRecord>> collect_rows(sqlite::Statement& st, std::string_view fetch_error,
                                              std::string_view decode_error = {}) {
  // The first failure drops the rows gathered so far: a caller gets the complete page or an error,
  // not a part that looks complete.
  std::vector<EventRecord> out;
  for (;;) {
    auto more = st.step();
    // A step has three outcomes: an error, a row, or the end. The error must be ruled out before
    // the flag inside the result is read.
    if (!more) return fail(std::string(fetch_error) + more.error());
    if (!*more) break;
    auto record = decode_event_row(st);
    if (!record) return fail(std::string(decode_error) + record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

std::string program_file_name(std::string_view program) {
  // The bare name keeps summaries short. The whole program text is used when no file name can be
  // taken from it or the name is not valid UTF-8.
  if (auto name = util::paths::file_name(program); name && util::is_valid_utf8(*name)) return *name;
  return std::string(program);
}

std::string cwd_part(const std::optional<std::string>& cwd) {
  // No folder, an empty one and "." are worded alike, as nothing. The leading space belongs to the
  // returned piece, so the summaries can join it without a check of their own.
  if (!cwd || cwd->empty() || *cwd == ".") return "";
  return " in '" + *cwd + "'";
}

}  // namespace

// Indexes without a range check, so the value must be one of the enum's named ones. Text from
// outside enters through event_kind_from_str, which gives nothing for an unknown word.
const char* to_word(EventKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }
const char* to_word(EventStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::optional<EventKind> event_kind_from_str(std::string_view word) {
  return util::enum_from_word<EventKind>(kKindWords, word);
}

std::optional<EventStatus> event_status_from_str(std::string_view word) {
  return util::enum_from_word<EventStatus>(kStatusWords, word);
}

util::OrderedJson to_json(const RedactionMetadata& redaction) {
  util::OrderedJson out = util::OrderedJson::object();
  out["applied"] = redaction.applied;
  // The key is left out when there is no reason, which redaction_from_json accepts because it
  // lists "reason" as not required.
  if (redaction.reason) out["reason"] = *redaction.reason;
  return out;
}

// Reads back the text append_event stores. "applied" must be there, so an empty object is a fault
// and does not count as unmasked.
Result<RedactionMetadata> redaction_from_json(std::string_view text) {
  return util::json_read::read_record<RedactionMetadata>(text, [](const stored_reader::Node& node)
                                                                   -> Result<RedactionMetadata> {
    static constexpr std::array<stored_reader::Field, 2> kFields = {{{"applied", true}, {"reason", false}}};
    RedactionMetadata out;
    TRY(stored_reader::read_struct(node, kFields, "RedactionMetadata",
                                   [&](std::size_t field, const stored_reader::Node& v) -> Result<void> {
                                     if (field == 0) {
                                       out.applied = TRY(v.boolean());
                                     } else {
                                       out.reason = TRY(stored_reader::optional_string(v));
                                     }
                                     return ok();
                                   }));
    return out;
  });
}

// Absent values take two forms. task_id, request_id, change_id, the two hashes and exit_code
// appear as null, while operation_id, checkpoint_id and client_note are left out. A reader of this
// JSON can tell the two apart, so changing one form for the other changes the output's shape.
util::Json to_json(const EventRecord& e) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  util::Json out = util::Json::object();
  out["event_seq"] = e.event_seq;
  out["event_id"] = e.event_id;
  out["workspace_id"] = e.workspace_id;
  out["task_id"] = opt(e.task_id);
  out["timestamp"] = e.timestamp;
  out["kind"] = to_word(e.kind);
  out["tool_name"] = e.tool_name;
  out["request_id"] = opt(e.request_id);
  if (e.operation_id) out["operation_id"] = *e.operation_id;
  out["status"] = to_word(e.status);
  out["target_refs"] = e.target_refs;
  out["change_id"] = opt(e.change_id);
  if (e.checkpoint_id) out["checkpoint_id"] = *e.checkpoint_id;
  out["before_sha256"] = opt(e.before_sha256);
  out["after_sha256"] = opt(e.after_sha256);
  out["exit_code"] = e.exit_code ? util::Json(*e.exit_code) : util::Json(nullptr);
  out["duration_ms"] = e.duration_ms;
  out["summary"] = e.summary;
  out["observed_summary"] = e.observed_summary;
  if (e.client_note) out["client_note"] = *e.client_note;
  // The metadata is built as ordered JSON for storage and converted here to the type of the
  // surrounding object.
  out["redaction"] = util::Json(to_json(e.redaction));
  return out;
}

// The returned record is put together from the values that were bound, without reading the row
// again. Any change made to a value on its way into the table must therefore reach the record too.
Result<EventRecord> append_event(sqlite3* db, NewEvent event, const util::Clock& clock) {
  EventRecord record;
  record.timestamp = util::unix_seconds_text(clock);
  record.event_id = util::ids::prefixed("evt_");

  // Both free texts are masked before anything is bound, so the row and the returned record hold
  // the same masked wording.
  RedactedText summary = redact_sensitive_content(event.summary);
  std::optional<RedactedText> note;
  if (event.client_note) note = redact_sensitive_content(*event.client_note);
  // One flag covers both texts: an untouched summary with a masked note still gives applied = true
  // and a reason. The decision has to come before redaction_json is built from it.
  record.redaction.applied = summary.redacted || (note && note->redacted);
  if (record.redaction.applied) record.redaction.reason = kRedactionReason;

  std::string target_refs_json = "[]";
  {
    // Starting from an array, not a null value, makes an event without refs store an empty list,
    // which read_target_refs can parse.
    util::Json refs = util::Json::array();
    for (const auto& ref : event.target_refs) refs.push_back(ref);
    target_refs_json = util::compact(refs);
  }
  const std::string redaction_json = util::compact(to_json(record.redaction));
  // SQLite integers are signed 64-bit. Capping at 9223372036854775807 keeps the cast in the bind
  // below from turning a huge duration negative, and the record returns the capped number as well.
  const std::uint64_t duration = std::min<std::uint64_t>(event.duration_ms, std::numeric_limits<std::int64_t>::max());

  const auto failed = [](const std::string& cause) { return fail("DB_ERROR: Failed to append journal event: " + cause); };
  auto st = sqlite::prepare(db, kInsertSql);
  if (!st) return failed(st.error());
  // Widened for the bind; decode_event_row narrows it again within the 32-bit range.
  const std::optional<std::int64_t> exit_code =
      event.exit_code ? std::optional<std::int64_t>(*event.exit_code) : std::nullopt;
  std::optional<std::string> masked_note;
  if (note) masked_note = note->text;
  // A braced list is evaluated from left to right, and all the binds run even if an early one
  // fails. The loop after it then reports the first failure in parameter order.
  const std::array<Result<void>, 19> binds = {
      st->bind(1, record.event_id),
      st->bind(2, event.workspace_id),
      st->bind(3, event.task_id),
      st->bind(4, record.timestamp),
      st->bind(5, to_word(event.kind)),
      st->bind(6, event.tool_name),
      st->bind(7, event.request_id),
      st->bind(8, event.operation_id),
      st->bind(9, to_word(event.status)),
      st->bind(10, target_refs_json),
      st->bind(11, event.change_id),
      st->bind(12, event.checkpoint_id),
      st->bind(13, event.before_sha256),
      st->bind(14, event.after_sha256),
      st->bind(15, exit_code),
      st->bind(16, static_cast<std::int64_t>(duration)),
      st->bind(17, summary.text),
      st->bind(18, masked_note),
      st->bind(19, redaction_json),
  };
  for (const auto& bound : binds) {
    if (!bound) return failed(bound.error());
  }
  auto done = sqlite::execute(*st);
  if (!done) return failed(done.error());

  // Must directly follow the insert on this connection, since another insert on it would replace
  // the value. event_seq is thus taken to be the table's rowid.
  record.event_seq = sqlite3_last_insert_rowid(db);
  // The event's strings are moved out no earlier than this, after the binds and the insert have
  // used them. Moving one before its bind could store an emptied value.
  record.workspace_id = std::move(event.workspace_id);
  record.task_id = std::move(event.task_id);
  record.kind = event.kind;
  record.tool_name = std::move(event.tool_name);
  record.request_id = std::move(event.request_id);
  record.operation_id = std::move(event.operation_id);
  record.status = event.status;
  record.target_refs = std::move(event.target_refs);
  record.change_id = std::move(event.change_id);
  record.checkpoint_id = std::move(event.checkpoint_id);
  record.before_sha256 = std::move(event.before_sha256);
  record.after_sha256 = std::move(event.after_sha256);
  record.exit_code = event.exit_code;
  record.duration_ms = duration;
  record.summary = std::move(summary.text);
  // Has no column of its own. decode_event_row fills it from the summary too, so a fresh record
  // and one read back agree.
  record.observed_summary = record.summary;
  record.client_note = std::move(masked_note);
  return record;
}

Result<std::vector<EventRecord>> get_events(sqlite3* db, const std::optional<std::string>& task_id,
                                            const std::optional<std::string>& workspace_id,
                                            std::optional<std::int64_t> limit, std::optional<std::int64_t> before_seq,
                                            std::optional<std::int64_t> after_seq, std::optional<EventKind> kind) {
  // No limit means the default, and a larger one is cut to the maximum. A negative limit becomes 0
  // because SQLite takes a negative LIMIT as no limit at all: -5 returns no rows instead of the
  // whole journal.
  std::int64_t rows = limit ? std::min(*limit, kMaxEventLimit) : kDefaultEventLimit;
  if (rows < 0) rows = 0;
  std::string sql = kSelectSql;
  // A bare "?" is numbered by its place in the text, so values are collected in the order their
  // filters are appended. With task_id, kind and before_seq given, the task is 1, the kind 2, the
  // cursor 3 and the row limit 4.
  std::vector<std::string> texts;
  if (task_id) {
    sql += " AND task_id = ?";
    texts.push_back(*task_id);
  }
  if (workspace_id) {
    sql += " AND workspace_id = ?";
    texts.push_back(*workspace_id);
  }
  if (kind) {
    sql += " AND kind = ?";
    texts.emplace_back(to_word(*kind));
  }
  std::optional<std::int64_t> cursor;
  // before_seq wins when both cursors are given. It pages backwards, newest first, while after_seq
  // pages forwards, oldest first, so the last row of a page is the next cursor either way. With
  // events 1 to 10 and a limit of 3, before 8 gives 7, 6, 5 and after 5 gives 6, 7, 8.
  if (before_seq) {
    sql += " AND event_seq < ? ORDER BY event_seq DESC LIMIT ?";
    cursor = before_seq;
  } else if (after_seq) {
    sql += " AND event_seq > ? ORDER BY event_seq ASC LIMIT ?";
    cursor = after_seq;
  } else {
    sql += " ORDER BY event_seq DESC LIMIT ?";
  }
  auto st = sqlite::prepare(db, sql);
  if (!st) return fail("DB_ERROR: Failed to prepare events query: " + st.error());
  int index = 1;
  for (const auto& text : texts) {
    if (auto b = st->bind(index++, text); !b) return fail("DB_ERROR: Failed to execute events query: " + b.error());
  }
  if (cursor) {
    if (auto b = st->bind(index++, *cursor); !b) return fail("DB_ERROR: Failed to execute events query: " + b.error());
  }
  if (auto b = st->bind(index, rows); !b) return fail("DB_ERROR: Failed to execute events query: " + b.error());
  // No decode prefix is passed, so a corrupt row's message keeps its own code at the front.
  return collect_rows(*st, "DB_ERROR: Failed to fetch event row: ");
}

// The latest event is the one with the highest event_seq; timestamps are not compared.
Result<std::optional<EventRecord>> get_last_event_for_task(sqlite3* db, const std::string& task_id) {
  auto st = sqlite::prepare(db, kLastEventSql);
  if (!st) return fail("DB_ERROR: Failed to prepare get_last_event query: " + st.error());
  if (auto b = st->bind(1, task_id); !b) return fail("DB_ERROR: Failed to query last event: " + b.error());
  auto rows = TRY(collect_rows(*st, "DB_ERROR: Failed to fetch last event row: "));
  // A task without events is a success holding nothing, which callers can tell from a failed
  // query.
  if (rows.empty()) return std::optional<EventRecord>{};
  return std::optional<EventRecord>(std::move(rows.front()));
}

Result<EventsSinceAnchor> events_since_anchor(sqlite3* db, const std::string& task_id, std::int64_t anchor_event_seq,
                                              const std::string& anchor_checkpoint_id, std::int64_t limit,
                                              const AnchorDeltaTexts& texts) {
  // Shared by the count and the row query so that both select by one condition. The NULL test is
  // needed because in SQL "NULL != ?3" is not true, and events without a checkpoint would drop
  // out. Events that carry the anchor's own checkpoint id are left out even when they come after
  // the anchor.
  constexpr const char* kSince =
      " FROM events WHERE task_id = ?1 AND event_seq > ?2 AND (checkpoint_id IS NULL OR checkpoint_id != ?3)";
  // Counts without the limit: with 50 later events and a limit of 20, the result says 50 and
  // carries the 20 newest.
  auto count = sql::scalar_int64(db, std::string("SELECT COUNT(*)") + kSince, task_id, anchor_event_seq,
                                 anchor_checkpoint_id);
  if (!count) return fail("DB_ERROR: Failed to count journal delta events: " + count.error());
  auto st = sqlite::prepare(db, std::string("SELECT ") + kEventColumns + kSince + " ORDER BY event_seq DESC LIMIT ?4");
  if (!st) return fail("DB_ERROR: Failed to prepare journal delta query: " + st.error());
  // The caller supplies the wording for failed binds and undecodable rows; the other failures here
  // have fixed texts.
  if (auto bound = sql::bind_all(*st, task_id, anchor_event_seq, anchor_checkpoint_id, limit); !bound)
    return fail(std::string(texts.bind_failed) + bound.error());
  auto rows = TRY(collect_rows(*st, "DB_ERROR: Failed to fetch delta event row: ", texts.decode_failed));
  return EventsSinceAnchor{*count, std::move(rows)};
}

Result<EventRecord> decode_event_row(const sqlite::Statement& row, int first) {
  // Reading starts at column `first`, so a query may put other columns ahead of the event's. Every
  // read takes the next column, which makes the order of the statements below part of the format.
  sql::RowReader r{.st = row, .col = first, .coded = true};
  EventRecord e;
  e.event_seq = TRY(r.int64());
  e.event_id = TRY(r.text());
  e.workspace_id = TRY(r.text());
  e.task_id = TRY(r.optional_text());
  e.timestamp = TRY(r.text());
  const std::string kind = TRY(r.text());
  const auto kind_value = event_kind_from_str(kind);
  // The id was read before the kind, so this and the later corruption messages can name the event.
  if (!kind_value) return fail("JOURNAL_EVENT_CORRUPT: Invalid kind '" + kind + "' in event '" + e.event_id + "'");
  e.kind = *kind_value;
  e.tool_name = TRY(r.text());
  e.request_id = TRY(r.optional_text());
  e.operation_id = TRY(r.optional_text());
  const std::string status = TRY(r.text());
  const auto status_value = event_status_from_str(status);
  if (!status_value) {
    return fail("JOURNAL_EVENT_CORRUPT: Invalid status '" + status + "' in event '" + e.event_id + "'");
  }
  e.status = *status_value;
  // Two different faults: a column that cannot be read as text returns at once with the reader's
  // own message, while text that is not a list of strings gets the corruption message below.
  auto refs = read_target_refs(TRY(r.text()));
  if (!refs) {
    return fail("JOURNAL_EVENT_CORRUPT: Malformed target_refs JSON in event '" + e.event_id + "': " + refs.error());
  }
  e.target_refs = std::move(*refs);
  e.change_id = TRY(r.optional_text());
  e.checkpoint_id = TRY(r.optional_text());
  e.before_sha256 = TRY(r.optional_text());
  e.after_sha256 = TRY(r.optional_text());
  // Read within the 32-bit limits so that the cast on the next line cannot change the number.
  const auto exit_code = TRY(r.optional_int64_in(INT32_MIN, INT32_MAX));
  if (exit_code) e.exit_code = static_cast<std::int32_t>(*exit_code);
  const std::int64_t duration = TRY(r.int64());
  // A negative stored duration counts as 0; cast directly, -1 would become 18446744073709551615.
  e.duration_ms = duration < 0 ? 0 : static_cast<std::uint64_t>(duration);
  e.summary = TRY(r.text());
  e.client_note = TRY(r.optional_text());
  auto redaction = redaction_from_json(TRY(r.text()));
  if (!redaction) {
    return fail("JOURNAL_EVENT_CORRUPT: Malformed redaction JSON in event '" + e.event_id + "': " + redaction.error());
  }
  e.redaction = std::move(*redaction);
  e.observed_summary = e.summary;
  return e;
}

// With the verb "Listed", the path "src" and the detail "4 entries" this gives: Listed 'src' (4
// entries). An empty detail is treated like none, which avoids empty brackets.
std::string format_discovery_summary(std::string_view verb, std::string_view path,
                                     const std::optional<std::string>& detail) {
  std::string out = std::string(verb) + " '" + std::string(path) + "'";
  if (detail && !detail->empty()) out += " (" + *detail + ")";
  return out;
}

// Takes the number of arguments and not their text, so the summary cannot repeat what was passed.
// For git with 2 arguments in src, ending with 0 after 35 ms: Executed 'git' (2 args) in 'src' ->
// exit 0 (35ms).
std::string format_command_summary(std::string_view program, std::size_t arg_count,
                                   std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
                                   const std::optional<std::string>& cwd) {
  const std::string exit_part = exit_code ? "exit " + std::to_string(*exit_code) : "no exit code";
  return "Executed '" + program_file_name(program) + "' (" + std::to_string(arg_count) + " args)" + cwd_part(cwd) +
         " -> " + exit_part + " (" + std::to_string(duration_ms) + "ms)";
}

std::string format_command_blocked_summary(std::string_view program, std::size_t arg_count, std::string_view error,
                                           const std::optional<std::string>& cwd) {
  // The error is reduced to a fixed code here, so its free text, which may hold paths or
  // arguments, does not reach the summary.
  return "Blocked '" + program_file_name(program) + "' (" + std::to_string(arg_count) + " args)" + cwd_part(cwd) +
         " -> reason_code = " + safe_reason_code(error);
}

// Returns a word from the table's right column or one of the literals below, and never a piece of
// the error itself. A new code has to be added here to be reported under its own name.
std::string safe_reason_code(std::string_view error) {
  // The left word is the one found in an error, the right one is reported. Some codes share a
  // report: EXECUTABLE_NOT_FOUND becomes BINARY_NOT_FOUND, and INLINE_EVAL_BLOCKED becomes
  // ARGUMENT_VALIDATION_FAILED.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kCodes = {{
      {"USER_DENIED", "USER_DENIED"},
      {"CWD_REQUIRED", "CWD_REQUIRED"},
      {"BINARY_NOT_FOUND", "BINARY_NOT_FOUND"},
      {"EXECUTABLE_NOT_FOUND", "BINARY_NOT_FOUND"},
      {"APPROVAL_TIMEOUT", "APPROVAL_TIMEOUT"},
      {"COMMAND_REQUIRED", "COMMAND_REQUIRED"},
      {"EXECUTION_FAILED", "EXECUTION_FAILED"},
      {"DANGEROUS_PROGRAM", "DANGEROUS_COMMAND_BLOCKED"},
      {"DANGEROUS_COMMAND_BLOCKED", "DANGEROUS_COMMAND_BLOCKED"},
      {"APPROVAL_CANCELLED", "APPROVAL_CANCELLED"},
      {"TOCTOU_CWD_BLOCKED", "TOCTOU_CWD_BLOCKED"},
      {"TOCTOU_BINARY_BLOCKED", "TOCTOU_BINARY_BLOCKED"},
      {"TOCTOU_ARGUMENT_BLOCKED", "TOCTOU_ARGUMENT_BLOCKED"},
      {"INLINE_EVAL_BLOCKED", "ARGUMENT_VALIDATION_FAILED"},
      {"ARGUMENT_VALIDATION_FAILED", "ARGUMENT_VALIDATION_FAILED"},
      {"PATH_OUTSIDE_ALLOWED_ROOT", "PATH_OUTSIDE_ALLOWED_ROOT"},
  }};
  // The code is what stands before the first colon, or the whole text without one.
  // "DANGEROUS_PROGRAM: rm" yields DANGEROUS_PROGRAM and is reported as DANGEROUS_COMMAND_BLOCKED.
  // The match is exact, so a longer word that merely starts with a code is not taken.
  const std::size_t colon = error.find(':');
  const std::string code = util::trim(colon == std::string_view::npos ? error : error.substr(0, colon));
  for (const auto& [found, reason] : kCodes) {
    if (code == found) return std::string(reason);
  }
  const auto has = [&](std::string_view word) { return error.find(word) != std::string_view::npos; };
  // Errors without a known code are sorted by phrases, case-sensitively, and the first hit
  // decides. "Access denied: not executable" is reported as BINARY_NOT_FOUND, because this test
  // comes before the one for "denied".
  if (has("not executable") || has("not a regular file") || has("cannot find") || has("No such file") ||
      has("does not exist")) {
    return "BINARY_NOT_FOUND";
  }
  if (has("outside Allowed Roots")) return "PATH_OUTSIDE_ALLOWED_ROOT";
  if (has("denied")) return "USER_DENIED";
  if (has("timed out")) return "APPROVAL_TIMEOUT";
  if (has("cancelled")) return "APPROVAL_CANCELLED";
  // Also the answer for an empty error, which matches no code and no phrase.
  return "SECURITY_BLOCKED";
}

std::string to_workspace_relative(std::string_view path, std::string_view root) {
  // Component-wise, as path prefixes are compared everywhere: "/wx/a" does not lie under "/w".
  const auto components = [](std::string_view text) {
    std::vector<std::string_view> out;
    // The leading slash is kept as a component of its own, so an absolute path never matches a
    // relative root: "w/a" is not under "/w".
    if (text.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i < text.size()) {
      // Without a further slash find gives npos; cutting it to the text's length takes in the last
      // part and lets the loop end.
      const std::size_t next = std::min(text.find('/', i), text.size());
      const std::string_view part = text.substr(i, next - i);
      // Doubled and trailing slashes and inner "." parts vanish, so "/w//a/./b/" splits into "/",
      // "w", "a" and "b". A "." that opens a relative path is kept.
      if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
      i = next + 1;
    }
    return out;
  };
  const auto p = components(path);
  const auto r = components(root);
  // The size test must come first, because std::equal reads as many components from the path as
  // the root has. A path outside the root is returned exactly as it was given.
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::string(path);
  std::string rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  // "/w/src/a.c" under "/w" gives "src/a.c", and the root itself gives ".". Bytes that are not
  // valid UTF-8 are handled on this branch alone, since the early return above hands back the
  // original text.
  return rest.empty() ? "." : util::lossy_utf8(rest);
}

}  // namespace harness::events
