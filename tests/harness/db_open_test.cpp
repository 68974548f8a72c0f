// Opening harness.db: the open sequence, its error texts, the finished schema and its constraints.
#include "harness/db_open.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db_test_util.hpp"
#include "harness/migrations.hpp"
#include "harness/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using db_test::columns;
using db_test::rows;
using db_test::scalar;
using test_support::TempDir;

// Opens harness.db in a fresh temporary folder and checks the result with plain SQL on the store's
// own SQLite handle. Opening goes through HarnessStore::open or open_harness_database, which are
// expected to give the same error text for a foreign file. Some tests first prepare the path (a
// foreign file, a half-migrated database, a lock, loose permissions) and then open it; others open
// it twice or write from two connections. The constraint tests share a fixture that opens a store
// and adds two workspaces. A store must stay alive as long as the handle taken from it is used.
std::shared_ptr<harness::HarnessStore> open_store(const std::filesystem::path& path) {
  auto store = harness::HarnessStore::open(path.string());
  // A failed open is recorded with its error text and the caller gets a null pointer. EXPECT does
  // not end the test, so callers follow up with ASSERT_TRUE(store) before they use it.
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
  return store ? *store : nullptr;
}

// Borrows the handle: it is good only while the store lives, and a null store must not get here.
sqlite3* raw(const std::shared_ptr<harness::HarnessStore>& store) { return store->connection->connection.get(); }

TEST(HarnessDbOpen, CreatesMissingParentsAndReachesLatestVersion) {
  TempDir dir;
  // Neither data nor data/nested exists yet, so the open itself has to create both.
  const auto path = dir.file("data/nested/harness.db");
  auto store = open_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path, path.string());
  EXPECT_FALSE(store->is_journal_degraded());
  EXPECT_TRUE(std::filesystem::exists(path));
  sqlite3* db = raw(store);

  EXPECT_EQ(scalar(db, "SELECT COALESCE(MAX(version), 0) FROM schema_meta"), "16");
  // MAX alone would also be 16 if a version in between were missing; the joined list shows that
  // each step left its row. The inner ORDER BY fixes the order in which group_concat sees the
  // versions.
  EXPECT_EQ(rows(db, "SELECT group_concat(version) FROM (SELECT version FROM schema_meta ORDER BY version)"),
            std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"});
  // The first GLOB asks for a leading digit, which rules out the empty string; the second rejects
  // a value with a non-digit anywhere. "1700" counts, "17x" and "" do not.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM schema_meta WHERE applied_at GLOB '[0-9]*' AND applied_at NOT GLOB "
                       "'*[^0-9]*'"),
            "16");
  // WAL mode is stored in the database file, but foreign_keys belongs to the connection, so it has
  // to be switched on at each open.
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
}

