// The migration ladder on databases built at earlier versions.
#include "harness/migrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_test_util.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

namespace migrations = harness::migrations;
using db_test::columns;
using db_test::exec;
using db_test::rows;
using db_test::scalar;
using test_support::TempDir;

// The parent row that the other inserts refer to as 'ws_1'. The columns are named, so the
// statement works at each version it is used on, 6 to 9, whatever columns the table has gained by
// then.
constexpr const char* kWorkspace =
    "INSERT INTO workspaces (workspace_id, name, canonical_root, repo_kind, stack_tags_json, instruction_refs_json, "
    "created_at, last_seen_at) VALUES ('ws_1', 'w', '/w', 'git', '[]', '[]', '1', '1');";

// A new database file for each test. Members are destroyed in reverse order, so the connection
// closes before its directory is removed; db is borrowed from conn and must not be closed
// separately.
struct LadderDb : ::testing::Test {
  TempDir dir;
  sqlite::Connection conn;
  sqlite3* db = nullptr;

  void SetUp() override {
    conn = db_test::open_fast(dir.file("harness.db").string());
    db = conn.get();
    ASSERT_NE(db, nullptr);
  }

  // Climbs to the given version and stops there. Tests call it several times with rising versions
  // and change the schema or add rows in between, which is how they imitate a database with a
  // particular past.
  void build_at(int version) {
    auto built = migrations::run_migrations_up_to(db, version);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(*migrations::current_version(db), version);
  }

  // Runs the remaining versions up to the latest, from wherever build_at stopped.
  void migrate() {
    auto done = migrations::run_migrations(db);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(*migrations::current_version(db), migrations::kLatestVersion);
  }
};

// The reference for the comparison below: the schema that an empty database gets from a full run.
// It reports with EXPECT because it returns a value.
std::vector<std::string> fresh_schema() {
  TempDir dir;
  auto conn = db_test::open_fast(dir.file("fresh.db").string());
  EXPECT_TRUE(migrations::run_migrations(conn.get()));
  return db_test::schema(conn.get());
}

// An upgraded database must not differ from a new one, whichever version it started from.
TEST_F(LadderDb, EveryEarlierVersionEndsWithTheFreshSchema) {
  const auto expected = fresh_schema();
  // Version 0 is the database before any migration. The latest version is left out, as nothing
  // would remain to run.
  for (int version = 0; version < migrations::kLatestVersion; ++version) {
    // A database of its own for each starting version; the fixture's one would already be migrated
    // after the first round.
    TempDir other;
    auto conn = db_test::open_fast(other.file("harness.db").string());
    ASSERT_TRUE(migrations::run_migrations_up_to(conn.get(), version));
    EXPECT_EQ(*migrations::current_version(conn.get()), version);
    auto done = migrations::run_migrations(conn.get());
    ASSERT_TRUE(done) << "from " << version << ": " << done.error();
    EXPECT_EQ(db_test::schema(conn.get()), expected) << "from " << version;
    // schema_meta gets one row per version, so the full count shows that no version was skipped or
    // recorded twice along the way.
    EXPECT_EQ(scalar(conn.get(), "SELECT COUNT(*) FROM schema_meta"), std::to_string(migrations::kLatestVersion));
  }
}

TEST_F(LadderDb, TableAndColumnChecks) {
  // At version 4 the events table exists but memories does not, which gives one present and one
  // absent table to ask about.
  build_at(4);
  EXPECT_EQ(migrations::table_exists(db, "events"), true);
  EXPECT_EQ(migrations::table_exists(db, "memories"), false);
  EXPECT_EQ(migrations::column_exists(db, "events", "client_note"), true);
  // "client" is the start of a real column name, so this fails if names are compared by prefix.
  EXPECT_EQ(migrations::column_exists(db, "events", "client"), false);
  // A missing table is an ordinary "no". The next check differs: there the result itself is an
  // error and holds no value.
  EXPECT_EQ(migrations::column_exists(db, "memories", "key"), false);
  EXPECT_FALSE(migrations::column_exists(db, "events)", "x"));  // the pragma cannot be prepared
}

