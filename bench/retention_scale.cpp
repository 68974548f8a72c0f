// Retention planning and execution over workspaces of 1,000, 10,000 and 100,000 records, against
// bare SQLite doing the same reads and writes (every row of the four tables read once, one action
// row written per record for a plan; one tombstone and one execution row per record for an
// execution, each in one transaction). Each size runs in its own child process so that its peak
// memory is its own. Printed per size: time per record of ours and of the baseline, their ratio
// (rounds interleaved), and the peak resident memory; then time per record and peak memory of
// 100,000 against 1,000 (targets: time per record within 1.5x, memory growing no faster than the
// records).
//
//   bench_retention_scale [rounds, default 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"
#include "harness/retention/execution.hpp"
#include "harness/retention/plan.hpp"
#include "harness/sql_read.hpp"
#include "harness/store.hpp"
#include "harness/workspace.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;

namespace {

// Times retention planning and execution against hand-written SQL that runs on the same
// connection. main forks one child per size; in the child, measure fills a template database,
// gives each round its own copy, and sends the medians back through a pipe as the raw bytes of a
// Figures, which the parent prints. Within a round the plan must run before the execution, because
// the execution is started from the run id the plan left behind. A failed step in a child ends in
// die, and the parent then sees a short read and stops as well.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_retention_scale: %s\n", what.c_str());
  std::exit(1);
}

// Works on a Result that tests false on failure; the error text is appended to the name of the
// step, so the message tells which one stopped the run.
template <class T>
void check(const Result<T>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
}

// Crosses the pipe as raw bytes, so it must hold plain numbers only: a string or vector member
// would arrive as a pointer into the child's memory.
struct Figures {
  // Each is a median over the rounds for the whole set of records; main divides by the record
  // count when it prints.
  double plan_ms = 0, plan_base_ms = 0, exec_ms = 0, exec_base_ms = 0;
  long peak_kb = 0;
};

// A workspace of n records: a tenth tasks with one checkpoint each, a fifth memories, the rest
// events; every record long expired, so every one is eligible.
std::string make_template(const fs::path& dir, int n, std::string& ws, std::vector<std::string>& roots) {
  fs::create_directories(dir / "root" / "proj");
  // canonical fails on a path that does not exist, so the folders are made first. It also removes
  // links from the temporary path, and the workspace is registered under that same spelling.
  roots = {fs::canonical(dir / "root").string()};
  const std::string path = (dir / "template.db").string();
  auto store = harness::HarnessStore::open(path);
  if (!store) die(store.error());
  (*store)->with_connection([&](sqlite3* db) {
    auto registered =
        harness::workspace::register_or_update_workspace(db, roots[0] + "/proj", std::nullopt, roots);
    if (!registered) die(registered.error());
    ws = registered->workspace_id;
    // One transaction around all the inserts; otherwise SQLite would commit each row on its own,
    // which is very slow at 100,000 records.
    check(sqlite::exec(db, "BEGIN"), "begin");
    // Each task brings a checkpoint, hence tasks * 2. For n = 1000 this gives 50 tasks, 50
    // checkpoints, 200 memories and 700 events. Events take whatever remains, so the total is
    // exactly n even when a division rounds down.
    const int tasks = n / 20, memories = n / 5, events = n - tasks * 2 - memories;
    for (int i = 0; i < tasks; ++i) {
      const std::string t = "t_" + std::to_string(i);
      check(harness::sql::run(db,
                              "INSERT INTO tasks (task_id, workspace_id, title, objective, status, "
                              "baseline_git_state_json, started_by_json, created_at, updated_at, finished_at) "
                              "VALUES (?1, ?2, 'title', 'objective', 'completed', '{}', '{}', '1', '1', '1')",
                              t, ws),
            "task");
      check(harness::sql::run(db,
                              "INSERT INTO checkpoints (checkpoint_id, workspace_id, task_id, checkpoint_seq, "
                              "trigger_kind, dev_state_json, journal_event_seq, journal_health, observed_summary, "
                              "created_at) VALUES (?1, ?2, ?3, 1, 'manual', '{}', 0, 'healthy', 's', '1')",
                              "cp_" + std::to_string(i), ws, t),
            "checkpoint");
    }
    // ?1 fills both the id and the key, which keeps keys distinct. Even numbers become archived
    // and odd ones candidate, so both states occur equally often.
    for (int i = 0; i < memories; ++i)
      check(harness::sql::run(db,
                              "INSERT INTO memories (memory_id, workspace_id, category, key, content, "
                              "lifecycle_state, is_active, created_at, updated_at, archived_at) VALUES (?1, ?2, "
                              "'general', ?1, 'a remembered fact of some length', ?3, 0, '1', '1', '1')",
                              "m_" + std::to_string(i), ws, std::string(i % 2 ? "candidate" : "archived"))
                ,
            "memory");
    for (int i = 0; i < events; ++i)
      check(harness::sql::run(db,
                              "INSERT INTO events (event_id, workspace_id, timestamp, kind, tool_name, status, "
                              "summary) VALUES (?1, ?2, '1', 'mutation', 'tool', 'succeeded', 'did a thing')",
                              "evt_" + std::to_string(i), ws),
            "event");
    check(sqlite::exec(db, "COMMIT"), "commit");
    return 0;
  });
  // The store is a local and is destroyed on return, before measure copies the file at this path.
  return path;
}