TEST(HarnessDbOpen, HasEveryTableWithItsColumns) {
  TempDir dir;
  auto store = open_store(dir.file("harness.db"));
  ASSERT_TRUE(store);
  sqlite3* db = raw(store);

  // Columns stand in table order, because columns() sorts by cid. SQLite's ADD COLUMN appends at
  // the end, so a column added that way belongs at the end of its list here.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"schema_meta", {"version", "applied_at"}},
      {"workspaces",
       {"workspace_id", "name", "canonical_root", "repo_kind", "repo_remote", "default_branch", "stack_tags_json",
        "instruction_refs_json", "created_at", "last_seen_at", "schema_version", "repo_fingerprint",
        "repo_fingerprint_version"}},
      {"tasks",
       {"task_id", "workspace_id", "title", "objective", "status", "baseline_git_state_json", "started_by_json",
        "latest_checkpoint_id", "client_outcome", "client_summary", "created_at", "updated_at", "finished_at"}},
      {"events",
       {"event_seq", "event_id", "workspace_id", "task_id", "timestamp", "kind", "tool_name", "request_id", "status",
        "target_refs_json", "change_id", "before_sha256", "after_sha256", "exit_code", "duration_ms", "summary",
        "client_note", "redaction_json", "checkpoint_id", "operation_id"}},
      {"checkpoints",
       {"checkpoint_id", "workspace_id", "task_id", "checkpoint_seq", "trigger_kind", "snapshot_schema_version",
        "dev_state_json", "journal_event_seq", "journal_health", "observed_summary", "client_note", "created_at"}},
      {"memories",
       {"memory_seq", "memory_id", "workspace_id", "task_id", "checkpoint_id", "category", "key", "content",
        "tags_json", "source_event_seq", "confidence", "provenance_json", "lifecycle_state", "supersedes_memory_id",
        "is_active", "created_at", "updated_at", "archived_at", "archive_reason"}},
      {"governance_policies",
       {"policy_id", "workspace_id", "policy_version", "policy_json", "policy_sha256", "created_at",
        "authenticated_account", "client_label", "change_reason"}},
      {"retention_runs",
       {"run_id", "workspace_id", "policy_id", "mode", "started_at", "completed_at", "authenticated_account",
        "client_label", "cutoff_time", "result_summary_json", "effective_policy_version", "effective_policy_sha256",
        "effective_policy_json", "policy_persisted", "request_id", "plan_schema_version", "plan_sha256"}},
      {"retention_actions",
       {"action_seq", "run_id", "record_type", "record_id", "lifecycle_state", "decision", "reason_code",
        "protected_by_refs_json", "executed", "expected_state_sha256"}},
      {"retention_executions",
       {"execution_id", "workspace_id", "source_plan_run_id", "source_plan_sha256", "authenticated_account",
        "client_label", "request_id", "executed_at", "result_summary_json"}},
      {"evidence_tombstones",
       {"tombstone_id", "workspace_id", "record_type", "record_id", "execution_id", "tombstoned_at", "reason_code"}},
      {"retention_execution_actions",
       {"execution_action_seq", "execution_id", "source_plan_run_id", "source_action_seq", "record_type", "record_id",
        "mutation_kind", "before_state_sha256", "after_state_sha256", "tombstone_id"}},
      {"operations",
       {"operation_id", "request_id", "device_id", "action", "protocol_version", "authority", "state",
        "side_effect_state", "created_at", "updated_at", "started_at", "completed_at", "request_fingerprint",
        "result_snapshot_json", "error_json", "workspace_id", "task_id"}},
      {"operation_request_keys", {"device_id", "request_id", "operation_id", "request_fingerprint", "created_at"}},
      {"operation_terminal_counts", {"device_id", "terminal"}},
      {"workspace_trust_policies", {"workspace_id", "mode", "sandbox_scope", "credential_policy", "updated_at"}},
  };

  std::vector<std::string> names;
  for (const auto& [table, cols] : expected) names.push_back(table);
  names.push_back("sqlite_sequence");  // AUTOINCREMENT's own table
  // sqlite_sequence was appended last, so the names are sorted again to match the query's ORDER
  // BY. Comparing whole lists makes an extra table fail as well as a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), names);
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(db, table), cols) << table;

  // Declared types, NOT NULL and defaults of the columns later versions add or that callers rely on.
  const std::vector<std::string> details = {
      "memories|lifecycle_state|TEXT|1|'active'",
      "memories|confidence|REAL|1|1.0",
      "events|redaction_json|TEXT|1|'{\"applied\":false}'",
      "retention_runs|effective_policy_version|INTEGER|1|0",
      "retention_runs|effective_policy_sha256|TEXT|1|''",
      "retention_runs|policy_persisted|INTEGER|1|0",
      "retention_runs|plan_schema_version|INTEGER|1|0",
      "operations|protocol_version|INTEGER|1|1",
  };
  // Only the table and column are cut out of each line, to build the query. In
  // "memories|lifecycle_state|TEXT|1|'active'" the bars are at 8 and 24, so the column is the 15
  // characters from position 9.
  for (const std::string& detail : details) {
    const auto first = detail.find('|');
    const auto second = detail.find('|', first + 1);
    const std::string table = detail.substr(0, first);
    const std::string column = detail.substr(first + 1, second - first - 1);
    // The table name is selected as a literal so that rows() joins the result into the same shape
    // as the expected line. dflt_value is the default's SQL text, which is why 'active' keeps its
    // quotes. A missing column gives no row and fails the comparison.
    EXPECT_EQ(rows(db, "SELECT '" + table + "', name, type, \"notnull\", dflt_value FROM pragma_table_info('" + table +
                           "') WHERE name = '" + column + "'"),
              std::vector<std::string>{detail});
  }
}