// Columns that older builds may already have added: the version then adds only its row.
TEST_F(LadderDb, VersionsSkipColumnsAlreadyPresent) {
  // Stops before the fingerprint columns exist and adds them by hand. SQLite refuses to add a
  // column twice, so the ladder gets past this point only by looking for the column first.
  build_at(1);
  exec(db, "ALTER TABLE workspaces ADD COLUMN repo_fingerprint TEXT;"
           "ALTER TABLE workspaces ADD COLUMN repo_fingerprint_version INTEGER;");
  // The same for a column that arrives after version 11.
  build_at(11);
  exec(db, "ALTER TABLE events ADD COLUMN operation_id TEXT;");
  migrate();
  EXPECT_EQ(columns(db, "workspaces").size(), 13u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'operation_id'"), "1");
  // A version that finds its column in place must still record its row, or the ladder would not
  // count it as done.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM schema_meta"), std::to_string(migrations::kLatestVersion));
}

// Tables made by older builds without a column that version 14 repairs.
TEST_F(LadderDb, Version14AddsMissingClientNoteAndAccount) {
  // At version 3 there is no events table yet, so the one made here takes the place of the one
  // from version 4. It lacks client_note, and version 4 leaves it as it is.
  build_at(3);
  exec(db,
       "CREATE TABLE events (event_seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
       "workspace_id TEXT NOT NULL, task_id TEXT, timestamp TEXT NOT NULL, kind TEXT NOT NULL, tool_name TEXT NOT NULL, "
       "request_id TEXT, status TEXT NOT NULL, target_refs_json TEXT NOT NULL DEFAULT '[]', summary TEXT NOT NULL);");
  // The same trick one step before version 9, with a retention_runs table that has no
  // authenticated_account.
  build_at(8);
  exec(db,
       "CREATE TABLE retention_runs (run_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, policy_id TEXT NOT NULL, "
       "mode TEXT NOT NULL, started_at TEXT NOT NULL, completed_at TEXT NOT NULL, client_label TEXT, cutoff_time TEXT "
       "NOT NULL, result_summary_json TEXT NOT NULL DEFAULT '{}');");
  exec(db, kWorkspace);
  // A row that exists before the missing column is added, to see what it receives as its value.
  exec(db, "INSERT INTO retention_runs (run_id, workspace_id, policy_id, mode, started_at, completed_at, cutoff_time) "
           "VALUES ('run_old', 'ws_1', 'default', 'plan', '1', '1', '1')");
  // Stopping at 13 shows that the column is still missing there, so it is version 14 that adds it
  // and not an earlier step.
  build_at(13);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'client_note'"), "0");
  migrate();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'client_note'"), "1");
  // The old row gets a placeholder account, since nobody was recorded for it. Its policy is the
  // built-in 'default', which has no row in governance_policies, hence policy_persisted 0.
  EXPECT_EQ(rows(db, "SELECT run_id, authenticated_account, policy_persisted FROM retention_runs"),
            std::vector<std::string>{"run_old|legacy_unknown|0"});
}

// Version 6 knows just is_active. Version 7 copies the rows to a new table with a sequence number
// and a lifecycle state.
TEST_F(LadderDb, Version7RebuildsVersion6Memories) {
  build_at(6);
  exec(db, kWorkspace);
  // Inserted out of creation order: the rebuild numbers them by created_at.
  exec(db,
       "INSERT INTO memories (memory_id, workspace_id, category, key, content, is_active, created_at, updated_at, "
       "archived_at, archive_reason) VALUES "
       "('mem_c', 'ws_1', 'decision', 'k1', 'c', 1, '300', '300', NULL, NULL),"
       "('mem_a', 'ws_1', 'decision', 'k1', 'a', 0, '100', '150', '150', 'replaced'),"
       "('mem_b', 'ws_1', 'gotcha', 'k2', 'b', 1, '200', '200', NULL, NULL)");
  // Numbers follow created_at: 100, 200, 300 become 1, 2, 3. An active flag of 1 gives "active"
  // and 0 gives "archived", with archive time and reason carried over. mem_a and mem_c share a
  // key, but version 7 does not guess a link between them.
  build_at(7);
  EXPECT_EQ(rows(db, "SELECT memory_seq, memory_id, lifecycle_state, is_active, supersedes_memory_id, archived_at, "
                     "archive_reason, content FROM memories ORDER BY memory_seq"),
            (std::vector<std::string>{"1|mem_a|archived|0|NULL|150|replaced|a", "2|mem_b|active|1|NULL|NULL|NULL|b",
                                      "3|mem_c|active|1|NULL|NULL|NULL|c"}));
  // The old index goes away with the old table, and the working name of the new table must not
  // remain after the rename.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memories_created_at'"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memories_v7_new'"), "0");
  // The link column refers to its own table. After the rename it has to point to "memories", not
  // to the working name under which the table was built. "table" and "from" are quoted because
  // they are SQL keywords.
  EXPECT_EQ(rows(db, "SELECT \"table\" FROM pragma_foreign_key_list('memories') WHERE \"from\" = "
                     "'supersedes_memory_id'"),
            std::vector<std::string>{"memories"});
  // The rowid order of sqlite_master is the order of creation here, so this checks the sequence of
  // the indexes too. The name filter leaves out the ones SQLite makes itself for UNIQUE columns.
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'memories' AND name LIKE "
                     "'idx_%' ORDER BY rowid"),
            (std::vector<std::string>{"idx_memories_workspace_category", "idx_memories_workspace_lifecycle",
                                      "idx_memories_workspace_active", "idx_memories_task", "idx_memories_checkpoint",
                                      "idx_memories_supersedes", "idx_memories_pagination",
                                      "idx_memories_unique_active_key"}));
}

