// Journal throughput: accept -> queued -> running -> finish per operation, against a bare SQLite
// loop doing the same four commits on the same schema and settings; prints the ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "harness/db_open.hpp"
#include "operations/store.hpp"
#include "util/sqlite.hpp"

namespace {

using operations::model::OperationState;
using operations::model::SideEffectState;

std::string bench_dir() {
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "vorlanthe-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

void BM_JournalLifecycle(benchmark::State& state) {
  auto store = operations::OperationStore::open(bench_dir() + "/journal.db");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  // Benchmark calls the function several times on the same file: ids keep counting.
  static std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "op-" + std::to_string(n++);
    operations::AcceptOperation request;
    request.operation_id = id;
    request.request_id = "req-" + id;
    request.device_id = "bench-device";
    request.action = "read_file";
    request.created_at = n;
    request.request_fingerprint = std::string(64, 'a');
    auto accepted = store->accept(request);
    auto queued = store->transition(id, OperationState::Created, OperationState::Queued, n);
    auto running = store->transition(id, OperationState::Queued, OperationState::Running, n);
    operations::TerminalUpdate done{OperationState::Completed, SideEffectState::None,
                                    std::string(R"({"content":"x","path":"/p"})"), std::nullopt, n};
    auto finished = store->finish(id, done, n);
    if (!accepted || !queued || !running || !finished) {
      state.SkipWithError("journal step failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSqliteInsertUpdate(benchmark::State& state) {
  auto db = harness::open_harness_database(bench_dir() + "/bare.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  sqlite3* c = db->get();
  auto insert = sqlite::prepare(
      c,
      "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, authority, state, "
      "side_effect_state, created_at, updated_at, request_fingerprint) "
      "VALUES (?1, ?2, 'bench-device', 'read_file', 1, 'desktop', 'created', 'none', ?3, ?3, ?4)");
  auto update = sqlite::prepare(c, "UPDATE operations SET state = ?1, updated_at = ?2 WHERE operation_id = ?3");
  if (!insert || !update) {
    state.SkipWithError("prepare failed");
    return;
  }
  const std::string fingerprint(64, 'a');
  static std::int64_t n = 0;
  bool good = true;
  for (auto _ : state) {
    const std::string id = "op-" + std::to_string(n++);
    good = good && insert->bind(1, id) && insert->bind(2, "req-" + id) && insert->bind(3, n) &&
           insert->bind(4, fingerprint) && sqlite::execute(*insert);
    for (const char* next : {"queued", "running", "completed"}) {
      good = good && update->bind(1, next) && update->bind(2, n) && update->bind(3, id) && sqlite::execute(*update);
    }
    if (!good) {
      state.SkipWithError("bare step failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JournalLifecycle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSqliteInsertUpdate)->Unit(benchmark::kMicrosecond);

// Console output plus the per-operation times kept for the ratio.
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> per_op_ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0 && !run.error_occurred) {
        per_op_ns[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto journal = reporter.per_op_ns.find("BM_JournalLifecycle");
  const auto bare = reporter.per_op_ns.find("BM_BareSqliteInsertUpdate");
  if (journal != reporter.per_op_ns.end() && bare != reporter.per_op_ns.end() && bare->second > 0) {
    std::printf("journal lifecycle per operation: %.1f us; bare insert + 3 updates: %.1f us; ratio %.2fx\n",
                journal->second / 1000.0, bare->second / 1000.0, journal->second / bare->second);
  }
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  benchmark::Shutdown();
  return 0;
}