TEST(HarnessDbOpen, HasEveryIndex) {
  TempDir dir;
  auto store = open_store(dir.file("harness.db"));
  ASSERT_TRUE(store);
  sqlite3* db = raw(store);

  // name|table|unique|partial
  std::vector<std::string> expected = {
      "idx_checkpoints_task|checkpoints|0|0",
      "idx_checkpoints_workspace|checkpoints|0|0",
      "idx_events_operation_id|events|0|0",
      "idx_events_request_id|events|0|0",
      "idx_events_task_seq|events|0|0",
      "idx_events_task_seq_checkpoint|events|0|0",
      "idx_events_workspace_seq|events|0|0",
      "idx_evidence_tombstones_ws|evidence_tombstones|0|0",
      "idx_governance_policies_ws_version|governance_policies|1|0",
      "idx_memories_checkpoint|memories|0|0",
      "idx_memories_pagination|memories|0|0",
      "idx_memories_supersedes|memories|0|0",
      "idx_memories_task|memories|0|0",
      "idx_memories_unique_active_key|memories|1|1",
      "idx_memories_workspace_active|memories|0|0",
      "idx_memories_workspace_category|memories|0|0",
      "idx_memories_workspace_lifecycle|memories|0|0",
      "idx_op_req_keys_op_id|operation_request_keys|0|0",
      "idx_operations_device_state|operations|0|0",
      "idx_operations_terminal_order|operations|0|1",
      "idx_operations_updated_at|operations|0|0",
      "idx_operations_workspace_updated|operations|0|0",
      "idx_retention_actions_run|retention_actions|0|0",
      "idx_retention_actions_run_seq_rec|retention_actions|1|0",
      "idx_retention_execution_actions_exec|retention_execution_actions|0|0",
      "idx_retention_executions_ws|retention_executions|0|0",
      "idx_retention_runs_ws|retention_runs|0|0",
      "idx_retention_runs_ws_run|retention_runs|1|0",
      "idx_tasks_active_workspace|tasks|1|1",
      "idx_tasks_status|tasks|0|0",
      "idx_tasks_workspace_id|tasks|0|0",
      "idx_workspaces_canonical_root|workspaces|0|0",
  };
  EXPECT_EQ(rows(db,
                 "SELECT il.name, m.name, il.\"unique\", il.partial FROM sqlite_master m, pragma_index_list(m.name) il "
                 "WHERE m.type = 'table' AND il.name LIKE 'idx_%' ORDER BY il.name"),
            expected);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memories_created_at'"), "0");

  // The indexed columns of the composite and partial indexes.
  EXPECT_EQ(rows(db, "SELECT group_concat(name) FROM pragma_index_info('idx_memories_unique_active_key')"),
            std::vector<std::string>{"workspace_id,category,key"});
  EXPECT_EQ(rows(db, "SELECT group_concat(name) FROM pragma_index_info('idx_retention_actions_run_seq_rec')"),
            std::vector<std::string>{"run_id,action_seq,record_type,record_id"});
  // index_xinfo also lists the rowid that SQLite adds to the end of an index; key = 1 keeps the
  // declared columns. The number after the colon is 1 for a descending column, so policy_version
  // runs from newest to oldest within a workspace.
  EXPECT_EQ(rows(db, "SELECT group_concat(name || ':' || \"desc\") FROM pragma_index_xinfo('idx_governance_policies_ws_version') "
                     "WHERE key = 1"),
            std::vector<std::string>{"workspace_id:0,policy_version:1"});
}

