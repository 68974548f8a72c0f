// Round trip over the WebSocket: the Worker double (on loopback) dispatches get_device_info to the
// connected application (its own state, connection task, session, dispatch, coordinator and
// executor) and waits for the operation's terminal message. Printed: the round trip of one
// operation at a time (p50, p99), and operations per second with 4 in flight (a new envelope
// goes out as soon as a terminal message comes back). Beside each, in the same run and in turns,
// the journal-only lifecycle of one operation (the journal benchmark's own work,
// journal_lifecycle.hpp) on a file of its own: the durable writes every round trip must make.
// Beside each, the processor time per operation of the whole process (the Worker double's side of
// the socket included) while that side ran.
// Targets: round trip p50 at most the journal lifecycle + 1 ms, and >= 1000 ops/s with 4 in flight.
//
//   bench_bridge_round_trip [rounds] [operations per measurement] [folder, default the temp folder]
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "journal_lifecycle.hpp"
#include "private_home.hpp"
#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "operations/coordinator.hpp"
#include "operations/snapshot.hpp"
#include "support/worker/worker_double.hpp"
#include "util/heap.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
namespace wd = worker_double;

constexpr const char* kToken = "brg_bench_token";

struct Worker {
  std::shared_ptr<wd::Server> server;
  util::Json envelope = device_info_envelope();
  std::int64_t next = 0;
  std::size_t done = 0;     // terminal messages seen so far
  std::size_t scanned = 0;  // frames looked at so far (each is looked at once)
  std::size_t failed = 0;

  void send() {
    const std::string id = "w-" + std::to_string(next++);
    envelope["operation_id"] = id;
    envelope["request_id"] = "req-" + id;
    wd::ws_send_text(*server, util::compact(envelope));
  }

  // Waits until `target` terminal messages in all have come back. The frames are read under the
  // double's lock, so only the new ones are looked at.
  void wait_until_done(std::size_t target) {
    const bool arrived = wd::ws_wait(
        *server, 0,
        [&](const std::vector<wd::WsFrame>& frames) {
          for (; scanned < frames.size(); ++scanned) {
            const std::string& text = frames[scanned].payload;
            if (!text.starts_with(R"({"type":"operation_terminal")")) continue;
            ++done;
            if (text.find(R"("state":"completed")") == std::string::npos) ++failed;
          }
          return done >= target;
        },
        std::chrono::seconds(60));
    if (!arrived) die("the terminal messages did not come back");
    if (failed > 0) die("an operation did not complete");
  }

