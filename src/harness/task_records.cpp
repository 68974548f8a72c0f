// Task records, row reading, the task queries and the task state report.
#include "harness/task_records.hpp"

#include <array>
#include <limits>

#include "harness/dev_state_stored.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/enum_words.hpp"
#include "util/json_read.hpp"

namespace harness::tasks {

namespace {

// Reads tasks from the database and turns them into records, JSON and a state report. The queries
// share one column list, whose order the row decoder relies on by number, and decoding stops at
// the first column that cannot be read or understood. The state report builds on the single-task
// lookup, then adds a workspace check, an elapsed time and event data. Functions taking a
// `sqlite3*` do no locking of their own. The words here are indexed by the enumerator's value, so
// their order must follow TaskStatus.
constexpr std::array<std::string_view, 4> kStatusWords = {"in_progress", "paused", "completed", "abandoned"};

// The columns must stay in the order decode_task_row reads them, 0 to 12, which is also that of
// kTaskColumns. The list ends in a newline, so a clause can start directly with FROM. Only fixed
// text is passed as the clause; ids are bound as ?1.
std::string select_tasks(std::string_view clause) {
  return std::string("SELECT task_id, workspace_id, title, objective, status,\n"
                     "       baseline_git_state_json, started_by_json, latest_checkpoint_id,\n"
                     "       client_outcome, client_summary, created_at, updated_at, finished_at\n") +
         std::string(clause);
}

util::Json optional_json(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

// Digits with one optional leading "+", fitting u64; none otherwise.
std::optional<std::uint64_t> parse_seconds(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Catches both empty text and a lone "+", which would otherwise come out as 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly the u64 maximum and passes;
    // for 6 the bound drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::optional<std::string>> optional_string_node(const util::json_read::Node& node) {
  if (node.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(node.string()));
}

}  // namespace

// Returning data() as a C string works because each view covers a whole string literal, so a
// terminating NUL follows the word.
const char* to_word(TaskStatus status) { return kStatusWords[static_cast<std::size_t>(status)].data(); }

std::optional<TaskStatus> task_status_from_str(std::string_view word) {
  return util::enum_from_word<TaskStatus>(kStatusWords, word);
}

util::OrderedJson to_json(const TaskProvenance& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["authenticated_account"] = p.authenticated_account ? util::OrderedJson(*p.authenticated_account) : nullptr;
  j["client_label"] = p.client_label ? util::OrderedJson(*p.client_label) : nullptr;
  return j;
}

Result<TaskProvenance> provenance_from_json(std::string_view text) {
  using util::json_read::Node;
  return util::json_read::read_record<TaskProvenance>(text, [](const Node& root) -> Result<TaskProvenance> {
    TaskProvenance p;
    // The array form is positional and may be short: one element sets authenticated_account and
    // leaves client_label empty, and an empty array leaves both empty. More than two elements are
    // refused before `slots` is indexed.
    if (root.value().is_array()) {
      if (root.size() > 2) return fail(root.error_at_end(util::json_read::invalid_length(root.size(), "fewer elements in array")));
      std::array<std::optional<std::string>*, 2> slots = {&p.authenticated_account, &p.client_label};
      for (std::size_t i = 0; i < root.size(); ++i) {
        *slots[i] = TRY(optional_string_node(*root.element(i)));
      }
      return p;
    }
    // The position in this list is the `field` index given to the callback, so 0 must remain
    // authenticated_account. A key that is absent never reaches the callback and its member stays
    // empty.
    static constexpr std::string_view kFields[] = {"authenticated_account", "client_label"};
    TRY(util::json_read::read_members(root, kFields, "struct TaskProvenance",
                                      [&](std::size_t field, const Node& node) -> Result<void> {
                                        (field == 0 ? p.authenticated_account : p.client_label) =
                                            TRY(optional_string_node(node));
                                        return ok();
                                      }));
    return p;
  });
}

util::Json to_json(const TaskRecord& t) {
  util::Json j = util::Json::object();
  j["task_id"] = t.task_id;
  j["workspace_id"] = t.workspace_id;
  j["title"] = t.title;
  j["objective"] = t.objective;
  j["status"] = to_word(t.status);
  j["baseline_git_state"] = util::Json(dev_state::to_json(t.baseline_git_state));
  j["started_by"] = util::Json(to_json(t.started_by));
  j["latest_checkpoint_id"] = optional_json(t.latest_checkpoint_id);
  j["client_outcome"] = optional_json(t.client_outcome);
  j["client_summary"] = optional_json(t.client_summary);
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  j["finished_at"] = optional_json(t.finished_at);
  return j;
}

util::Json to_json(const TaskStateResponse& s) {
  util::Json j = util::Json::object();
  j["task"] = to_json(s.task);
  j["active_duration_secs"] = s.active_duration_secs;
  j["event_count"] = s.event_count;
  j["last_event"] = s.last_event ? events::to_json(*s.last_event) : util::Json(nullptr);
  j["journal_health"] = s.journal_health;
  j["warnings"] = s.warnings;
  return j;
}

// The statement must already stand on a row. The task id is read first so that the later
// corruption messages can name the task. Failures to read a column carry its name, while an
// unknown status word or malformed JSON gives TASK_RECORD_CORRUPT.
Result<TaskRecord> decode_task_row(const sqlite::Statement& row) {
  auto read_text = [&](int col, const char* name) -> Result<std::string> {
    auto v = sql::text(row, col);
    if (!v) return fail(sql::column_read_error(name, v.error()));
    return v;
  };
  auto read_optional = [&](int col, const char* name) -> Result<std::optional<std::string>> {
    auto v = sql::optional_text(row, col);
    if (!v) return fail(sql::column_read_error(name, v.error()));
    return v;
  };

  TaskRecord t;
  t.task_id = TRY(read_text(0, "task_id"));
  t.workspace_id = TRY(read_text(1, "workspace_id"));
  t.title = TRY(read_text(2, "title"));
  t.objective = TRY(read_text(3, "objective"));
  const auto status_word = TRY(read_text(4, "status"));
  auto status = task_status_from_str(status_word);
  if (!status) return fail("TASK_RECORD_CORRUPT: Invalid status '" + status_word + "' in task '" + t.task_id + "'");
  t.status = *status;
  const auto baseline_text = TRY(read_text(5, "baseline_git_state_json"));
  auto baseline = dev_state::baseline_git_state_from_json(baseline_text);
  if (!baseline) {
    return fail("TASK_RECORD_CORRUPT: Malformed baseline_git_state JSON in task '" + t.task_id + "': " +
                baseline.error());
  }
  t.baseline_git_state = std::move(*baseline);
  const auto started_text = TRY(read_text(6, "started_by_json"));
  auto started = provenance_from_json(started_text);
  if (!started) {
    return fail("TASK_RECORD_CORRUPT: Malformed started_by JSON in task '" + t.task_id + "': " + started.error());
  }
  t.started_by = std::move(*started);
  t.latest_checkpoint_id = TRY(read_optional(7, "latest_checkpoint_id"));
  t.client_outcome = TRY(read_optional(8, "client_outcome"));
  t.client_summary = TRY(read_optional(9, "client_summary"));
  t.created_at = TRY(read_text(10, "created_at"));
  t.updated_at = TRY(read_text(11, "updated_at"));
  t.finished_at = TRY(read_optional(12, "finished_at"));
  return t;
}

// Checks no Allowed Roots, as it takes none; get_task_state makes that check itself after this
// lookup. A missing row is an error here, unlike in get_active_task_for_workspace.
Result<TaskRecord> get_task(sqlite3* db, const std::string& task_id) {
  auto st = sqlite::prepare(db, select_tasks("FROM tasks WHERE task_id = ?1"));
  if (!st) return fail("DB_ERROR: Failed to prepare get_task query: " + st.error());
  if (auto bound = st->bind(1, task_id); !bound) {
    return fail("DB_ERROR: Failed to query task '" + task_id + "': " + bound.error());
  }
  auto row = st->step();
  if (!row) return fail("DB_ERROR: Failed to fetch task row: " + row.error());
  if (!*row) return fail("TASK_NOT_FOUND: Task '" + task_id + "' does not exist");
  return decode_task_row(*st);
}

Result<std::optional<TaskRecord>> get_active_task_for_workspace(sqlite3* db, const std::string& workspace_id) {
  auto st = sqlite::prepare(db, select_tasks("FROM tasks WHERE workspace_id = ?1 AND status = 'in_progress' LIMIT 1"));
  if (!st) return fail("DB_ERROR: Failed to prepare get_active_task query: " + st.error());
  if (auto bound = st->bind(1, workspace_id); !bound) {
    return fail("DB_ERROR: Failed to query active task: " + bound.error());
  }
  auto row = st->step();
  if (!row) return fail("DB_ERROR: Failed to fetch active task row: " + row.error());
  // Having no task in progress is a normal answer, so it is returned as an empty optional and
  // callers must test for it separately from failure.
  if (!*row) return std::optional<TaskRecord>();
  return std::optional<TaskRecord>(TRY(decode_task_row(*st)));
}

Result<std::vector<TaskRecord>> list_tasks_for_workspace(sqlite3* db, const std::string& workspace,
                                                         const Roots& roots) {
  // Goes first so that a workspace which fails the lookup ends the call before any task is read.
  auto record = TRY(workspace::get_workspace_read_only(db, workspace, roots));
  // The workspace may be named by its root: list by the id that the lookup found.
  auto st = sqlite::prepare(db, select_tasks("FROM tasks WHERE workspace_id = ?1 ORDER BY created_at DESC"));
  if (!st) return fail("DB_ERROR: Failed to prepare list tasks query: " + st.error());
  if (auto bound = st->bind(1, record.workspace_id); !bound) {
    return fail("DB_ERROR: Failed to execute list tasks query: " + bound.error());
  }
  std::vector<TaskRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: Failed to fetch task row: " + row.error());
    if (!*row) break;
    // One row that cannot be decoded fails the whole list; the tasks gathered so far are dropped.
    out.push_back(TRY(decode_task_row(*st)));
  }
  return out;
}

Result<TaskStateResponse> get_task_state(sqlite3* db, const std::string& task_id, const Roots& roots,
                                         bool journal_degraded, std::vector<std::string> warnings,
                                         const util::Clock& clock) {
  auto task = TRY(get_task(db, task_id));
  // Only the outcome matters, the record is discarded: the task supplies the workspace id, and a
  // failed lookup under `roots` ends the call before event data is read.
  TRY(workspace::get_workspace(db, task.workspace_id, roots));

  // Read once, so both fallbacks below use the same instant. An unfinished task with an unreadable
  // created_at therefore starts and ends at `now` and reports 0 seconds.
  const auto now = static_cast<std::uint64_t>(util::unix_seconds(clock));
  const auto start = parse_seconds(task.created_at).value_or(now);
  const auto end = task.finished_at ? parse_seconds(*task.finished_at).value_or(now) : now;

  TaskStateResponse out;
  // Elapsed time from creation to finish, or to now while finished_at is empty; the status plays
  // no part. Created at 100 and finished at 160 gives 60. The comparison keeps the unsigned
  // subtraction from wrapping when the end lies before the start.
  out.active_duration_secs = end > start ? end - start : 0;
  // A failed count is reported as 0 and the report goes on, whereas a failure to read the last
  // event on the next step ends the call.
  auto count = sql::scalar_int64(db, "SELECT COUNT(*) FROM events WHERE task_id = ?1", task_id);
  out.event_count = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
  out.last_event = TRY(events::get_last_event_for_task(db, task_id));
  // The flag chooses only this word. It adds nothing to `warnings`, so a caller that wants the
  // matching warning must pass it in.
  out.journal_health = journal_degraded ? "degraded" : "healthy";
  out.warnings = std::move(warnings);
  out.task = std::move(task);
  return out;
}

// An unrecognised word gives the same empty result as no word at all, so callers cannot tell the
// two apart from the return value.
std::optional<events::EventKind> event_kind_filter(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  return events::event_kind_from_str(*word);
}

}  // namespace harness::tasks