TEST_F(LadderDb, Version7KeepsATableThatAlreadyHasTheLifecycle) {
  build_at(5);
  // Made at version 5, before the ladder has a memories table, and already in the shape that
  // version 7 would produce.
  exec(db, R"(CREATE TABLE memories (
    memory_seq INTEGER PRIMARY KEY AUTOINCREMENT, memory_id TEXT NOT NULL UNIQUE, workspace_id TEXT NOT NULL,
    task_id TEXT, checkpoint_id TEXT, category TEXT NOT NULL, key TEXT NOT NULL, content TEXT NOT NULL,
    tags_json TEXT NOT NULL DEFAULT '[]', source_event_seq INTEGER, confidence REAL NOT NULL DEFAULT 1.0,
    provenance_json TEXT NOT NULL DEFAULT '{}', lifecycle_state TEXT NOT NULL DEFAULT 'active',
    supersedes_memory_id TEXT, is_active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL, archived_at TEXT, archive_reason TEXT);)");
  build_at(6);
  exec(db, kWorkspace);
  // Sequence and creation time disagree on purpose. A rebuild would number mem_new first, because
  // 100 comes before 900; keeping 7 and 9, the superseded state and the link proves that the table
  // was left alone.
  exec(db,
       "INSERT INTO memories (memory_seq, memory_id, workspace_id, category, key, content, lifecycle_state, "
       "supersedes_memory_id, is_active, created_at, updated_at) VALUES "
       "(7, 'mem_old', 'ws_1', 'decision', 'k', 'o', 'superseded', NULL, 0, '900', '900'),"
       "(9, 'mem_new', 'ws_1', 'decision', 'k', 'n', 'active', 'mem_old', 1, '100', '100')");
  build_at(7);
  EXPECT_EQ(rows(db, "SELECT memory_seq, memory_id, lifecycle_state, supersedes_memory_id FROM memories ORDER BY "
                     "memory_seq"),
            (std::vector<std::string>{"7|mem_old|superseded|NULL", "9|mem_new|active|mem_old"}));
}

// ---- Version 8: the lifecycle repair, as timelines -------------------------------------------

struct Memory {
  const char* id;
  // Decides which memory counts as newer. The test gives all rows the same creation time, so
  // nothing else can.
  int seq;
  const char* state;  // after version 7
  int is_active;
  const char* archived_at;     // nullptr: NULL
  const char* archive_reason;  // nullptr: NULL
  // Most rows share one key and category and have no link, so these come last and can be left out.
  const char* key = "k";
  const char* supersedes = nullptr;
  const char* category = "decision";
};

// One journal row. The order in the list is the order of events, as the database numbers them on
// insertion; refs is the JSON text of the target list.
struct Event {
  const char* tool;
  std::string summary;
  const char* refs;
  const char* status = "succeeded";
};