TEST(HarnessDbOpen, ReopeningChangesNothing) {
  TempDir dir;
  const auto path = dir.file("harness.db");
  std::vector<std::string> schema_before, meta_before;
  {
    // The store goes out of scope at the end of this block, so the next open starts from a file
    // this test no longer holds open.
    auto store = open_store(path);
    ASSERT_TRUE(store);
    schema_before = db_test::schema(raw(store));
    meta_before = rows(raw(store), "SELECT version, applied_at FROM schema_meta ORDER BY version");
  }
  auto again = open_store(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(db_test::schema(raw(again)), schema_before);
  // Comparing applied_at as well shows that no version row was written again with a new time.
  EXPECT_EQ(rows(raw(again), "SELECT version, applied_at FROM schema_meta ORDER BY version"), meta_before);
  EXPECT_EQ(scalar(raw(again), "PRAGMA foreign_keys"), "1");

  // The operation journal opens a second connection on the same file with the same sequence.
  auto second = harness::open_harness_database(path.string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(scalar(second->get(), "SELECT COUNT(*) FROM schema_meta"), "16");
  EXPECT_EQ(scalar(second->get(), "PRAGMA foreign_keys"), "1");
}

TEST(HarnessDbOpen, AcceptsAHigherVersionUnchanged) {
  TempDir dir;
  const auto path = dir.file("harness.db");
  std::vector<std::string> schema_before;
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    // 17 is one above the last version this ladder knows. Together with the extra table it stands
    // for a file that a later build has already migrated.
    db_test::exec(raw(store), "INSERT INTO schema_meta (version, applied_at) VALUES (17, '1')");
    db_test::exec(raw(store), "CREATE TABLE from_a_newer_build (x INTEGER)");
    schema_before = db_test::schema(raw(store));
  }
  auto again = open_store(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(db_test::schema(raw(again)), schema_before);
  // 16 rows from the ladder plus the one inserted above: nothing was removed, repeated or added.
  EXPECT_EQ(scalar(raw(again), "SELECT COUNT(*) FROM schema_meta"), "17");
}

TEST(HarnessDbOpen, RefusesAFileThatIsNotADatabase) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case is 4096 bytes long; the other two, at 15 and 18 bytes, are shorter than
  // SQLite's 100-byte header. A file too short to hold a header must be refused too, not treated
  // as an empty database.
  const std::vector<Case> cases = {
      {"text", std::string(4096, 'x')},
      {"short", "not a database\n"},
      {"json", R"({"workspaces": []})"},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps one case's files away from the next.
    TempDir dir;
    const auto path = dir.file("harness.db");
    ASSERT_TRUE(test_support::write_file(path, c.bytes));
    auto store = harness::HarnessStore::open(path.string());
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error(), "DB_INIT_ERROR: Failed to open SQLite database at '" + path.string() +
                                 "': file is not a database")
        << c.name;
    // The second way in must refuse the same file with the very same text.
    auto journal = harness::open_harness_database(path.string());
    ASSERT_FALSE(journal) << c.name;
    EXPECT_EQ(journal.error(), store.error()) << c.name;
  }
}

TEST(HarnessDbOpen, RefusesAPathThatCannotBeOpened) {
  TempDir dir;
  const auto path = dir.file("harness.db");
  std::filesystem::create_directory(path);  // a folder where the file should be
  auto store = harness::HarnessStore::open(path.string());
  ASSERT_FALSE(store);
  // Only the start of the message is compared; what follows the colon is left open, and is printed
  // if the check fails.
  EXPECT_TRUE(store.error().starts_with("DB_INIT_ERROR: Failed to open SQLite database at '" + path.string() + "': "))
      << store.error();
}

