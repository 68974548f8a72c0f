// Dispatch throughput: read_file operations of one small file in the Allowed Root (reads share
// their claim, so up to four run at once) through dispatch, the coordinator and the real
// executor, on the application's own state and bridge handle and its runtime's pool, the answers
// leaving in order through a queue that holds each until what it tells is on disk (as the
// session's does, so the dispatching thread never waits for the disk), with 1, 4
// and 16 in flight (a new envelope goes out as soon as a terminal message comes back). Beside
// each, in the same run and in turns, the journal-only lifecycle of as many operations (the
// journal benchmark's own work, journal_lifecycle.hpp) on a file of its own. Both files start with
// 1000 finished operations of their device. The ratio is the time per operation through dispatch
// over the time per operation of the journal alone; the coordinator should add at most the
// journal's own durable cost (ratio <= 2).
// Beside both, bare SQLite with group commit makes the same durable steps, writing the same rows
// (the road's own result snapshot included, as the journal-only side does), from as many threads as
// there are operations in flight (bare_group_commit.hpp), on a third file in the same folder: the
// rate through dispatch over its rate is the share of the disk's speed the road reaches (target
// >= 0.9 at 4 in flight; 16 in flight must not be slower than 4, as at most four run at once).
// Last, the journal-only lifecycle driven from as many threads as there are operations in flight,
// on the journal's file: over bare, the share of the disk's speed the journal reaches by itself
// under the same concurrency, so what the road loses beyond it is the road's own.
// Beside every rate, the processor time per operation of the whole process while that side ran
// (every thread: a side's waiting costs what it spins, nothing when it sleeps); on tmpfs, where the
// disk costs nothing, the journal at 4 threads should spend at most 1.3x bare group commit's and
// the road at most 2.5x.
//
//   bench_operations_dispatch [rounds] [operations per measurement] [folder, default the temp folder]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bare_group_commit.hpp"
#include "journal_lifecycle.hpp"
#include "private_home.hpp"
#include "app/bridge_host.hpp"
#include "bridge/dispatch.hpp"
#include "operations/coordinator.hpp"
#include "operations/snapshot.hpp"
#include "util/heap.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// Counts the terminal messages the operations send back; any that did not complete is a fault.
struct Terminals {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::string first_failure;
};

void count(Terminals& terminals, const std::string& text) {
  if (!text.starts_with(R"({"type":"operation_terminal")")) return;
  {
    std::lock_guard lock(terminals.mutex);
    ++terminals.done;
    if (text.find(R"("state":"completed")") == std::string::npos) {
      if (terminals.failed++ == 0) terminals.first_failure = text;
    }
  }
  terminals.changed.notify_all();
}

// The session's queue as far as the road needs it: texts leave in the order put, each once the
// journal's log holds what it tells; a writer thread waits for that, never the dispatching thread
// (which stands for the session loop).
struct InOrder {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, bridge::Barrier>> queue;
  bool closing = false;
  std::shared_ptr<Terminals> terminals;
  std::thread writer;

  explicit InOrder(std::shared_ptr<Terminals> t) : terminals(std::move(t)), writer([this] { write(); }) {}
  ~InOrder() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    writer.join();
  }

  void push(std::string text, bridge::Barrier barrier) {
    {
      std::lock_guard lock(mutex);
      queue.emplace_back(std::move(text), std::move(barrier));
    }
    changed.notify_all();
  }
  void write() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      auto [text, barrier] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      count(*terminals, bridge::wait_past(barrier, std::move(text)));
      lock.lock();
    }
  }
  bridge::Outbound outbound() {
    bridge::Outbound o;
    o.put = [this](std::string text) { push(std::move(text), {}); };
    o.put_after = [this](std::string text, bridge::Barrier barrier) { push(std::move(text), std::move(barrier)); };
    o.put_built = [this](const std::function<bridge::Built()>& build) {
      std::lock_guard lock(mutex);
      auto built = build();
      if (!built.text.empty()) queue.emplace_back(std::move(built.text), std::move(built.barrier));
      changed.notify_all();
    };
    return o;
  }
};

