// Journal throughput: the lifecycle of one operation (accept, queued, running, finish, then the
// purge the coordinator runs after every finish) through the operation store, against bare SQLite
// writing the same rows with statements prepared once: the same schema and connection settings
// (opened the same way: WAL), the same commits, and as many flushes of the log: SQLite flushes each
// of the bare side's commits that must survive a power cut itself, the store flushes its log after
// such a commit (one operation at a time, one flush each; printed at the end). The two run in
// turns, operation by operation, on files of their own that start with 1000 finished operations;
// wall time and processor time (of the whole process) per operation, the ratios per round and
// their spread are printed.
//
//   bench_operations_journal [rounds] [operations per round] [folder, default the temp folder]
// A folder on tmpfs (/dev/shm) takes the disk's flushes out and leaves the software's own cost.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal_lifecycle.hpp"
#include "harness/db_open.hpp"
#include "operations/store.hpp"
#include "util/sqlite.hpp"
#include "util/heap.hpp"

namespace {

using namespace bench;

// The same rows by hand: one transaction for the record and its key, one commit per change of
// state, and the purge's two deletions (by age, then the device's surplus above 1000, the count
// kept in memory as this side is its file's only writer). As in the store, created -> queued and
// the purge commit without waiting for the disk.
struct BareSide {
  sqlite::Connection db;
  sqlite::Statement insert_operation;
  sqlite::Statement insert_key;
  sqlite::Statement move_state;
  sqlite::Statement finish;
  sqlite::Statement delete_aged;
  sqlite::Statement delete_surplus;
  std::string flushed_level;
  std::int64_t terminal = operations::store::kMaxTerminalPerDevice;  // the prefill's

  static sqlite::Statement prepared(sqlite3* db, const std::string& sql) { return need(sqlite::prepare(db, sql), "prepare"); }

  // Runs `step` with the connection's commits not waiting for the disk, then puts the level back.
  template <class Step>
  void unflushed(Step step) {
    need(sqlite::exec(db.get(), "PRAGMA synchronous = NORMAL"), "lower the flush level");
    step();
    need(sqlite::exec(db.get(), "PRAGMA synchronous = " + flushed_level), "restore the flush level");
  }