// A database another connection holds locked is still a database: the probe lets it through and
// the ladder reports the lock after the busy timeout.
TEST(HarnessDbOpen, ALockedDatabaseIsNotTakenForAForeignFile) {
  TempDir dir;
  const auto path = dir.file("harness.db");
  auto holder = sqlite::open(path.string());
  ASSERT_TRUE(holder);
  // The exclusive transaction stays open after this call, so the store's open below runs against a
  // held lock.
  db_test::exec(holder->get(), "CREATE TABLE t (x INTEGER); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
  auto store = harness::HarnessStore::open(path.string());
  ASSERT_FALSE(store);
  // The prefix is the point here: a lock is reported as a migration error, not as DB_INIT_ERROR,
  // which is what a foreign file gets.
  EXPECT_EQ(store.error(), "MIGRATION_ERROR: Failed to run harness schema migrations: database is locked");
  db_test::exec(holder->get(), "COMMIT");
  // Once the lock is gone the same path opens, so the failed attempt left the file usable.
  EXPECT_TRUE(harness::HarnessStore::open(path.string()));
}

TEST(HarnessDbOpen, ReportsAFailedLadderAsMigrationError) {
  TempDir dir;
  const auto path = dir.file("harness.db");
  {
    auto conn = sqlite::open(path.string());
    ASSERT_TRUE(conn);
    // Stopping at version 9 leaves a database on which the store's open still has steps to run.
    // The rows inserted next are what one of those later steps trips over: run_1 names pol_gone,
    // and governance_policies has no such policy.
    ASSERT_TRUE(harness::migrations::run_migrations_up_to(conn->get(), 9));
    db_test::exec(conn->get(),
                  "INSERT INTO workspaces (workspace_id, name, canonical_root, repo_kind, stack_tags_json, "
                  "instruction_refs_json, created_at, last_seen_at) VALUES ('ws_1', 'w', '/w', 'none', '[]', '[]', '1', '1');"
                  "INSERT INTO retention_runs (run_id, workspace_id, policy_id, mode, started_at, completed_at, "
                  "authenticated_account, cutoff_time) VALUES ('run_1', 'ws_1', 'pol_gone', 'plan', '1', '1', 'me', '1');");
  }
  auto store = harness::HarnessStore::open(path.string());
  ASSERT_FALSE(store);
  // The ladder's own message, with the run and policy ids in it, must arrive whole behind the open
  // sequence's prefix.
  EXPECT_EQ(store.error(),
            "MIGRATION_ERROR: Failed to run harness schema migrations: MIGRATION_AUDIT_POLICY_UNRECOVERABLE: Retention "
            "run 'run_1' references missing persisted policy 'pol_gone' which cannot be recovered from "
            "governance_policies");
}

// ---- Two connections in one process ---------------------------------------------------------

// Both connections of the process (the harness store's and the operation journal's) commit in a
// tight loop. SQLite's busy handler only sleeps and retries, so the connection that has just
// committed takes the lock again at once and the other one gives up after the 2 s busy timeout;
// taking turns in the process lets every write through.
TEST(HarnessDbTwoConnections, WritingHardAtOnceNeitherIsLockedOut) {
  TempDir dir;
  const auto path = dir.file("harness.db").string();
  auto first = harness::open_harness_database(path);
  ASSERT_TRUE(first) << first.error();
  auto second = harness::open_harness_database(path);
  ASSERT_TRUE(second) << second.error();
  // The table is created through the first connection, before the threads start, so both writers
  // can prepare their INSERT against it.
  db_test::exec(first->get(), "CREATE TABLE scratch (who INTEGER, n INTEGER)");

  // Three seconds is longer than the 2 s busy timeout, so a connection that is shut out the whole
  // time reaches its timeout within the run and is counted as a failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // One per thread. writes counts successful rounds, not rows: a two-row transaction adds one.
  struct Tally {
    int writes = 0;
    int failures = 0;
    std::string first_failure;
  };
  auto writer = [&](sqlite3* db, int who, Tally& tally) {
    auto insert = sqlite::prepare(db, "INSERT INTO scratch (who, n) VALUES (?1, ?2)");
    // A failed prepare leaves the tally at zero; the check for more than 10 writes at the end
    // catches it.
    if (!insert) return;
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
      Result<void> done = ok();
      // Even rounds hold the lock across several statements, odd rounds commit a single statement
      // by itself, so both kinds of write compete.
      if (n % 2 == 0) {  // a transaction of two rows
        // IMMEDIATE takes the write lock at BEGIN, so a wait for the other writer happens here and
        // not halfway through the transaction.
        auto tx = sqlite::begin(db, "IMMEDIATE");
        done = tx ? Result<void>(ok()) : Result<void>(std::unexpected(tx.error()));
        // The loop ends at the first row that fails; done then holds that error and the commit
        // below is skipped.
        for (int row = 0; done && row < 2; ++row) {
          // A bind that fails becomes the error "bind", so it is counted like a failed insert.
          auto inserted = insert->bind(1, std::int64_t{who}) && insert->bind(2, std::int64_t{n})
                              ? sqlite::execute(*insert)
                              : Result<std::int64_t>(std::unexpected(std::string("bind")));
          if (!inserted) done = std::unexpected(inserted.error());
        }
        if (done) done = tx->commit();
      } else {  // one row outside a transaction
        auto inserted = insert->bind(1, std::int64_t{who}) && insert->bind(2, std::int64_t{n})
                            ? sqlite::execute(*insert)
                            : Result<std::int64_t>(std::unexpected(std::string("bind")));
        if (!inserted) done = std::unexpected(inserted.error());
      }
      if (done) {
        ++tally.writes;
      } else if (tally.failures++ == 0) {
        // The counter was tested before it went up, so just the first failure gets here and later
        // ones cannot overwrite its text.
        tally.first_failure = done.error();
      }
    }
  };
  // Each thread writes to its own tally and the test reads them after both joins, so they need no
  // lock.
  Tally tally_one;
  Tally tally_two;
  // std::thread copies its arguments, so the tally is passed through std::ref to reach the
  // caller's object. The writer is copied too, but it refers to until on this stack frame, so both
  // threads must be joined before the test ends.
  std::thread one(writer, first->get(), 1, std::ref(tally_one));
  std::thread two(writer, second->get(), 2, std::ref(tally_two));
  one.join();
  two.join();
  EXPECT_EQ(tally_one.failures, 0) << tally_one.first_failure;
  EXPECT_EQ(tally_two.failures, 0) << tally_two.first_failure;
  // No failures alone would also hold for a thread that hardly ran; this asks that each connection
  // really got its turns.
  EXPECT_GT(tally_one.writes, 10);
  EXPECT_GT(tally_two.writes, 10);
}

