// The four queries and the row readers they share with execution.
#include "harness/retention/queries.hpp"

#include <type_traits>

#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/sqlite.hpp"

namespace harness::governance {
namespace {

// Answers the retention queries by running parameterised SELECTs and turning their rows into
// records. The public functions append a WHERE clause to one of two shared column lists, bind,
// step, and hand each row to a reader that takes the columns by position, so a list and its reader
// must change together. Column failures come back as DB_ERROR, while stored JSON that can't be
// parsed gets a RETENTION_..._CORRUPT code. Functions given a workspace id check it before
// querying; get_retention_run learns the workspace from the row and checks it then, and
// find_execution_of_plan leaves that check to its caller.
constexpr const char* kRunColumns =
    "SELECT run_id, workspace_id, policy_id, effective_policy_version, effective_policy_sha256, "
    "effective_policy_json, policy_persisted, mode, started_at, completed_at, authenticated_account, client_label, "
    "request_id, cutoff_time, result_summary_json, plan_schema_version, plan_sha256 FROM retention_runs ";
// Read in this order by read_execution. The trailing space lets callers append "WHERE ..."
// directly.
constexpr const char* kExecutionColumns =
    "SELECT execution_id, workspace_id, source_plan_run_id, source_plan_sha256, authenticated_account, client_label, "
    "request_id, executed_at, result_summary_json FROM retention_executions ";

// A run row; the summary text is left for the caller, which reads it after its workspace check.
Result<RetentionRunRecord> read_run(const sqlite::Statement& st, std::string& summary_json) {
  // Running the column reads in a lambda makes TRY leave the lambda only, so every column failure
  // gets its DB_ERROR prefix in one place below.
  auto read = [&]() -> Result<RetentionRunRecord> {
    sql::RowReader r{.st = st, .utf8 = true};
    RetentionRunRecord run;
    run.run_id = TRY(r.text());
    run.workspace_id = TRY(r.text());
    run.policy_id = TRY(r.text());
    // The bounds come before the narrowing cast: 4294967296 is refused here, where the cast alone
    // would turn it into version 0.
    run.effective_policy_version = static_cast<std::uint32_t>(TRY(r.int64_in(0, UINT32_MAX)));
    run.effective_policy_sha256 = TRY(r.text());
    run.effective_policy_json = TRY(r.text());
    // Only a stored 1 counts as true; any other value in the int range, such as 2 or -1, reads as
    // false.
    run.policy_persisted = TRY(r.int64_in(INT32_MIN, INT32_MAX)) == 1;
    run.mode = TRY(r.text());
    run.started_at = TRY(r.text());
    run.completed_at = TRY(r.text());
    run.authenticated_account = TRY(r.text());
    run.client_label = TRY(r.optional_text());
    run.request_id = TRY(r.optional_text());
    run.cutoff_time = TRY(r.text());
    summary_json = TRY(r.text());
    run.plan_schema_version = static_cast<std::uint32_t>(TRY(r.int64_in(0, UINT32_MAX)));
    run.plan_sha256 = TRY(r.optional_text());
    return run;
  }();
  if (!read) return fail("DB_ERROR: " + read.error());
  return read;
}

// An execution row; with `raw_summary` the summary text is handed back unread.
Result<RetentionExecutionRecord> read_execution(const sqlite::Statement& st, std::string* raw_summary = nullptr) {
  // The record and summary live outside the lambda because the summary is parsed after the column
  // reads, under a different error code.
  RetentionExecutionRecord e;
  std::string summary;
  auto columns = [&]() -> Result<void> {
    sql::RowReader r{.st = st, .utf8 = true};
    e.execution_id = TRY(r.text());
    e.workspace_id = TRY(r.text());
    e.source_plan_run_id = TRY(r.text());
    e.source_plan_sha256 = TRY(r.text());
    e.authenticated_account = TRY(r.text());
    e.client_label = TRY(r.optional_text());
    e.request_id = TRY(r.text());
    e.executed_at = TRY(r.text());
    summary = TRY(r.text());
    return ok();
  }();
  if (!columns) return fail("DB_ERROR: " + columns.error());
  // On this path result_summary keeps its zero defaults and malformed summary text causes no
  // failure. The caller has to parse the text before relying on the counts.
  if (raw_summary) {
    *raw_summary = summary;
    return e;
  }
  auto read = read_execution_summary(summary);
  if (!read)
    return fail("RETENTION_EXECUTION_CORRUPT: Failed to deserialize execution result_summary_json: " + read.error());
  e.result_summary = *read;
  return e;
}

// Shared by the single lookup and the list, so a bad run summary gives the same error from both.
Result<RetentionPlanSummary> plan_summary_of(const std::string& text) {
  auto read = read_plan_summary(text);
  if (!read) return fail("RETENTION_RUN_CORRUPT: Failed to deserialize result_summary_json: " + read.error());
  return *read;
}

// Steps through every row, reading each with `read` (a Result per row); the first failure ends it.
template <class Read>
auto read_rows(sqlite::Statement& st, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, const sqlite::Statement&>::value_type>> {
  // The element type is deduced from the reader's Result, so read_plan_action, for example, yields
  // a vector of RetentionActionItem.
  std::vector<typename std::invoke_result_t<Read&, const sqlite::Statement&>::value_type> out;
  while (true) {
    // A step has three outcomes: an error, false once the rows are used up, and true with a row
    // ready. Only the second returns the collected rows, so callers never receive a partial list.
    auto row = st.step();
    if (!row) return fail("DB_ERROR: " + row.error());
    if (!*row) return out;
    auto item = TRY(read(st));
    out.push_back(std::move(item));
  }
}

// The lambda is needed because a default argument is lost when a function is passed as a callable;
// read_rows calls its reader with the statement alone. Leaving raw_summary null also means each
// summary is parsed here.
Result<std::vector<RetentionExecutionRecord>> collect_executions(sqlite::Statement& st) {
  return read_rows(st, [](const sqlite::Statement& row) { return read_execution(row); });
}

// A run row with its summary read, for the lists (one run's lookup reads the summary after its
// workspace check).
Result<RetentionRunRecord> read_listed_run(const sqlite::Statement& st) {
  // The text is only needed until it is parsed; the record keeps the counts.
  std::string summary_json;
  auto run = TRY(read_run(st, summary_json));
  run.result_summary = TRY(plan_summary_of(summary_json));
  return run;
}

// Expects the column order of the actions query in get_retention_run. That query selects no age,
// so age_days stays empty on items read back from storage.
Result<RetentionActionItem> read_plan_action(const sqlite::Statement& st) {
  RetentionActionItem item;
  std::string refs;
  auto read = [&]() -> Result<void> {
    sql::RowReader r{.st = st, .utf8 = true};
    item.record_type = TRY(r.text());
    item.record_id = TRY(r.text());
    item.lifecycle_state = TRY(r.optional_text());
    item.decision = TRY(r.text());
    item.reason_code = TRY(r.text());
    refs = TRY(r.text());
    item.executed = TRY(r.int64_in(INT32_MIN, INT32_MAX)) == 1;
    item.expected_state_sha256 = TRY(r.optional_text());
    return ok();
  }();
  if (!read) return fail("DB_ERROR: " + read.error());
  // Parsed outside the column lambda so that a malformed reference list is reported as a corrupt
  // run and not as a database error.
  auto list = read_string_array(refs);
  if (!list) return fail("RETENTION_RUN_CORRUPT: Failed to deserialize protected_by_refs_json: " + list.error());
  item.protected_by_refs = std::move(*list);
  return item;
}

// Expects the column order of the actions query in get_retention_execution. No column holds JSON
// here, so DB_ERROR is the only failure code.
Result<RetentionExecutionActionRecord> read_execution_action(const sqlite::Statement& st) {
  auto action = [&]() -> Result<RetentionExecutionActionRecord> {
    sql::RowReader r{.st = st, .utf8 = true};
    RetentionExecutionActionRecord a;
    a.execution_action_seq = TRY(r.int64());
    a.execution_id = TRY(r.text());
    a.source_plan_run_id = TRY(r.text());
    a.source_action_seq = TRY(r.int64());
    a.record_type = TRY(r.text());
    a.record_id = TRY(r.text());
    a.mutation_kind = TRY(r.text());
    a.before_state_sha256 = TRY(r.text());
    a.after_state_sha256 = TRY(r.text());
    a.tombstone_id = TRY(r.optional_int64());
    return a;
  }();
  if (!action) return fail("DB_ERROR: " + action.error());
  return action;
}

}  // namespace

// An unknown run id is a success with an empty optional; a failed workspace check is an error.
Result<std::optional<RetentionRunDetails>> get_retention_run(sqlite3* db, const std::string& run_id,
                                                             const Roots& roots) {
  auto st = sqlite::prepare(db, std::string(kRunColumns) + "WHERE run_id = ?1");
  if (!st) return fail("DB_ERROR: Failed to prepare get_retention_run: " + st.error());
  if (auto b = st->bind(1, run_id); !b) return fail("DB_ERROR: Failed to query retention_runs: " + b.error());
  auto row = st->step();
  if (!row) return fail("DB_ERROR: " + row.error());
  if (!*row) return std::optional<RetentionRunDetails>();
  std::string summary_json;
  auto run = TRY(read_run(*st, summary_json));
  // The workspace is known only once the row is read, so the check can't come earlier. It precedes
  // the summary parse and the actions query, so a refused workspace yields its own error and not
  // one about the run's stored contents.
  TRY(workspace::get_workspace(db, run.workspace_id, roots));
  auto summary = TRY(plan_summary_of(summary_json));
  RetentionRunDetails details;
  details.run = std::move(run);
  details.run.result_summary = summary;

  // Ordering by action_seq returns the actions in their recorded sequence; without it SQLite
  // promises no row order.
  auto actions = sqlite::prepare(db,
                                 "SELECT record_type, record_id, lifecycle_state, decision, reason_code, "
                                 "protected_by_refs_json, executed, expected_state_sha256 FROM retention_actions "
                                 "WHERE run_id = ?1 ORDER BY action_seq ASC");
  if (!actions) return fail("DB_ERROR: Failed to prepare actions query: " + actions.error());
  if (auto b = actions->bind(1, run_id); !b) return fail("DB_ERROR: " + b.error());
  details.actions = TRY(read_rows(*actions, read_plan_action));
  return std::optional<RetentionRunDetails>(std::move(details));
}

Result<std::vector<RetentionRunRecord>> list_retention_runs(sqlite3* db, const std::string& workspace_id,
                                                            std::optional<std::uint64_t> limit, const Roots& roots) {
  TRY(workspace::get_workspace(db, workspace_id, roots));
  std::uint64_t bound = limit.value_or(50);
  if (bound == 0) bound = 1;
  // The cap also protects the signed cast at the bind below: a huge unsigned limit would turn
  // negative, and SQLite treats a negative LIMIT as no limit.
  if (bound > 200) bound = 200;
  auto st = sqlite::prepare(db, std::string(kRunColumns) + "WHERE workspace_id = ?1 ORDER BY started_at DESC LIMIT ?2");
  if (!st) return fail("DB_ERROR: Failed to prepare list_retention_runs: " + st.error());
  if (auto b = st->bind(1, workspace_id); !b) return fail("DB_ERROR: Failed to query retention_runs: " + b.error());
  if (auto b = st->bind(2, static_cast<std::int64_t>(bound)); !b)
    return fail("DB_ERROR: Failed to query retention_runs: " + b.error());
  // One run with an unreadable summary fails the whole list, because read_rows stops at the first
  // error.
  return read_rows(*st, read_listed_run);
}

// Unlike get_retention_run, a missing execution is an error here, RETENTION_EXECUTION_NOT_FOUND.
Result<RetentionExecutionDetails> get_retention_execution(sqlite3* db, const std::string& workspace_id,
                                                          const std::string& execution_id, const Roots& roots) {
  TRY(workspace::get_workspace(db, workspace_id, roots));
  // Matching both ids makes an execution of another workspace look the same as one that doesn't
  // exist.
  auto st = sqlite::prepare(db, std::string(kExecutionColumns) + "WHERE workspace_id = ?1 AND execution_id = ?2");
  if (!st) return fail("DB_ERROR: " + st.error());
  if (auto b = st->bind(1, workspace_id); !b) return fail("DB_ERROR: " + b.error());
  if (auto b = st->bind(2, execution_id); !b) return fail("DB_ERROR: " + b.error());
  // Reuses the list reader for a lookup by id, so the summary is already parsed, and a corrupt one
  // fails before the actions are queried.
  auto found = TRY(collect_executions(*st));
  if (found.empty()) return fail("RETENTION_EXECUTION_NOT_FOUND: Execution '" + execution_id + "' not found");
  RetentionExecutionDetails details;
  details.execution = std::move(found.front());

  // Filtering by execution id is enough, since the row found above has already tied that execution
  // to the workspace.
  auto actions = sqlite::prepare(db,
                                 "SELECT execution_action_seq, execution_id, source_plan_run_id, source_action_seq, "
                                 "record_type, record_id, mutation_kind, before_state_sha256, after_state_sha256, "
                                 "tombstone_id FROM retention_execution_actions WHERE execution_id = ?1 "
                                 "ORDER BY execution_action_seq ASC");
  if (!actions) return fail("DB_ERROR: " + actions.error());
  if (auto b = actions->bind(1, execution_id); !b) return fail("DB_ERROR: " + b.error());
  details.actions = TRY(read_rows(*actions, read_execution_action));
  return details;
}

Result<std::vector<RetentionExecutionRecord>> list_retention_executions(sqlite3* db, const std::string& workspace_id,
                                                                        std::uint64_t limit, const Roots& roots) {
  TRY(workspace::get_workspace(db, workspace_id, roots));
  // Zero means the default here, whereas list_retention_runs raises it to 1: a limit of 0 gives
  // 50, 30 stays 30 and 500 gives 100.
  std::uint64_t bound = limit == 0 ? 50 : std::min<std::uint64_t>(limit, 100);
  // execution_id breaks ties between equal executed_at values, so the order is repeatable and
  // LIMIT cuts at the same place each time.
  auto st = sqlite::prepare(
      db, std::string(kExecutionColumns) +
              "WHERE workspace_id = ?1 ORDER BY executed_at DESC, execution_id DESC LIMIT ?2");
  if (!st) return fail("DB_ERROR: Failed to prepare list_retention_executions query: " + st.error());
  if (auto b = st->bind(1, workspace_id); !b) return fail("DB_ERROR: " + b.error());
  if (auto b = st->bind(2, static_cast<std::int64_t>(bound)); !b) return fail("DB_ERROR: " + b.error());
  return collect_executions(*st);
}

// Steps once and uses the first row only. A plan without an execution gives an empty optional, not
// an error.
Result<std::optional<StoredExecution>> find_execution_of_plan(sqlite3* db, const std::string& plan_run_id) {
  auto st = sqlite::prepare(db, std::string(kExecutionColumns) + "WHERE source_plan_run_id = ?1");
  if (!st) return fail("DB_ERROR: " + st.error());
  if (auto b = st->bind(1, plan_run_id); !b) return fail("DB_ERROR: " + b.error());
  auto row = st->step();
  if (!row) return fail("DB_ERROR: " + row.error());
  if (!*row) return std::optional<StoredExecution>();
  StoredExecution out;
  // Passing the address selects the unparsed path of read_execution: the counts in record stay
  // zero and summary_json holds the stored text.
  out.record = TRY(read_execution(*st, &out.summary_json));
  return std::optional<StoredExecution>(std::move(out));
}

}  // namespace harness::governance