struct DispatchSide {
  bridge::AppHandle app;
  std::shared_ptr<Terminals> terminals = std::make_shared<Terminals>();
  std::unique_ptr<InOrder> queue = std::make_unique<InOrder>(terminals);
  bridge::Outbound outbound = queue->outbound();
  util::Json envelope = util::Json::object();  // set once the file to read exists
  std::int64_t next = 0;

  // `count` operations, at most `in_flight` of them unfinished at any time; seconds taken.
  double run(int in_flight, int count) {
    const auto start = Clock::now();
    std::int64_t base = 0;
    {
      std::lock_guard lock(terminals->mutex);
      base = terminals->done;
    }
    for (int sent = 0; sent < count; ++sent) {
      {
        std::unique_lock lock(terminals->mutex);
        terminals->changed.wait(lock, [&] { return sent - (terminals->done - base) < in_flight; });
      }
      const std::string id = "d-" + std::to_string(next++);
      envelope["operation_id"] = id;
      envelope["request_id"] = "req-" + id;
      bridge::dispatch_operation(app, envelope, outbound);
    }
    std::unique_lock lock(terminals->mutex);
    terminals->changed.wait(lock, [&] { return terminals->done - base == count; });
    if (terminals->failed > 0) die("an operation did not complete: " + terminals->first_failure);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// `count` journal-only lifecycles from `threads` threads at once; seconds taken.
double journal_seconds(JournalSide& journal, std::atomic<std::int64_t>& next, int count, int threads = 1) {
  return seconds_on_threads(threads, count, next, [&journal](std::int64_t n) { journal.operation(n); });
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int per_measurement = argc > 2 ? std::max(16, std::atoi(argv[2])) : 200;
  const std::filesystem::path parent = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();

  const std::string dir = bench::make_private_home(parent);

  const std::string dispatch_path = dir + "/dispatch/harness.db";
  const std::string journal_path = dir + "/journal/harness.db";
  const std::string bare_path = dir + "/bare/harness.db";
  state::Options options{platform::memory_secret_store(), [dispatch_path]() -> Result<std::string> { return dispatch_path; }};
  commands::Context context{state::AppState::create(std::move(options)), {}};
  need(commands::add_allowed_root(context.state, dir + "/roots"), "add Allowed Root");
  need(context.state.operation_coordinator(), "open the operation journal");
  prefill(dispatch_path, operations::store::kMaxTerminalPerDevice, context.state.config().device_id,
          static_cast<std::int64_t>(operations::coordinator::now_ms()));
  prefill(journal_path, operations::store::kMaxTerminalPerDevice);
  prefill(bare_path, operations::store::kMaxTerminalPerDevice);

  const std::string read_path = dir + "/roots/read.txt";
  std::FILE* file = std::fopen(read_path.c_str(), "w");
  if (file == nullptr || std::fputs("a small file the benchmark reads\n", file) < 0 || std::fclose(file) != 0) {
    die("write the file the operations read");
  }
  DispatchSide dispatch{bridge_host::make_app_handle(context)};
  dispatch.envelope = read_file_envelope(read_path);
  JournalSide journal{need(operations::OperationStore::open(journal_path), "open journal")};
  BareGroupCommit bare(bare_path, operations::store::kMaxTerminalPerDevice);
  std::atomic<std::int64_t> journal_next{1};
  std::atomic<std::int64_t> bare_next{1};
  dispatch.run(4, 40);  // warm caches on all sides
  // The baselines write the rows the road writes: its operations' own result snapshot.
  journal.snapshot = bare.snapshot = stored_snapshot(dispatch_path, "d-0");
  journal_seconds(journal, journal_next, 40);
  bare.run(4, 40, bare_next);

  const std::vector<int> in_flight = {1, 4, 16};
  std::map<int, std::vector<double>> dispatch_rate, journal_rate, bare_rate, ratios, bare_ratios, threaded_rate,
      threaded_ratios, dispatch_cpu, bare_cpu, threaded_cpu;
  std::printf("folder %s, %d operations per measurement, each storing a %zu-byte snapshot on every side\n",
              parent.c_str(), per_measurement, bare.snapshot.size());
  std::printf("round  in flight  dispatch ops/s  journal-only ops/s  bare group commit ops/s  "
              "time/journal  rate/bare  journal at n threads ops/s  its rate/bare  "
              "cpu us/op: dispatch  journal-only  bare  journal at n\n");
  for (int round = 0; round < rounds; ++round) {
    for (int n : in_flight) {
      // The side that goes first turns from round to round: a slow moment of the disk falls on
      // all alike.
      Spent ds, js, bs, ts;
      for (int turn = 0; turn < 4; ++turn) {
        switch ((round + turn) % 4) {
          case 0: ds = spent_on([&] { dispatch.run(n, per_measurement); }); break;
          case 1: js = spent_on([&] { journal_seconds(journal, journal_next, per_measurement); }); break;
          case 2: bs = spent_on([&] { bare.run(n, per_measurement, bare_next); }); break;
          default: ts = spent_on([&] { journal_seconds(journal, journal_next, per_measurement, n); }); break;
        }
      }
      const double d = ds.wall, j = js.wall, b = bs.wall, t = ts.wall;
      auto cpu_us = [per_measurement](const Spent& s) { return s.cpu * 1e6 / per_measurement; };
      dispatch_cpu[n].push_back(cpu_us(ds));
      bare_cpu[n].push_back(cpu_us(bs));
      threaded_cpu[n].push_back(cpu_us(ts));
      dispatch_rate[n].push_back(per_measurement / d);
      journal_rate[n].push_back(per_measurement / j);
      bare_rate[n].push_back(per_measurement / b);
      ratios[n].push_back(d / j);
      bare_ratios[n].push_back(b / d);
      threaded_rate[n].push_back(per_measurement / t);
      threaded_ratios[n].push_back(b / t);
      std::printf("%5d  %9d  %14.0f  %18.0f  %23.0f  %11.2fx  %8.2fx  %26.0f  %12.2fx  %19.0f  %12.0f  %4.0f  %12.0f\n",
                  round + 1, n, per_measurement / d, per_measurement / j, per_measurement / b, d / j, b / d,
                  per_measurement / t, b / t, cpu_us(ds), cpu_us(js), cpu_us(bs), cpu_us(ts));
    }
  }
  for (int n : in_flight) {
    std::printf("%2d in flight: dispatch median %.0f ops/s, journal-only median %.0f ops/s, ratio median %.2fx "
                "(spread %.2fx to %.2fx; target <= 2)\n",
                n, median(dispatch_rate[n]), median(journal_rate[n]), median(ratios[n]),
                *std::min_element(ratios[n].begin(), ratios[n].end()),
                *std::max_element(ratios[n].begin(), ratios[n].end()));
    std::printf("              bare group commit at %d threads median %.0f ops/s; dispatch/bare rate median %.2fx "
                "(spread %.2fx to %.2fx)%s\n",
                n, median(bare_rate[n]), median(bare_ratios[n]),
                *std::min_element(bare_ratios[n].begin(), bare_ratios[n].end()),
                *std::max_element(bare_ratios[n].begin(), bare_ratios[n].end()),
                n == 4 ? "; target >= 0.9, and >= 1000 ops/s on tmpfs" : "");
    std::printf("              journal alone at %d threads median %.0f ops/s; its rate/bare median %.2fx "
                "(spread %.2fx to %.2fx)\n",
                n, median(threaded_rate[n]), median(threaded_ratios[n]),
                *std::min_element(threaded_ratios[n].begin(), threaded_ratios[n].end()),
                *std::max_element(threaded_ratios[n].begin(), threaded_ratios[n].end()));
    const double bare_us = median(bare_cpu[n]);
    std::printf("              processor time per operation, medians: dispatch %.0f us (%.2fx bare), journal "
                "alone at %d threads %.0f us (%.2fx bare), bare group commit %.0f us%s\n",
                median(dispatch_cpu[n]), median(dispatch_cpu[n]) / bare_us, n, median(threaded_cpu[n]),
                median(threaded_cpu[n]) / bare_us, bare_us,
                n == 4 ? "; targets on tmpfs: dispatch <= 2.5x, journal <= 1.3x" : "");
  }
  std::printf("16 in flight / 4 in flight, dispatch rate medians: %.2fx (target >= 1)\n",
              median(dispatch_rate[16]) / median(dispatch_rate[4]));

  runtime::shutdown(*context.runtime);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