// ---- Who may read the work journal ----------------------------------------------------------

unsigned mode_of(const std::filesystem::path& path) {
  // The struct keyword is needed because the function stat has the same name. Starting from zeros,
  // a failed stat gives mode 0 and not a random value.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100600
  // becomes 0600.
  return st.st_mode & 07777;
}

// Sets the process umask for one test and puts the old one back.
struct UmaskOverride {
  mode_t old;
  // umask sets the new mask and returns the previous one, so a single call does both. The mask
  // belongs to the whole process, not to a thread.
  explicit UmaskOverride(mode_t mask) : old(::umask(mask)) {}
  // Runs as well when an ASSERT leaves the test early, so later tests get their usual mask back.
  ~UmaskOverride() { ::umask(old); }
};

// The folder is 0700 and harness.db with its -wal and -shm files 0600, whatever the umask; the
// missing folders above it follow the umask as before.
TEST(HarnessDbOpen, MakesThePrivateFolderAndFilesWhateverTheUmask) {
  // 0 takes no rights away, so the private modes must come from the open sequence; 077 is the
  // strictest of the four.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{027}, mode_t{077}}) {
    TempDir dir;
    const auto path = dir.file("share/vorlanthe/harness.db");
    // Set after the TempDir exists, so the temporary folder itself is made under the usual umask.
    UmaskOverride umask_for_test(mask);
    auto store = open_store(path);
    ASSERT_TRUE(store) << "umask " << mask;
    // The ladder has written: SQLite has made the -wal and -shm files of the open connection.
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal")) << "umask " << mask;
    // The store is still open here. SQLite normally removes the -wal and -shm files when the last
    // connection closes, so their modes have to be read before that.
    EXPECT_EQ(mode_of(dir.file("share/vorlanthe")), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(path), 0600u) << "umask " << mask;
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u) << "umask " << mask;
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u) << "umask " << mask;
    // Mask 022 gives 0755, 0 gives 0777, 027 gives 0750 and 077 gives 0700.
    EXPECT_EQ(mode_of(dir.file("share")), 0777u & ~mask) << "umask " << mask;
  }
}

