// The strict row reader, and the exact texts each row decoder builds on it when a stored value
// does not read: a wrong type, NULL where a value is required, text that is not UTF-8, an integer
// out of its range.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness/events.hpp"
#include "harness/harness_fixture.hpp"
#include "harness/knowledge/memory_record.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/state_hash.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"

namespace harness_test {
namespace {

namespace sql = harness::sql;

// Feeds values straight from literal SELECT lists to the row reader and the row decoders, so a
// wrong type can be tried without storing it in a table. A query is stepped once, its statement is
// handed to a reader or decoder, and the outcome is flattened to a string that a table of cases
// can compare. The last test stores bad values in real tables instead, because the readers it
// calls run their own queries.
class RowReaderTest : public HarnessFixture {
 protected:
  // The one row of `query`, stepped and ready to read.
  sqlite::Statement row_of(const std::string& query) const {
    auto st = sqlite::prepare(db(), query);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    // Two checks in one: the step itself worked, and it found a row rather than the end.
    EXPECT_TRUE(row && *row);
    // The statement is moved out still standing on its first row. Another step by the caller would
    // leave that row, as these queries have no second one.
    return std::move(*st);
  }

  // Success becomes the fixed word "(read)", so one expected string can stand for either outcome.
  // The value itself is not compared.
  template <class T>
  static std::string error_of(const Result<T>& value) {
    return value ? std::string("(read)") : value.error();
  }
};

// One row offers each SQLite storage class. CAST(X'FF' AS TEXT) keeps the byte as it is, which
// gives a text value that is not UTF-8, and 4294967296 is 2^32, too large for 32 bits but not for
// 64.
TEST_F(RowReaderTest, EachReadIsStrictAndNamesItsColumn) {
  auto st = row_of(
      "SELECT 'a' AS t, NULL AS n, 5 AS i, 1.5 AS f, X'00' AS b, CAST(X'FF' AS TEXT) AS bad, 4294967296 AS big");
  struct Case {
    int col;
    bool utf8;
    bool coded;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    std::string (*read)(sql::RowReader&);
    std::string want;  // the value read, or the error
  };
  const auto text = [](sql::RowReader& r) { return error_of(r.text()); };
  // NULL is a good read here and shows as "(null)", while the text lambda above gets an error for
  // the same column.
  const auto optional_text = [](sql::RowReader& r) {
    auto v = r.optional_text();
    return v ? v->value_or("(null)") : v.error();
  };
  const auto int64 = [](sql::RowReader& r) {
    auto v = r.int64();
    return v ? std::to_string(*v) : v.error();
  };
  // Two layers are opened: the outer one holds the error, the inner one is empty for NULL.
  const auto i32 = [](sql::RowReader& r) {
    auto v = r.optional_int64_in(INT32_MIN, INT32_MAX);
    return v ? (*v ? std::to_string(**v) : "(null)") : v.error();
  };
  // std::to_string prints six decimals, hence "5.000000" for the integer column. An integer is
  // accepted as a real, but the reverse is refused: int64 on 1.5 is an error.
  const auto real = [](sql::RowReader& r) {
    auto v = r.real();
    return v ? std::to_string(*v) : v.error();
  };
  // The same column appears with different flags to show what each flag changes. Byte FF reads
  // with utf8 off and fails with it on; coded puts "DB_ERROR: Failed to read" and the column name
  // before the same error text.
  const std::vector<Case> cases = {
      {0, true, false, optional_text, "a"},
      {1, false, false, text, "Invalid column type Null at index: 1, name: n"},
      {1, false, false, optional_text, "(null)"},
      {2, false, false, text, "Invalid column type Integer at index: 2, name: i"},
      {3, false, false, int64, "Invalid column type Real at index: 3, name: f"},
      {4, false, false, optional_text, "Invalid column type Blob at index: 4, name: b"},
      {2, false, false, real, "5.000000"},
      {3, false, false, real, "1.500000"},
      {0, false, false, real, "Invalid column type Text at index: 0, name: t"},
      {5, false, false, optional_text, "\xff"},
      {5, true, false, optional_text, "Invalid UTF-8 text at index: 5, name: bad"},
      {6, false, false, int64, "4294967296"},
      {6, false, false, i32, "Integer 4294967296 out of range at index 6"},
      {1, false, false, i32, "(null)"},
      {2, false, false, i32, "5"},
      {2, false, true, text, "DB_ERROR: Failed to read i: Invalid column type Integer at index: 2, name: i"},
      {6, false, true, i32, "DB_ERROR: Failed to read big: Integer 4294967296 out of range at index 6"},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case, since reading changes its col. All of them share the one
    // stepped statement.
    sql::RowReader r{.st = st, .col = c.col, .utf8 = c.utf8, .coded = c.coded};
    EXPECT_EQ(c.read(r), c.want) << "column " << c.col;
    // A case on column 6 must leave col at 7 even when its value is out of range, so a decoder
    // reading in sequence stays in step with its columns.
    EXPECT_EQ(r.col, c.col + 1) << "a read moves past its column, read or not";
  }
}

// The decoders' columns, each given as its value in SQL; one case replaces one of them.
std::string select_of(const std::vector<std::pair<std::string, std::string>>& columns, const std::string& column,
                      const std::string& value) {
  // The extra first column shifts the others by one, so the first listed column has index 1 and
  // the 18th, summary, index 18.
  std::string out = "SELECT 'lead' AS lead";
  // Values are pasted in as SQL, so the quotes decide the type: 1 is an integer and '1' is text. A
  // column name that is not in the list replaces nothing, and the row stays good.
  for (const auto& [name, sql_value] : columns) out += ", " + (name == column ? value : sql_value) + " AS " + name;
  return out;
}

TEST_F(RowReaderTest, EventAndMemoryDecodersCodeTheFailedColumn) {
  // The order is part of the test, because the expected errors quote the index. exit_code is 16th
  // here and is reported at index 16.
  const std::vector<std::pair<std::string, std::string>> event = {
      {"event_seq", "1"},         {"event_id", "'evt_1'"},    {"workspace_id", "'ws'"},
      {"task_id", "NULL"},        {"timestamp", "'1'"},       {"kind", "'read'"},
      {"tool_name", "'read_file'"}, {"request_id", "NULL"},   {"operation_id", "NULL"},
      {"status", "'succeeded'"},  {"target_refs_json", "'[]'"}, {"change_id", "NULL"},
      {"checkpoint_id", "NULL"},  {"before_sha256", "NULL"},  {"after_sha256", "NULL"},
      {"exit_code", "0"},         {"duration_ms", "3"},       {"summary", "'s'"},
      {"client_note", "NULL"},    {"redaction_json", "'{\"applied\":false}'"}};
  struct Case {
    std::string column, value, want;
  };
  // 2147483648 is one above INT32_MAX. The real 1.0 is refused for exit_code although it is a
  // whole number.
  const std::vector<Case> event_cases = {
      {"event_seq", "'1'", "DB_ERROR: Failed to read event_seq: Invalid column type Text at index: 1, name: event_seq"},
      {"task_id", "X'41'", "DB_ERROR: Failed to read task_id: Invalid column type Blob at index: 4, name: task_id"},
      {"summary", "NULL", "DB_ERROR: Failed to read summary: Invalid column type Null at index: 18, name: summary"},
      {"exit_code", "2147483648", "DB_ERROR: Failed to read exit_code: Integer 2147483648 out of range at index 16"},
      {"exit_code", "1.0", "DB_ERROR: Failed to read exit_code: Invalid column type Real at index: 16, name: exit_code"},
      // Text is not checked for UTF-8 here.
      {"summary", "CAST(X'FF' AS TEXT)", "(read)"},
      // The first column that fails is the one told, before the words are checked.
      {"kind", "'Read'", "JOURNAL_EVENT_CORRUPT: Invalid kind 'Read' in event 'evt_1'"},
  };
  for (const Case& c : event_cases) {
    auto st = row_of(select_of(event, c.column, c.value));
    // The 1 is the column to start from, which steps over the lead column.
    EXPECT_EQ(error_of(harness::events::decode_event_row(st, 1)), c.want) << c.column;
  }

  // These are counted from 0 once the lead column is cut off: memory_seq is index 0 and
  // archive_reason, the 19th, is index 18.
  const std::vector<std::pair<std::string, std::string>> memory = {
      {"memory_seq", "1"},          {"memory_id", "'mem_1'"},       {"workspace_id", "'ws'"},
      {"task_id", "NULL"},          {"checkpoint_id", "NULL"},      {"category", "'decision'"},
      {"key", "'k'"},               {"content", "'c'"},             {"tags_json", "'[]'"},
      {"source_event_seq", "NULL"}, {"confidence", "1"},            {"provenance_json", "'{}'"},
      {"lifecycle_state", "'active'"}, {"supersedes_memory_id", "NULL"}, {"is_active", "1"},
      {"created_at", "'1'"},        {"updated_at", "'2'"},          {"archived_at", "NULL"},
      {"archive_reason", "NULL"}};
  // confidence takes the integer 1 of the base row as well as 0.25; text is refused.
  const std::vector<Case> memory_cases = {
      {"memory_seq", "NULL", "DB_ERROR: Failed to read memory_seq: Invalid column type Null at index: 0, name: memory_seq"},
      {"confidence", "'high'", "DB_ERROR: Failed to read confidence: Invalid column type Text at index: 10, name: confidence"},
      {"confidence", "0.25", "(read)"},
      {"source_event_seq", "'7'",
       "DB_ERROR: Failed to read source_event_seq: Invalid column type Text at index: 9, name: source_event_seq"},
      {"archive_reason", "X'00'",
       "DB_ERROR: Failed to read archive_reason: Invalid column type Blob at index: 18, name: archive_reason"},
  };
  for (const Case& c : memory_cases) {
    // The memory decoder reads from column 0: the lead column is left out.
    std::string query = select_of(memory, c.column, c.value);
    // The cut goes by length alone, so this literal must match the start that select_of builds,
    // down to the comma and space.
    query.replace(0, std::string("SELECT 'lead' AS lead, ").size(), "SELECT ");
    auto st = row_of(query);
    EXPECT_EQ(error_of(harness::memory::decode_memory_row(st)), c.want) << c.column;
  }
}

TEST_F(RowReaderTest, WorkspaceAndRetentionReadersKeepTheirTexts) {
  const auto ws = register_dir(make_dir("w"));
  // Lets this connection store values that a CHECK constraint would otherwise refuse.
  exec("PRAGMA ignore_check_constraints = ON");

  exec("UPDATE workspaces SET schema_version = -1 WHERE workspace_id = '" + ws.workspace_id + "'");
  EXPECT_EQ(error_of(harness::workspace::get_workspace(db(), ws.workspace_id, roots)),
            "DB_ERROR: Failed to query workspace '" + ws.workspace_id + "': Integer -1 out of range at index 11");
  // The version goes back to 1 in the same update, so repo_remote is the one bad column. A blob
  // stays a blob in a text column, as SQLite's type affinity does not convert it.
  exec("UPDATE workspaces SET schema_version = 1, repo_remote = X'41' WHERE workspace_id = '" + ws.workspace_id + "'");
  EXPECT_EQ(error_of(harness::workspace::get_workspace(db(), ws.workspace_id, roots)),
            "DB_ERROR: Failed to query workspace '" + ws.workspace_id +
                "': Invalid column type Blob at index: 4, name: repo_remote");
  // Puts the workspace row right again, so the errors below come from the tables they are about.
  exec("UPDATE workspaces SET repo_remote = NULL WHERE workspace_id = '" + ws.workspace_id + "'");

  exec("INSERT INTO tasks (task_id, workspace_id, title, objective, status, baseline_git_state_json, "
       "started_by_json, created_at, updated_at) VALUES ('t_1', '" + ws.workspace_id +
       "', CAST(X'FF' AS TEXT), 'o', 'completed', '{}', '{}', '1', '2')");
  // Here the byte FF is an error, while the event decoder above reads it in a summary.
  EXPECT_EQ(error_of(harness::governance::compute_record_expected_state_sha256(db(), ws.workspace_id, "task", "t_1")),
            "DB_ERROR: Invalid UTF-8 text at index: 2, name: title");

  exec("INSERT INTO governance_policies (policy_id, workspace_id, policy_version, policy_json, policy_sha256, "
       "created_at, authenticated_account, client_label, change_reason) VALUES ('p_1', '" + ws.workspace_id +
       "', 4294967296, '{}', 'h', '1', 'me', NULL, 'r')");
  // The text names the column without the words "Failed to read" that the decoders use.
  EXPECT_EQ(error_of(harness::governance::get_retention_policy(db(), ws.workspace_id, roots)),
            "DB_ERROR: policy_version: Integer 4294967296 out of range at index 2");
  // The version is brought back into range first, so that client_label is what fails.
  exec("UPDATE governance_policies SET policy_version = 1, client_label = X'41'");
  EXPECT_EQ(error_of(harness::governance::get_retention_policy(db(), ws.workspace_id, roots)),
            "DB_ERROR: client_label: Invalid column type Blob at index: 7, name: client_label");
}

}  // namespace
}  // namespace harness_test