// Bare SQLite: read the rows a plan reads, write one action row per record.
void baseline_plan(sqlite3* db, const std::string& ws) {
  check(sqlite::exec(db, "BEGIN"), "begin");
  // A temporary table belongs to the connection and not to the round's database file, so the
  // baseline adds nothing to the data our plan reads.
  check(sqlite::exec(db, "CREATE TEMP TABLE IF NOT EXISTS base_actions (record_id TEXT, state TEXT)"), "temp");
  // Prepared once and bound again for each row. The table has to exist by now, since SQLite looks
  // up table names when it prepares a statement.
  auto insert = sqlite::prepare(db, "INSERT INTO base_actions VALUES (?1, ?2)");
  if (!insert) die(insert.error());
  for (const char* q : {"SELECT * FROM memories WHERE workspace_id = ?1", "SELECT * FROM tasks WHERE workspace_id = ?1",
                        "SELECT * FROM checkpoints WHERE workspace_id = ?1",
                        "SELECT * FROM events WHERE workspace_id = ?1"}) {
    auto st = sqlite::prepare(db, q);
    if (!st) die(st.error());
    check(st->bind(1, ws), "bind");
    while (*st->step()) {
      std::string row;
      // Joining every column as text makes SQLite decode the whole row, so the baseline pays for
      // reading the data and not just for walking over it.
      for (int c = 0; c < st->column_count(); ++c) row += st->column_text(c);
      check(harness::sql::bind_all(*insert, st->column_text(0), row), "bind");
      if (!sqlite::execute(*insert)) die("insert");
    }
  }
  // Emptied inside the same transaction, so the cost of clearing is part of the measured time.
  check(sqlite::exec(db, "DELETE FROM base_actions"), "clear");
  check(sqlite::exec(db, "COMMIT"), "commit");
}

// Bare SQLite: one tombstone-like row and one audit-like row per record, in one transaction.
void baseline_execute(sqlite3* db, const std::string& ws, std::int64_t records) {
  // IMMEDIATE takes the write lock at the start instead of at the first write.
  check(sqlite::exec(db, "BEGIN IMMEDIATE"), "begin");
  // The UNIQUE rule makes SQLite keep an index, so each mark costs an index entry as well as a
  // row. The ids are counter values and cannot collide within a run.
  check(sqlite::exec(db, "CREATE TEMP TABLE IF NOT EXISTS base_marks (ws TEXT, id TEXT, UNIQUE(ws, id))"), "temp");
  check(sqlite::exec(db, "CREATE TEMP TABLE IF NOT EXISTS base_audit (id TEXT, before TEXT, after TEXT)"), "temp");
  auto mark = sqlite::prepare(db, "INSERT INTO base_marks VALUES (?1, ?2)");
  // ?2 is used twice, so one 64-character text fills both before and after.
  auto audit = sqlite::prepare(db, "INSERT INTO base_audit VALUES (?1, ?2, ?2)");
  if (!mark || !audit) die("prepare");
  for (std::int64_t i = 0; i < records; ++i) {
    const std::string id = std::to_string(i);
    check(harness::sql::bind_all(*mark, ws, id), "bind");
    check(harness::sql::bind_all(*audit, id, std::string(64, 'a')), "bind");
    if (!sqlite::execute(*mark) || !sqlite::execute(*audit)) die("insert");
  }
  check(sqlite::exec(db, "DELETE FROM base_marks; DELETE FROM base_audit"), "clear");
  check(sqlite::exec(db, "COMMIT"), "commit");
}