// One history for a database of its own: the memories as version 7 left them, the events in order,
// and the rows that version 8 must make of the two.
struct Timeline {
  const char* name;
  std::vector<Memory> memories;
  std::vector<Event> events;
  // memory_id|lifecycle_state|supersedes_memory_id|is_active|archive_reason, by memory_seq
  std::vector<std::string> expected;
};

// For text without quotes, which it does not escape. Keys, summaries and references go through
// quoted() instead.
std::string quoted_or_null(const char* text) { return text == nullptr ? "NULL" : "'" + std::string(text) + "'"; }

// Doubles each single quote, as SQL text needs: it's becomes 'it''s'. One timeline has such a key.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The wording matters, because version 8 parses it. A superseding summary names the old memory
// only; which memory was promoted is found in the second reference or, where that is missing, has
// to be inferred.
const std::string kPromoteA = "Promoted memory [decision]: 'k' to active";
const std::string kPromoteBOverA = "Promoted memory [decision]: 'k' to active (supersedes 'mem_a')";
const std::string kProposeK = "Proposed candidate memory [decision]: 'k'";
const std::string kArchiveK = "Archived memory [decision]: 'k'";
// Written as the archive reason when the journal does not explain why a memory is inactive.
constexpr const char* kUncertain = "MEMORY_MIGRATION_HISTORY_UNCERTAIN";