  explicit BareSide(sqlite::Connection opened) : db(std::move(opened)) {
    sqlite3* c = db.get();
    auto level = prepared(c, "PRAGMA synchronous");
    flushed_level = need(level.step(), "read the flush level") ? std::to_string(level.column_int64(0)) : "2";
    const std::string terminal_list(operations::model::kTerminalStateList);
    // The cap's order as an index (the schema has it; a file from before it gains it here).
    need(sqlite::exec(c, "CREATE INDEX IF NOT EXISTS idx_operations_terminal_order ON operations(device_id, "
                         "completed_at, created_at) WHERE state IN " + terminal_list),
         "index the cap's order");
    insert_operation = prepared(
        c, "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, authority, state, "
           "side_effect_state, created_at, updated_at, started_at, completed_at, request_fingerprint, "
           "result_snapshot_json, error_json, workspace_id, task_id) VALUES (?1, ?2, ?3, 'read_file', 1, 'desktop', "
           "'created', 'none', ?4, ?4, NULL, NULL, ?5, NULL, NULL, NULL, NULL)");
    insert_key = prepared(c, "INSERT INTO operation_request_keys (device_id, request_id, operation_id, "
                             "request_fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    move_state = prepared(c, "UPDATE operations SET state = ?1, updated_at = ?2, started_at = ?3 WHERE operation_id = ?4");
    finish = prepared(c, "UPDATE operations SET state = 'completed', side_effect_state = 'none', completed_at = ?1, "
                         "result_snapshot_json = ?2, error_json = NULL, updated_at = ?1 WHERE operation_id = ?3");
    delete_aged = prepared(c, "DELETE FROM operations WHERE device_id = ?2 AND state IN " + terminal_list +
                                  " AND completed_at IS NOT NULL AND completed_at < ?1");
    delete_surplus = prepared(c, "DELETE FROM operations WHERE operation_id IN (SELECT operation_id FROM operations "
                                 "WHERE device_id = ?1 AND state IN " + terminal_list +
                                     " ORDER BY completed_at ASC, created_at ASC LIMIT ?2)");
  }

  void operation(std::int64_t n) {
    sqlite3* c = db.get();
    const std::string id = "op-" + std::to_string(n);
    const std::string request_id = "req-" + id;
    {
      auto tx = need(sqlite::begin(c, "IMMEDIATE"), "begin");
      need(insert_operation.bind(1, id), "bind");
      need(insert_operation.bind(2, request_id), "bind");
      need(insert_operation.bind(3, kDevice), "bind");
      need(insert_operation.bind(4, n), "bind");
      need(insert_operation.bind(5, kFingerprint), "bind");
      need(sqlite::execute(insert_operation), "insert operation");
      need(insert_key.bind(1, kDevice), "bind");
      need(insert_key.bind(2, request_id), "bind");
      need(insert_key.bind(3, id), "bind");
      need(insert_key.bind(4, kFingerprint), "bind");
      need(insert_key.bind(5, n), "bind");
      need(sqlite::execute(insert_key), "insert key");
      need(tx.commit(), "commit");
    }
    auto move_to = [&](const char* next, std::optional<std::int64_t> started) {
      need(move_state.bind(1, next), "bind");
      need(move_state.bind(2, n), "bind");
      need(move_state.bind(3, started), "bind");
      need(move_state.bind(4, id), "bind");
      need(sqlite::execute(move_state), "update state");
    };
    unflushed([&] { move_to("queued", std::nullopt); });
    move_to("running", n);
    need(finish.bind(1, n), "bind");
    need(finish.bind(2, kSnapshot), "bind");
    need(finish.bind(3, id), "bind");
    need(sqlite::execute(finish), "finish");
    ++terminal;

    unflushed([&] {
      need(delete_aged.bind(1, n - operations::store::kTerminalRetentionMs), "bind");
      need(delete_aged.bind(2, kDevice), "bind");
      terminal -= need(sqlite::execute(delete_aged), "delete aged");
      if (terminal > operations::store::kMaxTerminalPerDevice) {
        need(delete_surplus.bind(1, kDevice), "bind");
        need(delete_surplus.bind(2, terminal - operations::store::kMaxTerminalPerDevice), "bind");
        terminal -= need(sqlite::execute(delete_surplus), "delete surplus");
      }
    });
  }
};

std::string pragma(sqlite3* db, const char* name) {
  auto st = need(sqlite::prepare(db, std::string("PRAGMA ") + name), "pragma");
  return need(st.step(), "pragma") ? st.column_text(0) : std::string();
}

// Adds one operation's wall and processor microseconds to `total`.
template <class Side>
void timed(Side& side, std::int64_t n, Spent& total) {
  const Spent one = spent_on([&] { side.operation(n); });
  total.wall += one.wall * 1e6;
  total.cpu += one.cpu * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const std::filesystem::path parent = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();

  std::string dir = (parent / "vorlanthe-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) die("cannot make a temporary folder in " + parent.string());
  const std::string journal_path = dir + "/journal/harness.db";
  const std::string bare_path = dir + "/bare/harness.db";
  prefill(journal_path, operations::store::kMaxTerminalPerDevice);
  prefill(bare_path, operations::store::kMaxTerminalPerDevice);

  JournalSide journal{need(operations::OperationStore::open(journal_path), "open journal")};
  BareSide bare(need(harness::open_harness_database(bare_path), "open bare"));
  {
    auto probe = need(harness::open_harness_database(journal_path), "open journal probe");
    std::printf("folder %s\nsettings  journal file: journal_mode=%s synchronous=%s  bare: journal_mode=%s synchronous=%s\n",
                parent.c_str(), pragma(probe.get(), "journal_mode").c_str(), pragma(probe.get(), "synchronous").c_str(),
                pragma(bare.db.get(), "journal_mode").c_str(), pragma(bare.db.get(), "synchronous").c_str());
  }

  std::int64_t next = 1;
  for (int i = 0; i < 20; ++i, ++next) {  // warm caches on both sides
    journal.operation(next);
    bare.operation(next);
  }

  std::vector<double> journal_us, bare_us, ratios, journal_cpu, bare_cpu, cpu_ratios;
  std::printf("round  journal us/op  bare us/op  ratio  journal cpu us/op  bare cpu us/op  cpu ratio\n");
  for (int round = 0; round < rounds; ++round) {
    Spent j, b;
    // Operation by operation, the side that goes first alternating: a slow moment of the disk or
    // the machine falls on both alike.
    for (int i = 0; i < per_round; ++i, ++next) {
      if (i % 2 == 0) {
        timed(journal, next, j);
        timed(bare, next, b);
      } else {
        timed(bare, next, b);
        timed(journal, next, j);
      }
    }
    journal_us.push_back(j.wall / per_round);
    bare_us.push_back(b.wall / per_round);
    ratios.push_back(j.wall / b.wall);
    journal_cpu.push_back(j.cpu / per_round);
    bare_cpu.push_back(b.cpu / per_round);
    cpu_ratios.push_back(j.cpu / b.cpu);
    std::printf("%5d  %13.1f  %10.1f  %5.2fx  %17.1f  %14.1f  %8.2fx\n", round + 1, j.wall / per_round,
                b.wall / per_round, j.wall / b.wall, j.cpu / per_round, b.cpu / per_round, j.cpu / b.cpu);
  }
  std::printf("journal lifecycle per operation: median %.1f us; bare same rows: median %.1f us\n", median(journal_us),
              median(bare_us));
  std::printf("ratio journal/bare: median %.2fx, spread %.2fx to %.2fx over %d rounds of %d operations\n",
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), rounds, per_round);
  std::printf("processor time per operation: journal median %.1f us, bare median %.1f us; ratio median %.2fx "
              "(spread %.2fx to %.2fx)\n",
              median(journal_cpu), median(bare_cpu), median(cpu_ratios),
              *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
              *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));
  std::printf("flushes of the log made by the store itself: %.2f per operation\n",
              static_cast<double>(journal.store.log_flushes()) / static_cast<double>(next - 1));

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
