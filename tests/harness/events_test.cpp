// The event journal on a real harness.db: append with masking, paging, filters, strict decoding.
#include "harness/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/db_open.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace {

using namespace harness::events;

// Gives each test its own database file with two workspaces and two tasks, both tasks in ws_1, and
// no events. The tests rely on that empty start: they compare event_seq with literal numbers, the
// first append being 1.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a null
    // db.
    auto conn = harness::open_harness_database(dir.file("harness.db").string());
    ASSERT_TRUE(conn) << conn.error();
    db = std::move(*conn);
    // The workspaces go in ahead of the tasks that refer to them. Events need them as well: an
    // append for an unknown workspace is refused by a foreign key.
    exec(
        "INSERT INTO workspaces (workspace_id, name, canonical_root, repo_kind, stack_tags_json,"
        " instruction_refs_json, created_at, last_seen_at) VALUES"
        " ('ws_1', 'one', '/w1', 'none', '[]', '[]', '1', '1'),"
        " ('ws_2', 'two', '/w2', 'none', '[]', '[]', '1', '1');"
        "INSERT INTO tasks (task_id, workspace_id, title, objective, status, baseline_git_state_json,"
        " started_by_json, created_at, updated_at) VALUES"
        " ('task_1', 'ws_1', 't', 'o', 'in_progress', '{}', '{}', '1', '1'),"
        " ('task_2', 'ws_1', 't', 'o', 'paused', '{}', '{}', '1', '1');");
  }

  // ASSERT_TRUE leaves this helper but not the calling test, which carries on with the failure
  // recorded.
  void exec(const std::string& sql) {
    auto done = sqlite::exec(db.get(), sql);
    ASSERT_TRUE(done) << done.error();
  }

  // Returns the first column of the first row, so the query must yield at least one row. Numbers
  // come back as text, which is why counts are compared with "0" and "1".
  std::string column_text(const std::string& sql) {
    auto st = sqlite::prepare(db.get(), sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_text(0);
  }

  // The smallest event the tests use. Status, task and the other optional fields keep their
  // defaults, so a test sets just the fields it is about.
  static NewEvent event(std::string summary = "Read 'a.txt'") {
    NewEvent e;
    e.workspace_id = "ws_1";
    e.kind = EventKind::Read;
    e.tool_name = "read_file";
    e.summary = std::move(summary);
    return e;
  }

  // For appends that must succeed: a failure is recorded and a default record returned so that the
  // test can go on. A test that expects an error calls append_event itself.
  EventRecord append(NewEvent e) {
    auto r = append_event(db.get(), std::move(e), clock);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : EventRecord{};
  }

  // Keeps the order of the result, so one comparison checks both which events came back and how
  // they were sorted. A failed read also gives an empty list, but it records a failure first, so
  // it cannot pass for a query that matched nothing.
  std::vector<std::int64_t> seqs(const Result<std::vector<EventRecord>>& events) {
    EXPECT_TRUE(events) << events.error();
    std::vector<std::int64_t> out;
    if (events) {
      for (const auto& e : *events) out.push_back(e.event_seq);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the connection declared below goes before the
  // folder that holds its file.
  test_support::TempDir dir;
  sqlite::Connection db;
  // The clock counts milliseconds while events store whole seconds as text: 1700000000123 becomes
  // "1700000000" and the last 123 ms are dropped.
  util::Clock clock = util::fixed_clock(1'700'000'000'123);
};

TEST_F(Journal, AppendMasksSummaryAndNoteAndRecordsRedaction) {
  // The mask takes the key together with its value: "password=hunter2" turns into a single
  // [REDACTED], and the words after it stay.
  NewEvent e = event("login with password=hunter2 then more words");
  e.task_id = "task_1";
  e.client_note = "note with ghp_secret";
  e.target_refs = {"src/a.rs", "b"};
  e.exit_code = -2;
  e.duration_ms = 15;
  const EventRecord rec = append(std::move(e));

  EXPECT_TRUE(rec.event_id.starts_with("evt_"));
  // Four characters of "evt_" and 32 more make 36.
  EXPECT_EQ(rec.event_id.size(), 36u);
  EXPECT_EQ(rec.timestamp, "1700000000");
  EXPECT_EQ(rec.summary, "login with [REDACTED] then more words");
  // Both summary fields hold the masked text, so the original wording does not survive in the
  // second one.
  EXPECT_EQ(rec.observed_summary, rec.summary);
  EXPECT_EQ(rec.client_note, "note with [REDACTED]");
  EXPECT_TRUE(rec.redaction.applied);
  EXPECT_EQ(column_text("SELECT redaction_json FROM events"),
            R"({"applied":true,"reason":"Sensitive token or credential redacted from journal entry"})");
  // Reads the column itself, which shows that masking happens before the insert and not just in
  // the returned record.
  EXPECT_EQ(column_text("SELECT summary FROM events"), "login with [REDACTED] then more words");
  EXPECT_EQ(column_text("SELECT target_refs_json FROM events"), R"(["src/a.rs","b"])");

  auto back = get_last_event_for_task(db.get(), "task_1");
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->event_seq, rec.event_seq);
  EXPECT_EQ((*back)->client_note, "note with [REDACTED]");
  EXPECT_EQ((*back)->exit_code, -2);
  EXPECT_EQ((*back)->target_refs, (std::vector<std::string>{"src/a.rs", "b"}));
  // Comparing the JSON forms covers the fields not checked one by one: the record returned by the
  // append must match the one decoded from its row.
  EXPECT_EQ(to_json(**back), to_json(rec));
}

TEST_F(Journal, NothingToMaskStoresAppliedFalse) {
  const EventRecord rec = append(event());
  EXPECT_FALSE(rec.redaction.applied);
  // Without masking the reason key is left out of the stored JSON; it is not written as null.
  EXPECT_EQ(column_text("SELECT redaction_json FROM events"), R"({"applied":false})");
}

TEST_F(Journal, LongSummaryIsCutWithoutCountingAsMasking) {
  const EventRecord rec = append(event(std::string(1500, 'x')));
  // The limit is 1000 characters including the dots: 997 kept plus 3 for "...". Cutting does not
  // set the redaction flag, which is kept for masked secrets.
  EXPECT_EQ(rec.summary, std::string(997, 'x') + "...");
  EXPECT_FALSE(rec.redaction.applied);
  EXPECT_EQ(column_text("SELECT summary FROM events"), std::string(997, 'x') + "...");
}

TEST_F(Journal, EventSeqIsTheJournalPosition) {
  const auto a = append(event());
  const auto b = append(event());
  EXPECT_EQ(b.event_seq, a.event_seq + 1);
}

TEST_F(Journal, FailedAppendLeavesNoRow) {
  NewEvent e = event();
  e.workspace_id = "ws_missing";
  // Calls append_event directly because the append helper would record this expected error as a
  // failure.
  auto r = append_event(db.get(), std::move(e), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB_ERROR: Failed to append journal event: FOREIGN KEY constraint failed");
  EXPECT_EQ(column_text("SELECT COUNT(*) FROM events"), "0");
}

// The append takes part in a transaction the caller has already opened: its row disappears with
// the caller's rollback and stays with the caller's commit. Each block ends the life of its
// transaction object before the next one begins.
TEST_F(Journal, AppendInsideCallersTransactionFollowsIt) {
  {
    auto tx = sqlite::begin(db.get());
    ASSERT_TRUE(tx);
    append(event());
    tx->rollback();
  }
  EXPECT_EQ(column_text("SELECT COUNT(*) FROM events"), "0");
  {
    auto tx = sqlite::begin(db.get());
    ASSERT_TRUE(tx);
    append(event());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(column_text("SELECT COUNT(*) FROM events"), "1");
}

// The JSON has two conventions for a missing value. Fields in the first list keep their key with
// null, and those in the second drop the key, so a reader of the JSON must be ready for both.
TEST_F(Journal, AbsentOptionalsAreNullOrLeftOutByField) {
  const auto json = to_json(append(event()));
  for (const char* null_key : {"task_id", "request_id", "change_id", "before_sha256", "after_sha256", "exit_code"}) {
    ASSERT_TRUE(json.contains(null_key)) << null_key;
    EXPECT_TRUE(json[null_key].is_null()) << null_key;
  }
  for (const char* absent_key : {"operation_id", "checkpoint_id", "client_note"}) {
    EXPECT_FALSE(json.contains(absent_key)) << absent_key;
  }
  EXPECT_EQ(json["redaction"], util::Json::parse(R"({"applied":false})"));
  EXPECT_EQ(json["observed_summary"], "Read 'a.txt'");
  EXPECT_EQ(json["kind"], "read");
  EXPECT_EQ(json["status"], "succeeded");
}

TEST_F(Journal, LimitsDefaultCapAndZero) {
  for (int i = 0; i < 120; ++i) append(event());
  // The optional arguments are, in order, task, workspace, limit, before cursor, after cursor and
  // kind. With no limit the newest 30 of the 120 events come back, 120 down to 91.
  const auto by_default = seqs(get_events(db.get(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt));
  ASSERT_EQ(by_default.size(), 30u);
  EXPECT_EQ(by_default.front(), 120);  // newest first
  EXPECT_EQ(by_default.back(), 91);
  // A limit of 500 is cut to 100 without an error; 120 rows are enough to show the cap.
  EXPECT_EQ(seqs(get_events(db.get(), std::nullopt, std::nullopt, 500, std::nullopt, std::nullopt, std::nullopt))
                .size(),
            100u);
  // Zero is taken literally and gives an empty list; it does not fall back to the default of 30.
  EXPECT_TRUE(
      seqs(get_events(db.get(), std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt)).empty());
}

TEST_F(Journal, CursorsAfterAscendsBeforeWins) {
  for (int i = 0; i < 20; ++i) append(event());
  // The after cursor is exclusive and turns the order round: after 10 the page is 11, 12, 13, the
  // oldest of the newer events, so a reader can follow the journal forward without gaps.
  const auto after = seqs(get_events(db.get(), std::nullopt, std::nullopt, 3, std::nullopt, 10, std::nullopt));
  EXPECT_EQ(after, (std::vector<std::int64_t>{11, 12, 13}));
  // With both cursors given, the before cursor sets the direction: 9, 8, 7 downwards from 10.
  // Paging forward from 5 would have given 6, 7, 8.
  const auto before = seqs(get_events(db.get(), std::nullopt, std::nullopt, 3, 10, 5, std::nullopt));
  EXPECT_EQ(before, (std::vector<std::int64_t>{9, 8, 7}));
}

// The numbers beside the appends are the event_seq values that the expectations use.
TEST_F(Journal, FiltersByTaskWorkspaceAndKind) {
  NewEvent in_task = event();
  in_task.task_id = "task_1";
  append(std::move(in_task));  // 1
  NewEvent other_ws = event();
  other_ws.workspace_id = "ws_2";
  other_ws.kind = EventKind::Execution;
  append(std::move(other_ws));  // 2
  NewEvent mutation = event();
  mutation.kind = EventKind::Mutation;
  mutation.task_id = "task_2";
  append(std::move(mutation));  // 3

  // A nullopt converts to whichever optional type a parameter has, so this one name can stand for
  // any filter left open.
  const auto all = std::nullopt;
  EXPECT_EQ(seqs(get_events(db.get(), std::string("task_1"), all, all, all, all, all)),
            (std::vector<std::int64_t>{1}));
  EXPECT_EQ(seqs(get_events(db.get(), all, std::string("ws_1"), all, all, all, all)),
            (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(seqs(get_events(db.get(), all, all, all, all, all, EventKind::Execution)),
            (std::vector<std::int64_t>{2}));
  // Filters are combined with AND. ws_1 has events and there is an execution event, but that one
  // belongs to ws_2, so nothing matches.
  EXPECT_EQ(seqs(get_events(db.get(), all, std::string("ws_1"), all, all, all, EventKind::Execution)),
            (std::vector<std::int64_t>{}));
}

// A task without events is a successful call holding no value, so callers must check the result
// and then the optional inside it.
TEST_F(Journal, LastEventOfTaskWithoutEventsIsNone) {
  auto last = get_last_event_for_task(db.get(), "task_2");
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(last->has_value());
}

// The duration is unsigned in the record but signed in the database. A stored -5 must read as 0
// and not wrap round to a huge number.
TEST_F(Journal, NegativeStoredDurationReadsAsZero) {
  append(event());
  exec("UPDATE events SET duration_ms = -5");
  auto events = get_events(db.get(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(events->at(0).duration_ms, 0u);
}

// One way to damage a stored row and the error it must cause. The name becomes part of the test's
// name, so it must be unique and use just letters, digits and underscores.
struct CorruptCase {
  const char* name;
  const char* update;  // applied to the second of two rows
  // Compared as a prefix, so a case may stop where the JSON parser's own wording begins. "{id}"
  // stands for the event's id, which is not known until the row is appended.
  std::string expected_prefix;
};

class CorruptRows : public Journal, public ::testing::WithParamInterface<CorruptCase> {};

// The first row stays valid, so the test shows that one bad row fails the whole read instead of
// being skipped.
TEST_P(CorruptRows, FailTheWholeReadNamingTheEvent) {
  append(event());
  const EventRecord bad = append(event());
  // Without this the schema's CHECK constraints could refuse the bad values before the decoder
  // ever sees them. The setting belongs to this connection, which ends with the test.
  exec("PRAGMA ignore_check_constraints = ON");
  exec(std::string("UPDATE events SET ") + GetParam().update + " WHERE event_seq = " + std::to_string(bad.event_seq));
  std::string expected = GetParam().expected_prefix;
  const std::string placeholder = "{id}";
  // Replaces the first placeholder. The duration case has none, because its error does not name
  // the event, and its text is used unchanged.
  if (const auto at = expected.find(placeholder); at != std::string::npos) expected.replace(at, placeholder.size(), bad.event_id);

  auto events = get_events(db.get(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(events);
  EXPECT_TRUE(events.error().starts_with(expected)) << events.error();
}

// The columns count characters from 1. In ["a",5] the 5 is the 6th, and in {"reason":"x"} the
// closing brace, where the missing field is noticed, is the 14th. 'abc' cannot be turned into a
// number, so SQLite keeps it as text and the typed read of duration_ms refuses it.
INSTANTIATE_TEST_SUITE_P(
    Table, CorruptRows,
    ::testing::Values(
        CorruptCase{"kind", "kind = 'Read'", "JOURNAL_EVENT_CORRUPT: Invalid kind 'Read' in event '{id}'"},
        CorruptCase{"status", "status = 'ok'", "JOURNAL_EVENT_CORRUPT: Invalid status 'ok' in event '{id}'"},
        CorruptCase{"target_refs_not_json", "target_refs_json = '[\"a\",'",
                    "JOURNAL_EVENT_CORRUPT: Malformed target_refs JSON in event '{id}': "},
        CorruptCase{"target_refs_number", "target_refs_json = '[\"a\",5]'",
                    "JOURNAL_EVENT_CORRUPT: Malformed target_refs JSON in event '{id}': invalid type: integer `5`, "
                    "expected a string at line 1 column 6"},
        CorruptCase{"redaction_missing_applied", "redaction_json = '{\"reason\":\"x\"}'",
                    "JOURNAL_EVENT_CORRUPT: Malformed redaction JSON in event '{id}': missing field `applied` at line 1 "
                    "column 14"},
        CorruptCase{"redaction_duplicate", "redaction_json = '{\"applied\":false,\"applied\":true}'",
                    "JOURNAL_EVENT_CORRUPT: Malformed redaction JSON in event '{id}': duplicate field `applied`"},
        CorruptCase{"duration_text", "duration_ms = 'abc'", "DB_ERROR: Failed to read duration_ms: Invalid column type Text"}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST_F(Journal, RedactionWithUnknownKeysReads) {
  // Spaces around the object are accepted, an unknown key is skipped together with its nested
  // value, and a null reason reads the same as a missing one.
  auto r = redaction_from_json(R"( {"extra":[1,{"x":2}],"applied":true,"reason":null} )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->applied);
  EXPECT_FALSE(r->reason);
}

TEST(EventWords, ReadersAreExactAndCaseSensitive) {
  EXPECT_EQ(event_kind_from_str("task_lifecycle"), EventKind::TaskLifecycle);
  EXPECT_EQ(event_kind_from_str("discovery"), EventKind::Discovery);
  EXPECT_FALSE(event_kind_from_str("Discovery"));
  EXPECT_FALSE(event_kind_from_str(""));
  EXPECT_EQ(event_status_from_str("timed_out"), EventStatus::TimedOut);
  // Near misses are refused: the stored word is "timed_out", and "timeout" gives no value.
  EXPECT_FALSE(event_status_from_str("timeout"));
  EXPECT_STREQ(to_word(EventStatus::Cancelled), "cancelled");
}

struct ReasonCase {
  std::string error;
  std::string code;
};

// The cases show the order of the search. The word before the colon, with spaces trimmed, is tried
// first, and some codes fold into a shared one, such as EXECUTABLE_NOT_FOUND into
// BINARY_NOT_FOUND. Otherwise phrases in the text decide, so "SECURITY_BLOCKED: request denied by
// policy" gives USER_DENIED. Text that matches nothing, the empty string included, gives
// SECURITY_BLOCKED.
TEST(SafeReasonCode, Table) {
  const std::vector<ReasonCase> cases = {
      {"USER_DENIED: no", "USER_DENIED"},
      {"  CWD_REQUIRED : x", "CWD_REQUIRED"},
      {"EXECUTABLE_NOT_FOUND: git", "BINARY_NOT_FOUND"},
      {"BINARY_NOT_FOUND: git", "BINARY_NOT_FOUND"},
      {"APPROVAL_TIMEOUT: Request was not approved within 60 seconds", "APPROVAL_TIMEOUT"},
      {"COMMAND_REQUIRED: x", "COMMAND_REQUIRED"},
      {"EXECUTION_FAILED: x", "EXECUTION_FAILED"},
      {"DANGEROUS_PROGRAM: rm", "DANGEROUS_COMMAND_BLOCKED"},
      {"DANGEROUS_COMMAND_BLOCKED: rm", "DANGEROUS_COMMAND_BLOCKED"},
      {"APPROVAL_CANCELLED: x", "APPROVAL_CANCELLED"},
      {"TOCTOU_CWD_BLOCKED: x", "TOCTOU_CWD_BLOCKED"},
      {"TOCTOU_BINARY_BLOCKED: x", "TOCTOU_BINARY_BLOCKED"},
      {"TOCTOU_ARGUMENT_BLOCKED: x", "TOCTOU_ARGUMENT_BLOCKED"},
      {"INLINE_EVAL_BLOCKED: -c", "ARGUMENT_VALIDATION_FAILED"},
      {"ARGUMENT_VALIDATION_FAILED: x", "ARGUMENT_VALIDATION_FAILED"},
      {"PATH_OUTSIDE_ALLOWED_ROOT: /etc", "PATH_OUTSIDE_ALLOWED_ROOT"},
      {"SECURITY_BLOCKED: request denied by policy", "USER_DENIED"},
      {"OTHER: file does not exist", "BINARY_NOT_FOUND"},
      {"No such file or directory", "BINARY_NOT_FOUND"},
      {"cwd is outside Allowed Roots", "PATH_OUTSIDE_ALLOWED_ROOT"},
      {"the wait timed out", "APPROVAL_TIMEOUT"},
      {"it was cancelled", "APPROVAL_CANCELLED"},
      {"something else entirely", "SECURITY_BLOCKED"},
      {"", "SECURITY_BLOCKED"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_reason_code(c.error), c.code) << c.error;
}

TEST(Summaries, CommandDiscoveryAndBlocked) {
  // The program's path is reduced to its last component, and a working directory of "." or "" is
  // left out of the text.
  EXPECT_EQ(format_command_summary("/usr/bin/git", 2, 0, 15, std::string(".")), "Executed 'git' (2 args) -> exit 0 (15ms)");
  EXPECT_EQ(format_command_summary("/usr/bin/git", 2, std::nullopt, 15, std::string("/w")),
            "Executed 'git' (2 args) in '/w' -> no exit code (15ms)");
  EXPECT_EQ(format_command_summary("make", 0, -1, 3, std::string("")), "Executed 'make' (0 args) -> exit -1 (3ms)");
  // Just the reason code derived from the error is printed. The "rm -rf /" in the error text does
  // not reach the summary.
  EXPECT_EQ(format_command_blocked_summary("/bin/rm", 3, "DANGEROUS_PROGRAM: rm -rf /", std::nullopt),
            "Blocked 'rm' (3 args) -> reason_code = DANGEROUS_COMMAND_BLOCKED");
  EXPECT_EQ(format_discovery_summary("Listed", "src", std::string("12 entries")), "Listed 'src' (12 entries)");
  // An empty detail is treated like a missing one, so no empty brackets appear.
  EXPECT_EQ(format_discovery_summary("Listed", "src", std::string("")), "Listed 'src'");
  EXPECT_EQ(format_discovery_summary("Read", "a.txt", std::nullopt), "Read 'a.txt'");
}

// Paths are compared component by component and not as strings: /wx/a begins with "/w" but lies
// outside it and comes back unchanged. Doubled slashes, "." parts and a trailing slash on the root
// make no difference, and the root itself becomes ".".
TEST(WorkspaceRelative, ComponentWise) {
  EXPECT_EQ(to_workspace_relative("/w/src/a.rs", "/w"), "src/a.rs");
  EXPECT_EQ(to_workspace_relative("/w", "/w"), ".");
  EXPECT_EQ(to_workspace_relative("/w/", "/w"), ".");
  EXPECT_EQ(to_workspace_relative("/other/a", "/w"), "/other/a");
  EXPECT_EQ(to_workspace_relative("/wx/a", "/w"), "/wx/a");
  EXPECT_EQ(to_workspace_relative("/w//src/./b", "/w/"), "src/b");
}

}  // namespace