// Successors are inferred when an event does not name them. In the first "supersede, supersede,
// forget" case the opening event replaces mem_a and the next one replaces mem_b, so mem_b must
// have been the successor of mem_a. After mem_b comes a forget, and the one newer inactive memory
// is mem_c, so it is linked to mem_b and stays archived. With mem_d present there are two choices,
// and neither is linked.
std::vector<Timeline> timelines() {
  // The uncertain marker goes to archived memories that have neither time nor reason: with a time
  // of '50' mem_b keeps its NULL, and a reason such as "kept" is not overwritten. An id that no
  // memory has stops the replay for its whole key, while events that failed or cannot be parsed
  // are passed over one by one. A proposal that was never archived goes back to candidate.
  return {
      {"no events: archived memories without time and reason become uncertain",
       {{"mem_a", 1, "archived", 0, nullptr, nullptr},
        {"mem_b", 2, "archived", 0, "50", nullptr},
        {"mem_c", 3, "active", 1, nullptr, nullptr}},
       {},
       {"mem_a|archived|NULL|0|" + std::string(kUncertain), "mem_b|archived|NULL|0|NULL", "mem_c|active|NULL|1|NULL"}},

      {"promotion naming the superseded memory links it",
       {{"mem_a", 1, "archived", 0, "50", nullptr}, {"mem_b", 2, "active", 1, nullptr, nullptr}},
       {{"remember_memory", kProposeK, R"(["decision:k"])"},
        {"promote_memory", kPromoteA, R"(["decision:k","mem_a"])"},
        {"remember_memory", kProposeK, R"(["decision:k"])"},
        {"promote_memory", kPromoteBOverA, R"(["decision:k","mem_b"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|active|mem_a|1|NULL"}},

      {"promotion without its second reference: the one newer active memory is the successor",
       {{"mem_a", 1, "archived", 0, "50", nullptr}, {"mem_b", 2, "active", 1, nullptr, nullptr}},
       {{"promote_memory", kPromoteA, R"(["decision:k","mem_a"])"},
        {"promote_memory", kPromoteBOverA, R"(["decision:k"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|active|mem_a|1|NULL"}},

      {"supersede, supersede, forget: chained by the next old id, then the one newer inactive memory",
       {{"mem_a", 1, "archived", 0, "50", nullptr},
        {"mem_b", 2, "archived", 0, "60", nullptr},
        {"mem_c", 3, "archived", 0, "70", nullptr}},
       {{"promote_memory", kPromoteBOverA, R"(["decision:k"])"},
        {"promote_memory", "Promoted memory [decision]: 'k' to active (supersedes 'mem_b')", R"(["decision:k"])"},
        {"forget_memory", kArchiveK, R"(["decision:k"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|superseded|mem_a|0|NULL", "mem_c|archived|mem_b|0|NULL"}},

      {"supersede, supersede, forget with two newer inactive memories: no successor for the last",
       {{"mem_a", 1, "archived", 0, "50", nullptr},
        {"mem_b", 2, "archived", 0, "60", nullptr},
        {"mem_c", 3, "archived", 0, "70", nullptr},
        {"mem_d", 4, "archived", 0, "80", nullptr}},
       {{"promote_memory", kPromoteBOverA, R"(["decision:k"])"},
        {"promote_memory", "Promoted memory [decision]: 'k' to active (supersedes 'mem_b')", R"(["decision:k"])"},
        {"forget_memory", kArchiveK, R"(["decision:k"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|superseded|mem_a|0|NULL", "mem_c|archived|NULL|0|NULL",
        "mem_d|archived|NULL|0|NULL"}},

      {"a later segment bounds the successor of a forget-ended one",
       {{"mem_a", 1, "archived", 0, "50", nullptr},
        {"mem_b", 2, "archived", 0, "60", nullptr},
        {"mem_c", 3, "archived", 0, "70", nullptr},
        {"mem_d", 4, "active", 1, nullptr, nullptr}},
       {{"promote_memory", kPromoteBOverA, R"(["decision:k"])"},
        {"forget_memory", kArchiveK, R"(["decision:k"])"},
        {"promote_memory", "Promoted memory [decision]: 'k' to active (supersedes 'mem_c')", R"(["decision:k"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|archived|mem_a|0|NULL", "mem_c|superseded|NULL|0|NULL",
        "mem_d|active|mem_c|1|NULL"}},

      {"an unknown superseded id makes the key uncertain and writes no replay",
       {{"mem_a", 1, "archived", 0, nullptr, nullptr},
        {"mem_b", 2, "archived", 0, "60", "kept"},
        {"mem_c", 3, "active", 1, nullptr, nullptr}},
       {{"promote_memory", "Promoted memory [decision]: 'k' to active (supersedes 'mem_elsewhere')",
         R"(["decision:k","mem_c"])"}},
       {"mem_a|archived|NULL|0|" + std::string(kUncertain), "mem_b|archived|NULL|0|kept", "mem_c|active|NULL|1|NULL"}},

      {"a key whose history is already consistent is not touched",
       {{"mem_a", 1, "superseded", 0, "50", nullptr},
        {"mem_b", 2, "active", 1, nullptr, nullptr},
        {"mem_c", 3, "archived", 0, "70", nullptr, "k", "mem_a"}},
       {{"promote_memory", kPromoteBOverA, R"(["decision:k","mem_b"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|active|NULL|1|NULL", "mem_c|archived|mem_a|0|NULL"}},

      {"failed events are not replayed",
       {{"mem_a", 1, "archived", 0, "50", nullptr}, {"mem_b", 2, "active", 1, nullptr, nullptr}},
       {{"promote_memory", kPromoteBOverA, R"(["decision:k","mem_b"])", "failed"}},
       {"mem_a|archived|NULL|0|NULL", "mem_b|active|NULL|1|NULL"}},

      {"older builds' 'Stored memory' summaries close a segment like a promotion",
       {{"mem_a", 1, "archived", 0, "50", nullptr},
        {"mem_b", 2, "archived", 0, "60", nullptr},
        {"mem_c", 3, "active", 1, nullptr, nullptr}},
       {{"promote_memory", kPromoteBOverA, R"(["decision:k"])"},
        {"remember_memory", "Stored memory [decision]: 'k'", R"(["decision:k"])"},
        {"promote_memory", "Promoted memory [decision]: 'k' to active (supersedes 'mem_b')", R"(["decision:k"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|superseded|NULL|0|NULL", "mem_c|active|mem_b|1|NULL"}},

      {"a proposal never archived becomes a candidate; one archived too stays archived as uncertain",
       {{"mem_a", 1, "archived", 0, nullptr, nullptr, "k"}, {"mem_b", 2, "archived", 0, nullptr, nullptr, "j"}},
       {{"remember_memory", kProposeK, R"(["decision:k"])"},
        {"remember_memory", "Proposed candidate memory [decision]: 'j'", R"(["decision:j"])"},
        {"forget_memory", "Archived memory [decision]: 'j'", R"(["decision:j"])"}},
       {"mem_a|candidate|NULL|0|NULL", "mem_b|archived|NULL|0|" + std::string(kUncertain)}},

      {"a key with a quote: its archive event parses to a shorter key and is left out of the group",
       {{"mem_a", 1, "archived", 0, "50", nullptr, "it's", nullptr, "gotcha"},
        {"mem_b", 2, "active", 1, nullptr, nullptr, "it's", nullptr, "gotcha"}},
       {{"promote_memory", "Promoted memory [gotcha]: 'it's' to active", R"(["gotcha:it's","mem_a"])"},
        {"promote_memory", "Promoted memory [gotcha]: 'it's' to active (supersedes 'mem_a')", R"(["gotcha:it's"])"},
        {"forget_memory", "Archived memory [gotcha]: 'it's'", R"(["gotcha:it's"])"}},
       {"mem_a|superseded|NULL|0|NULL", "mem_b|active|mem_a|1|NULL"}},

      {"unparsable summaries are skipped",
       {{"mem_a", 1, "archived", 0, "50", nullptr}, {"mem_b", 2, "active", 1, nullptr, nullptr}},
       {{"promote_memory", "Promoted memory ]decision[: 'k' to active (supersedes 'mem_a')", R"(["decision:k"])"},
        {"promote_memory", "Promoted memory [decision]: 'k' to active (supersedes 'mem_a", R"(["decision:k"])"},
        {"promote_memory", "Promoted memory [decision] 'k' (supersedes 'mem_a')", R"(["decision:k"])"}},
       {"mem_a|archived|NULL|0|NULL", "mem_b|active|NULL|1|NULL"}},
  };
}

TEST_F(LadderDb, Version8RepairsTheLifecycleFromTheJournal) {
  for (const Timeline& t : timelines()) {
    // The timelines reuse the same ids and sequence numbers, so each needs an empty database.
    TempDir other;
    auto opened = db_test::open_fast(other.file("harness.db").string());
    sqlite3* tdb = opened.get();
    // Stops just below the step under test, so that the rows and events are there when it runs.
    ASSERT_TRUE(migrations::run_migrations_up_to(tdb, 7));
    exec(tdb, kWorkspace);
    for (const Memory& m : t.memories) {
      // The sequence is given explicitly and both times are '1' throughout, so the outcome can
      // depend on the sequence and the events but not on creation time.
      exec(tdb, "INSERT INTO memories (memory_seq, memory_id, workspace_id, category, key, content, lifecycle_state, "
                "is_active, archived_at, archive_reason, supersedes_memory_id, created_at, updated_at) VALUES (" +
                    std::to_string(m.seq) + ", '" + m.id + "', 'ws_1', '" + m.category + "', " +
                    quoted(m.key) + ", 'c', '" + m.state + "', " + std::to_string(m.is_active) + ", " +
                    quoted_or_null(m.archived_at) + ", " + quoted_or_null(m.archive_reason) + ", " +
                    quoted_or_null(m.supersedes) + ", '1', '1')");
    }
    // Only makes the event ids unique; their order comes from event_seq, which the insert leaves
    // to the database.
    int n = 0;
    for (const Event& e : t.events) {
      exec(tdb, "INSERT INTO events (event_id, workspace_id, timestamp, kind, tool_name, status, target_refs_json, "
                "summary) VALUES ('evt_" +
                    std::to_string(++n) + "', 'ws_1', '1', 'mutation', '" + e.tool + "', '" + e.status + "', " +
                    quoted(e.refs) + ", " + quoted(e.summary) + ")");
    }
    // Goes to 8 and no further, so the rows are compared before a later version could change them.
    auto repaired = migrations::run_migrations_up_to(tdb, 8);
    ASSERT_TRUE(repaired) << t.name << ": " << repaired.error();
    EXPECT_EQ(rows(tdb, "SELECT memory_id, lifecycle_state, supersedes_memory_id, is_active, archive_reason FROM "
                        "memories ORDER BY memory_seq"),
              t.expected)
        << t.name;
  }
}

// Without the journal the history cannot be read, so version 8 fails with SQLite's own message.
// The version must stay at 7, so that a later start tries the step again.
TEST_F(LadderDb, Version8FailureLeavesVersion7) {
  build_at(7);
  exec(db, "DROP TABLE events");
  auto failed = migrations::run_migrations(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such table: events");
  EXPECT_EQ(*migrations::current_version(db), 7);
}

// ---- Version 10: audit columns of retention runs -----------------------------------------------

struct RetentionDb : LadderDb {
  // The base has to run first because it opens the database. The ladder stops at 9, which gives
  // the rows below the shape that version 10 finds in an existing database.
  void SetUp() override {
    LadderDb::SetUp();
    build_at(9);
    exec(db, kWorkspace);
    // Without column names the values follow the table's order at version 9. The third is the
    // policy's version, 3, and 'abc123' stands in the hash column; both are expected again on the
    // run.
    exec(db, "INSERT INTO governance_policies VALUES ('pol_1', 'ws_1', 3, '{\"event_ttl_days\":7}', 'abc123', '1', "
             "'me', NULL, 'why')");
    // The two ways to find a run's policy: the built-in one, which has no row, and a stored one
    // that is looked up by its id.
    add_run("run_default", "default");
    add_run("run_stored", "pol_1");
    // An existing action, to see below that the hash column added later is left NULL and not
    // filled with an invented value.
    exec(db, "INSERT INTO retention_actions (run_id, record_type, record_id, decision, reason_code) VALUES "
             "('run_stored', 'event', 'evt_1', 'eligible', 'expired')");
  }

  // Inserts a finished plan. The policy id may name a policy that does not exist; the insert
  // accepts it, and the orphan test depends on that.
  void add_run(const std::string& run, const std::string& policy) {
    exec(db, "INSERT INTO retention_runs (run_id, workspace_id, policy_id, mode, started_at, completed_at, "
             "authenticated_account, cutoff_time) VALUES ('" +
                 run + "', 'ws_1', '" + policy + "', 'plan', '1', '1', 'me', '1')");
  }
};

TEST_F(RetentionDb, Version10RecordsThePolicyInForce) {
  migrate();
  const std::string default_json(migrations::kDefaultRetentionPolicyJson);
  // Pins the length of the built-in text. Its hash is stored with each run that used the default,
  // so a changed text would no longer match the record.
  EXPECT_EQ(default_json.size(), 262u);
  // For the default run the version is 0 and the hash is computed from the JSON text. For the
  // stored one everything is copied from the policy row: the hash stays 'abc123' and is not
  // computed again from the JSON.
  EXPECT_EQ(rows(db, "SELECT run_id, effective_policy_version, effective_policy_sha256, effective_policy_json, "
                     "policy_persisted, request_id FROM retention_runs ORDER BY run_id"),
            (std::vector<std::string>{"run_default|0|" + util::sha256_hex(default_json) + "|" + default_json + "|0|NULL",
                                      "run_stored|3|abc123|{\"event_ttl_days\":7}|1|NULL"}));
  // Plans made before version 11 carry no plan hash.
  EXPECT_EQ(rows(db, "SELECT plan_schema_version, plan_sha256 FROM retention_runs WHERE run_id = 'run_stored'"),
            std::vector<std::string>{"0|NULL"});
  EXPECT_EQ(rows(db, "SELECT expected_state_sha256 FROM retention_actions"), std::vector<std::string>{"NULL"});
}

TEST_F(RetentionDb, Version10AbortsOnARunWhosePolicyIsGone) {
  // Added beside two runs whose policies can be found, so one unresolvable run is enough to stop
  // the whole version.
  add_run("run_orphan", "pol_gone");
  const std::string abort_text =
      "MIGRATION_AUDIT_POLICY_UNRECOVERABLE: Retention run 'run_orphan' references missing persisted policy "
      "'pol_gone' which cannot be recovered from governance_policies";
  for (int attempt = 0; attempt < 2; ++attempt) {  // the abort repeats on every later start
    auto failed = migrations::run_migrations(db);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), abort_text);
    // Still 9, and the next check finds none of the new columns: adding them was undone together
    // with the version.
    EXPECT_EQ(*migrations::current_version(db), 9);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('retention_runs') WHERE name LIKE 'effective_%'"), "0");
  }
  // Once the policy row is back the ladder goes on.
  exec(db, "INSERT INTO governance_policies VALUES ('pol_gone', 'ws_1', 4, '{}', 'def456', '1', 'me', NULL, 'back')");
  migrate();
  // The values come from the restored row: version 4, and 1 because a stored policy was found.
  EXPECT_EQ(rows(db, "SELECT effective_policy_version, policy_persisted FROM retention_runs WHERE run_id = 'run_orphan'"),
            std::vector<std::string>{"4|1"});
}

}  // namespace