  // One operation at a time: microseconds from the dispatch to its terminal message.
  double round_trip_us() {
    const auto start = Clock::now();
    send();
    wait_until_done(done + 1);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

  // `count` operations with at most `in_flight` unfinished; seconds taken.
  double run(int in_flight, int count) {
    const auto start = Clock::now();
    const std::size_t base = done;
    std::size_t sent = 0;
    const auto total = static_cast<std::size_t>(count);
    const auto window = static_cast<std::size_t>(in_flight);
    while (sent < total) {
      while (sent < total && sent - (done - base) < window) {
        send();
        ++sent;
      }
      if (sent < total) wait_until_done(base + sent - window + 1);
    }
    wait_until_done(base + total);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

double journal_us(JournalSide& journal, std::int64_t& next) {
  const auto start = Clock::now();
  journal.operation(next++);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int per_measurement = argc > 2 ? std::max(16, std::atoi(argv[2])) : 200;
  const std::filesystem::path parent = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();

  const std::string dir = bench::make_private_home(parent);

  wd::Options served;
  served.bearer_token = kToken;
  Worker worker{wd::start(served)};

  const std::string bridge_path = dir + "/bridge/harness.db";
  const std::string journal_path = dir + "/journal/harness.db";
  auto secrets = platform::memory_secret_store();
  state::Options options{secrets, [bridge_path]() -> Result<std::string> { return bridge_path; }};
  auto finished = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto disconnected = std::make_shared<bool>(false);
  ui_port::Emitter emitter{[finished, disconnected](const std::string& event, const std::string& payload) {
    if (event != "bridge-activity" || payload.find(R"("message":"Disconnected")") == std::string::npos) return;
    std::lock_guard lock(finished->first);
    *disconnected = true;
    finished->second.notify_all();
  }};
  commands::Context context{state::AppState::create(std::move(options)), emitter};
  context.connection.session.heartbeat = std::chrono::hours(1);
  need(commands::add_allowed_root(context.state, dir + "/roots"), "add Allowed Root");
  need(context.state.update_config([&](models::AppConfig& c) { c.worker_url = wd::base_url(*worker.server); }),
       "save the Worker URL");
  need(credentials::set_token(secrets, context.state.config().device_id, kToken), "store the token");
  need(context.state.operation_coordinator(), "open the operation journal");
  prefill(bridge_path, operations::store::kMaxTerminalPerDevice, context.state.config().device_id,
          static_cast<std::int64_t>(operations::coordinator::now_ms()));
  prefill(journal_path, operations::store::kMaxTerminalPerDevice);
  JournalSide journal{need(operations::OperationStore::open(journal_path), "open journal")};
  std::int64_t journal_next = 1;

  need(commands::connect(context), "connect");
  if (!wd::ws_wait(*worker.server, 0, [](const auto& frames) { return !frames.empty(); }, std::chrono::seconds(30)))
    die("the bridge did not connect");
  worker.run(4, 40);  // warm caches on both sides
  for (int i = 0; i < 40; ++i) journal_us(journal, journal_next);

  std::vector<double> trips, lifecycles, rates, journal_rates, trip_cpu, journal_cpu, flight_cpu;
  std::printf("folder %s, %d operations per measurement\n", parent.c_str(), per_measurement);
  std::printf("round  round trip p50 us  p99 us  journal us  above it us  4 in flight ops/s  journal ops/s  "
              "cpu us/op: round trip  journal  4 in flight\n");
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> round_trips, round_journal;
    double trips_cpu = 0, lifecycles_cpu = 0;
    auto trip = [&] {
      const double cpu = process_cpu_seconds();
      round_trips.push_back(worker.round_trip_us());
      trips_cpu += process_cpu_seconds() - cpu;
    };
    auto lifecycle = [&] {
      const double cpu = process_cpu_seconds();
      round_journal.push_back(journal_us(journal, journal_next));
      lifecycles_cpu += process_cpu_seconds() - cpu;
    };
    // Operation by operation, the side that goes first alternating.
    for (int i = 0; i < per_measurement; ++i) {
      if (i % 2 == 0) {
        trip();
        lifecycle();
      } else {
        lifecycle();
        trip();
      }
    }
    double j_seconds = 0;
    const Spent flight = spent_on([&] { worker.run(4, per_measurement); });
    for (int i = 0; i < per_measurement; ++i) j_seconds += journal_us(journal, journal_next) / 1e6;
    const double p50 = percentile(round_trips, 0.5);
    const double j50 = percentile(round_journal, 0.5);
    trips.insert(trips.end(), round_trips.begin(), round_trips.end());
    lifecycles.insert(lifecycles.end(), round_journal.begin(), round_journal.end());
    rates.push_back(per_measurement / flight.wall);
    journal_rates.push_back(per_measurement / j_seconds);
    trip_cpu.push_back(trips_cpu * 1e6 / per_measurement);
    journal_cpu.push_back(lifecycles_cpu * 1e6 / per_measurement);
    flight_cpu.push_back(flight.cpu * 1e6 / per_measurement);
    std::printf("%5d  %17.0f  %6.0f  %10.0f  %11.0f  %17.0f  %13.0f  %21.0f  %7.0f  %11.0f\n", round + 1, p50,
                percentile(round_trips, 0.99), j50, p50 - j50, per_measurement / flight.wall,
                per_measurement / j_seconds, trip_cpu.back(), journal_cpu.back(), flight_cpu.back());
  }
  const double p50 = percentile(trips, 0.5);
  const double j50 = percentile(lifecycles, 0.5);
  std::printf("round trip get_device_info: p50 %.0f us, p99 %.0f us; journal lifecycle p50 %.0f us; above it %.0f us "
              "(target <= 1000)\n",
              p50, percentile(trips, 0.99), j50, p50 - j50);
  std::printf("4 in flight: median %.0f ops/s (target >= 1000); journal alone median %.0f ops/s\n", median(rates),
              median(journal_rates));
  std::printf("processor time per operation, medians: round trip %.0f us, journal lifecycle %.0f us, 4 in flight "
              "%.0f us\n",
              median(trip_cpu), median(journal_cpu), median(flight_cpu));

  commands::disconnect(context.state);
  {
    std::unique_lock lock(finished->first);
    finished->second.wait_for(lock, std::chrono::seconds(30), [&] { return *disconnected; });
  }
  runtime::shutdown(*context.runtime);
  wd::stop(*worker.server);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