// An older build left them readable by everyone: opening takes those rights away again.
TEST(HarnessDbOpen, TightensWhatAnOlderBuildLeftOpen) {
  TempDir dir;
  const auto folder = dir.file("vorlanthe");
  const auto path = folder / "harness.db";
  // Fixes the starting modes whatever umask the test run has: 0777 becomes 0755 for the folder,
  // and the files come out as 0644.
  UmaskOverride umask_for_test(022);
  std::filesystem::create_directories(folder);
  // Still open, so its -wal and -shm files stay as it made them.
  auto old = sqlite::open(path.string());
  ASSERT_TRUE(old);
  db_test::exec(old->get(), "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
  // These three checks confirm the loose starting point; without them the test could pass on files
  // that were private from the start.
  ASSERT_EQ(mode_of(folder), 0755u);
  ASSERT_EQ(mode_of(path), 0644u);
  ASSERT_EQ(mode_of(path.string() + "-wal"), 0644u);

  auto store = open_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  // The row written through the old connection is still there, so the rights changed and the data
  // did not.
  EXPECT_EQ(scalar(raw(store), "SELECT COUNT(*) FROM t"), "1");
}

// ---- Constraints the schema promises ---------------------------------------------------------

struct ConstraintDb : ::testing::Test {
  // Members are destroyed in reverse order, so the store is released before its folder is removed.
  // Keep dir first.
  TempDir dir;
  std::shared_ptr<harness::HarnessStore> store;
  // Borrowed from store, which must outlive its use.
  sqlite3* db = nullptr;

  // The two workspaces give the rows in the tests a valid parent. A failed ASSERT in SetUp keeps
  // the test body from running with a null db.
  void SetUp() override {
    store = open_store(dir.file("harness.db"));
    ASSERT_TRUE(store);
    db = raw(store);
    db_test::exec(db,
                  "INSERT INTO workspaces (workspace_id, name, canonical_root, repo_kind, stack_tags_json, "
                  "instruction_refs_json, created_at, last_seen_at) VALUES "
                  "('ws_a', 'a', '/a', 'git', '[]', '[]', '1', '1'), ('ws_b', 'b', '/b', 'git', '[]', '[]', '1', '1')");
  }

  // Returns the result instead of asserting, since several callers expect the insert to be
  // refused.
  Result<void> insert_task(const std::string& id, const std::string& workspace, const std::string& status) {
    return sqlite::exec(db, "INSERT INTO tasks (task_id, workspace_id, title, objective, status, "
                            "baseline_git_state_json, started_by_json, created_at, updated_at) VALUES ('" +
                                id + "', '" + workspace + "', 't', 'o', '" + status + "', '{}', '{}', '1', '1')");
  }

  // Workspace and category are fixed, so two calls clash on key and state alone. is_active follows
  // the state: 1 for "active", 0 for anything else.
  Result<void> insert_memory(const std::string& id, const std::string& key, const std::string& state) {
    return sqlite::exec(db, "INSERT INTO memories (memory_id, workspace_id, category, key, content, lifecycle_state, "
                            "is_active, created_at, updated_at) VALUES ('" +
                                id + "', 'ws_a', 'decision', '" + key + "', 'c', '" + state + "', " +
                                (state == "active" ? "1" : "0") + ", '1', '1')");
  }
};

TEST_F(ConstraintDb, OneTaskInProgressPerWorkspace) {
  ASSERT_TRUE(insert_task("task_1", "ws_a", "in_progress"));
  auto second = insert_task("task_2", "ws_a", "in_progress");
  ASSERT_FALSE(second);
  // The message names just workspace_id, the indexed column; the status is the index's condition.
  // That is why the paused task in the same workspace and the running one in ws_b are both
  // accepted next.
  EXPECT_EQ(second.error(), "UNIQUE constraint failed: tasks.workspace_id");
  EXPECT_TRUE(insert_task("task_3", "ws_a", "paused"));
  EXPECT_TRUE(insert_task("task_4", "ws_b", "in_progress"));
  // Paused keeps the one-running-task index out of play, so only the unknown workspace can be the
  // cause.
  auto unknown = insert_task("task_5", "ws_nowhere", "paused");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "FOREIGN KEY constraint failed");
  auto bad_status = insert_task("task_6", "ws_b", "done");
  ASSERT_FALSE(bad_status);
  // rfind with position 0 tests for a prefix; the rest of SQLite's message depends on how the
  // constraint is written.
  EXPECT_EQ(bad_status.error().rfind("CHECK constraint failed", 0), 0u) << bad_status.error();
}

