// Start-up with operations an earlier run left unfinished: opening the operation journal and
// ending them (reconcile_startup), with 0, 1000 and 10000 unfinished operations beside the 1000
// finished ones of a busy device, against bare SQLite making the same updates in one transaction
// on a copy of the same file (open, select the unfinished, update and read back each, commit).
// Each measurement starts from a fresh copy made before the clock starts; the two sides take
// turns in going first. Targets: each ratio to bare <= 1.5.
//
//   bench_operations_startup [rounds] [folder, default the temp folder]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "journal_lifecycle.hpp"
#include "harness/db_open.hpp"
#include "operations/store.hpp"
#include "util/sqlite.hpp"
#include "util/heap.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// Builds one template database per size, then in each round copies it twice and times one start on
// each copy, through the store and through hand-written SQL. main calls add_unfinished for the
// templates, copy_database before each pair, then ours_ms and bare_ms, and gathers their times in
// vectors keyed by size. A measured start ends the unfinished rows of its file, so a copy cannot
// serve twice. Both sides are handed the same fixed kNow instead of the clock's time.
constexpr std::int64_t kNow = 1'700'000'000'000;

// `count` unfinished operations of the device, in the five states a restart can find.
void add_unfinished(const std::string& path, int count) {
  // Taken in turn by i % 5, so 1000 rows give 200 of each state and 10000 give 2000.
  static const char* kStates[] = {"created", "queued", "waiting_approval", "approved", "running"};
  auto db = need(harness::open_harness_database(path), "open for the unfinished");
  auto tx = need(sqlite::begin(db.get(), "IMMEDIATE"), "begin");
  auto op = need(sqlite::prepare(db.get(), "INSERT INTO operations (operation_id, request_id, device_id, action, "
                                           "protocol_version, authority, state, side_effect_state, created_at, "
                                           "updated_at, request_fingerprint) VALUES (?1, ?2, ?3, 'read_file', 1, "
                                           "'desktop', ?4, 'none', ?5, ?5, ?6)"),
                 "prepare");
  for (int i = 0; i < count; ++i) {
    const std::string id = "open-" + std::to_string(i);
    need(op.bind(1, id), "bind");
    need(op.bind(2, "req-" + id), "bind");
    need(op.bind(3, kDevice), "bind");
    need(op.bind(4, kStates[i % 5]), "bind");
    need(op.bind(5, kNow - 1000 + i), "bind");
    need(op.bind(6, kFingerprint), "bind");
    need(sqlite::execute(op), "insert unfinished");
  }
  need(tx.commit(), "commit");
  // copy_database takes only the main file, so the committed rows must leave the write-ahead log
  // first; otherwise a copy could lack them.
  need(sqlite::exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

void copy_database(const std::string& from, const std::string& to) {
  std::error_code ignored;
  // A log left from the previous round belongs to other database content, and SQLite could try to
  // apply it to the new copy. In the first round there is nothing to remove, hence the ignored
  // errors.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix, ignored);
  std::filesystem::copy_file(from, to);
}

double ours_ms(const std::string& path) {
  const auto start = Clock::now();
  auto store = need(operations::OperationStore::open(path), "open the journal");
  need(durable(store.reconcile_startup(kNow)), "reconcile");
  // The time is taken before the store goes out of scope, so closing it is not counted; bare_ms
  // stops its clock the same way.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same updates by hand, in one transaction that SQLite flushes itself on commit.
double bare_ms(const std::string& path) {
  const std::string terminal(operations::model::kTerminalStateList);
  const auto start = Clock::now();
  auto db = need(sqlite::open(path), "open bare");
  sqlite3* c = db.get();
  sqlite3_busy_timeout(c, 2000);
  need(sqlite::exec(c, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON"), "set up bare");
  // As the journal does, a start with nothing unfinished takes no write transaction.
  {
    auto any = need(sqlite::prepare(c, "SELECT EXISTS (SELECT 1 FROM operations WHERE state NOT IN " + terminal + ")"),
                    "prepare");
    // EXISTS yields one row holding 0 or 1. With 0 unfinished the clock stops here, so that size
    // measures opening, settings and this check alone.
    if (!need(any.step(), "step") || any.column_int64(0) == 0) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  // IMMEDIATE takes the write lock before the select, so no other writer can change the list
  // between reading and updating it.
  auto tx = need(sqlite::begin(c, "IMMEDIATE"), "begin");
  std::vector<std::pair<std::string, std::string>> unfinished;
  {
    // The rows are collected first because the updates change the very column this select filters
    // on, and SQLite leaves it undefined whether a running select sees such changes.
    auto st = need(sqlite::prepare(c, "SELECT operation_id, state FROM operations WHERE state NOT IN " + terminal), "select");
    while (need(st.step(), "step")) unfinished.emplace_back(st.column_text(0), st.column_text(1));
  }
  auto update = need(sqlite::prepare(c, "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, "
                                        "error_json = ?4, updated_at = ?3 WHERE operation_id = ?5"),
                     "prepare");
  auto back = need(sqlite::prepare(c, "SELECT operation_id, request_id, device_id, action, protocol_version, authority, "
                                      "state, side_effect_state, created_at, updated_at, started_at, completed_at, "
                                      "request_fingerprint, result_snapshot_json, error_json, workspace_id, task_id "
                                      "FROM operations WHERE operation_id = ?1"),
                   "prepare");
  std::size_t read = 0;
  for (const auto& [id, state] : unfinished) {
    // waiting_approval becomes approval_expired with side effects none; running becomes
    // interrupted with side effects possible; created, queued and approved become interrupted with
    // none.
    const bool waiting = state == "waiting_approval";
    need(update.bind(1, waiting ? "approval_expired" : "interrupted"), "bind");
    need(update.bind(2, state == "running" ? "possible" : "none"), "bind");
    need(update.bind(3, kNow), "bind");
    need(update.bind(4, waiting ? R"({"code":"APPROVAL_EXPIRED","message":"Desktop process restart expired pending authorization"})"
                                : R"({"code":"OPERATION_INTERRUPTED","message":"Desktop process restart interrupted pending operation"})"),
         "bind");
    need(update.bind(5, id), "bind");
    need(sqlite::execute(update), "update");
    need(back.bind(1, id), "bind");
    if (need(back.step(), "read back")) read += back.column_text(0).size();
    // SQLite refuses new bindings on a statement that was stepped and not reset, so the next id
    // needs this.
    need(back.reset(), "reset");
  }
  need(tx.commit(), "commit");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // read adds up the id lengths of the rows found, so 0 means that no read back returned a row.
  if (read == 0 && !unfinished.empty()) die("nothing read back");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::filesystem::path parent = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  std::string dir = (parent / "vorlanthe-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) die("cannot make a temporary folder in " + parent.string());

  // 0 has to stay in the list: the last figure of the summary divides by ours[0].
  const std::vector<int> sizes = {0, 1000, 10000};
  std::map<int, std::string> templates;
  for (int n : sizes) {
    templates[n] = dir + "/template-" + std::to_string(n) + ".db";
    prefill(templates[n], operations::store::kMaxTerminalPerDevice);
    add_unfinished(templates[n], n);
  }
  const std::string ours_path = dir + "/ours.db";
  const std::string bare_path = dir + "/bare.db";

  std::map<int, std::vector<double>> ours, bare, ratios;
  std::printf("folder %s\nround  unfinished  journal open+reconcile ms  bare same updates ms  ratio\n", parent.c_str());
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
    for (int n : sizes) {
      copy_database(templates[n], ours_path);
      copy_database(templates[n], bare_path);
      double o = 0, b = 0;
      // -1 % 2 is -1 in C++, so the warm-up round runs bare first. Round 0 starts with the
      // journal, round 1 with bare; in the default 9 rounds the journal leads 5 times and bare 4.
      if (round % 2 == 0) {
        o = ours_ms(ours_path);
        b = bare_ms(bare_path);
      } else {
        b = bare_ms(bare_path);
        o = ours_ms(ours_path);
      }
      if (round < 0) continue;
      ours[n].push_back(o);
      bare[n].push_back(b);
      ratios[n].push_back(o / b);
      std::printf("%5d  %10d  %24.2f  %20.2f  %5.2fx\n", round + 1, n, o, b, o / b);
    }
  }
  for (int n : sizes) {
    // The ratio shown is the median of the per-round ratios, not the ratio of the two medians, so
    // it rests on runs made close together.
    std::printf("%5d unfinished: journal median %.2f ms, bare median %.2f ms, ratio median %.2fx (spread %.2fx to "
                "%.2fx; target <= 1.5); over the journal's empty start %.2fx\n",
                n, median(ours[n]), median(bare[n]), median(ratios[n]),
                *std::min_element(ratios[n].begin(), ratios[n].end()),
                *std::max_element(ratios[n].begin(), ratios[n].end()), median(ours[n]) / median(ours[0]));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