Figures measure(int n, int rounds) {
  // Runs in the forked child, so the process id, and with it the folder, differs for each size.
  const fs::path dir = fs::temp_directory_path() / ("bench_retention_" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::string ws;
  std::vector<std::string> roots;
  const std::string template_path = make_template(dir, n, ws, roots);
  Figures f;
  std::vector<double> plan, plan_base, exec, exec_base;
  for (int r = 0; r < rounds; ++r) {
    const std::string path = (dir / ("round_" + std::to_string(r) + ".db")).string();
    // Planning and execution write to the database, so every round starts from an untouched copy;
    // otherwise later rounds would measure what earlier ones left.
    fs::copy_file(template_path, path, fs::copy_options::overwrite_existing);
    auto store = harness::HarnessStore::open(path);
    if (!store) die(store.error());
    (*store)->with_connection([&](sqlite3* db) {
      // Shared by the two lambdas below: ours_plan sets it and ours_exec reads it.
      std::string run_id;
      auto ours_plan = [&] {
        auto p = harness::governance::plan_retention(db, ws, "100000000", "bench", std::nullopt, "r", roots);
        if (!p) die(p.error());
        run_id = p->run_id;
      };
      auto ours_exec = [&] {
        auto e = harness::governance::execute_retention(db, ws, run_id, "bench", std::nullopt, "r", roots);
        if (!e) die(e.error());
      };
      // Interleaved: which goes first alternates by round.
      if (r % 2 == 0) {
        // Both orders keep each plan ahead of its execution. With the default three rounds, ours
        // goes first in rounds 0 and 2.
        plan.push_back(bench::run_ms(ours_plan));
        plan_base.push_back(bench::run_ms([&] { baseline_plan(db, ws); }));
        exec.push_back(bench::run_ms(ours_exec));
        exec_base.push_back(bench::run_ms([&] { baseline_execute(db, ws, n); }));
      } else {
        plan_base.push_back(bench::run_ms([&] { baseline_plan(db, ws); }));
        plan.push_back(bench::run_ms(ours_plan));
        exec_base.push_back(bench::run_ms([&] { baseline_execute(db, ws, n); }));
        exec.push_back(bench::run_ms(ours_exec));
      }
      return 0;
    });
    // Lets go of the store before its file is removed.
    store->reset();
    fs::remove(path);
  }
  fs::remove_all(dir);
  // median needs at least one value, which main guarantees by never passing fewer than one round.
  f.plan_ms = bench::median(plan);
  f.plan_base_ms = bench::median(plan_base);
  f.exec_ms = bench::median(exec);
  f.exec_base_ms = bench::median(exec_base);
  // The peak covers the child's whole life, so building the template and running the baseline
  // count towards it too.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  f.peak_kb = usage.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max lifts that and negative values to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Must stay in ascending order: the summary takes the first result as small and the last as
  // large.
  const int sizes[] = {1000, 10000, 100000};
  std::vector<Figures> all;
  for (int n : sizes) {
    int channel[2];
    if (pipe(channel) != 0) die("pipe");
    const pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      Figures f = measure(n, rounds);
      // A struct this small fits in one atomic pipe write, so the parent gets all of it or
      // nothing.
      if (write(channel[1], &f, sizeof f) != sizeof f) _exit(1);
      // _exit leaves the stdio buffers copied by fork unflushed; a normal exit could print the
      // parent's pending lines a second time.
      _exit(0);
    }
    // The parent has to close its write end, or read would wait forever when a child dies without
    // writing.
    close(channel[1]);
    Figures f;
    // Blocks until the child has reported, so two sizes never run at the same time and disturb
    // each other's timing.
    if (read(channel[0], &f, sizeof f) != sizeof f) die("the child for " + std::to_string(n) + " failed");
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    all.push_back(f);
    const double per = 1000.0 / n;  // ms per run to us per record
    std::printf("%7d records: plan %8.2f us/record (bare SQLite %6.2f, ratio %.2fx); execute %8.2f us/record "
                "(bare SQLite %6.2f, ratio %.2fx); peak %ld KiB\n",
                n, f.plan_ms * per, f.plan_base_ms * per, f.plan_ms / f.plan_base_ms, f.exec_ms * per,
                f.exec_base_ms * per, f.exec_ms / f.exec_base_ms, f.peak_kb);
  }
  const Figures& small = all.front();
  const Figures& large = all.back();
  const double scale = static_cast<double>(sizes[2]) / sizes[0];
  // Dividing by scale compares per-record times: 5 ms for 1,000 and 600 ms for 100,000 give 600 /
  // 100 / 5 = 1.20x. The targets are only printed; missing one does not change the exit status.
  std::printf("time per record, 100,000 against 1,000: plan %.2fx, execute %.2fx (target <= 1.5x)\n",
              large.plan_ms / scale / small.plan_ms, large.exec_ms / scale / small.exec_ms);
  std::printf("peak memory, 100,000 against 1,000: %.2fx for %.0fx the records (target: no faster than the records)\n",
              static_cast<double>(large.peak_kb) / small.peak_kb, scale);
  return 0;
}