TEST_F(ConstraintDb, OneActiveMemoryPerKey) {
  ASSERT_TRUE(insert_memory("mem_1", "k", "active"));
  auto second = insert_memory("mem_2", "k", "active");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "UNIQUE constraint failed: memories.workspace_id, memories.category, memories.key");
  // Same workspace, category and key as mem_1, but not active, so the partial index does not cover
  // these rows.
  EXPECT_TRUE(insert_memory("mem_3", "k", "candidate"));
  EXPECT_TRUE(insert_memory("mem_4", "k", "superseded"));
  EXPECT_TRUE(insert_memory("mem_5", "other", "active"));
}

TEST_F(ConstraintDb, OperationsReferToKnownWorkspacesAndOwnTheirKeys) {
  // The shared head of the INSERT; each use appends its own VALUES tuple. Inside this test the
  // name hides db_test::columns.
  const std::string columns =
      "INSERT INTO operations (operation_id, request_id, device_id, action, authority, state, side_effect_state, "
      "created_at, updated_at, request_fingerprint, workspace_id) VALUES ";
  auto unknown = sqlite::exec(db, columns + "('op_1', 'req_1', 'dev', 'read_file', 'control_plane', 'created', "
                                            "'none', 1, 1, 'f', 'ws_nowhere')");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "FOREIGN KEY constraint failed");

  db_test::exec(db, columns + "('op_2', 'req_2', 'dev', 'read_file', 'control_plane', 'completed', 'none', 1, 1, 'f', "
                              "'ws_a')");
  db_test::exec(db, "INSERT INTO operation_request_keys (device_id, request_id, operation_id, request_fingerprint, "
                    "created_at) VALUES ('dev', 'req_2', 'op_2', 'f', 1)");
  // Nothing deletes the key row directly. It goes with its operation by foreign key cascade, which
  // works only while foreign_keys is on for this connection.
  db_test::exec(db, "DELETE FROM operations WHERE operation_id = 'op_2'");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM operation_request_keys"), "0");
}

TEST_F(ConstraintDb, TrustPolicyFollowsItsWorkspace) {
  // There is no column list, so the five values rely on the table's column order.
  db_test::exec(db, "INSERT INTO workspace_trust_policies VALUES ('ws_b', 'guarded', 'workspace', 'local_broker', 1)");
  auto unknown =
      sqlite::exec(db, "INSERT INTO workspace_trust_policies VALUES ('ws_x', 'guarded', 'workspace', 'local_broker', 1)");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "FOREIGN KEY constraint failed");
  // ws_b has no other rows referring to it in this test, so the delete goes through and takes the
  // policy with it.
  db_test::exec(db, "DELETE FROM workspaces WHERE workspace_id = 'ws_b'");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspace_trust_policies"), "0");
}

}  // namespace
