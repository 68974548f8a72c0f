// The whole bridge (connection task, session, journal, coordinator, executor) against a Worker
// double that misbehaves over a real socket, for a thousand operations and more: it drops the
// connection at random frames, flaps it, stops reading, reads slowly, repeats envelopes (the same
// operation, and the same request under another operation id), sends garbage, broken and
// oversized frames, and the bridge reconnects each time. The Worker dispatches again whatever it
// has no terminal for, as a real one does. At the end every operation has one terminal outcome at
// the Worker, ran exactly once (its file, event, checkpoint or memory counted), none is lost, and
// every repeat is answered from the journal.
// VORLANTHE_SOAK_SEED repeats a run; VORLANTHE_SOAK_DISPATCHES sets its length (1,000 operations),
// unless VORLANTHE_SOAK_MINUTES (25) pass first.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "app/temp_home.hpp"
#include "harness/store.hpp"
#include "soak/soak_support.hpp"
#include "support/dispatch_envelope.hpp"
#include "util/hash.hpp"

namespace {

namespace wd = worker_double;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "brg_soak_secret";
constexpr std::uint64_t kDefaultSeed = 20261216;
constexpr std::size_t kInFlight = 12;
// A write the Worker does not take in ends the session after this long (a stall costs no more).
constexpr auto kWriteLimit = 1500ms;
// Above the device's read limit for one message.
constexpr std::size_t kOversized = (std::size_t{16} << 20) + 1;

enum class Effect { read, file_written, file_created, file_patched, checkpoint, memory };

struct Op {
  std::string id, request, action;
  std::string envelope;  // the dispatch, as text
  Effect effect = Effect::read;
  std::string path, content;  // the file as the operation leaves it
  std::string key;            // the checkpoint's note or the memory's key
};

class WorkerFaultSoak : public ::testing::Test {
 protected:
  const std::uint64_t seed = soak::env_number("VORLANTHE_SOAK_SEED", kDefaultSeed);
  std::size_t total = soak::env_number("VORLANTHE_SOAK_DISPATCHES", 1000);
  std::mt19937_64 random{seed};

  app_test::TempHome home;
  const platform::SecretStore secrets = platform::memory_secret_store();
  std::shared_ptr<std::atomic<int>> json_errors = std::make_shared<std::atomic<int>>(0);
  commands::Context context{state::AppState::create({secrets}), emitter()};
  std::shared_ptr<wd::Server> server;
  std::string root, workspace_id, task_id, db;

  std::vector<Op> ops;
  std::size_t dispatched = 0;
  soak::Ledger ledger;
  std::map<std::string, int> faults;
  std::size_t dispatches = 0, repeats = 0, aliases = 0;

  ui_port::Emitter emitter() {
    auto errors = json_errors;
    return {[errors](const std::string& event, const std::string& payload) {
      if (event == "bridge-activity" && payload.find("Invalid JSON payload") != std::string::npos) ++*errors;
    }};
  }

  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }

  void SetUp() override {
    std::printf("worker-fault soak: seed %llu (VORLANTHE_SOAK_SEED), %zu operations\n",
                static_cast<unsigned long long>(seed), total);
    wd::Options options;
    options.bearer_token = kToken;
    server = wd::start(options);

    fs::create_directories(home.home() + "/root/read");
    root = fs::canonical(home.home() + "/root").string();
    for (const char* dir : {"w", "c", "p"}) fs::create_directories(root + "/" + dir);
    for (int i = 0; i < 5; ++i) test_support::write_file(root + "/read/" + std::to_string(i) + ".txt", "line " + std::to_string(i) + "\n");
    // Large enough that a few answers fill what the sockets buffer.
    test_support::write_file(root + "/read/big.txt", std::string(200 * 1024, 'b'));

    context.connection.backoff_unit = 1ms;
    context.connection.session.heartbeat = 300ms;
    context.connection.session.write_limit = kWriteLimit;
    auto saved = context.state.update_config([&](models::AppConfig& c) {
      c.worker_url = wd::base_url(*server);
      c.allowed_roots = {root};
    });
    ASSERT_TRUE(saved) << saved.error();
    for (auto capability : {permissions::Capability::create_file, permissions::Capability::write_file,
                            permissions::Capability::patch_file, permissions::Capability::remember_memory})
      ASSERT_TRUE(context.state.set_permission_policy(capability, permissions::PolicySetting::allow));
    ASSERT_TRUE(credentials::set_token(secrets, context.state.config().device_id, kToken));
    auto harness = context.state.harness_store();
    ASSERT_TRUE(harness) << harness.error();
    auto workspace = (*harness)->register_workspace(root, std::nullopt, {root});
    ASSERT_TRUE(workspace) << workspace.error();
    workspace_id = workspace->workspace_id;
    auto task = (*harness)->start_task(workspace_id, "Soak", "Survive a faulty Worker", {}, {root});
    ASSERT_TRUE(task) << task.error();
    task_id = task->task_id;
    db = home.data_dir() + "/vorlanthe/harness.db";
  }

  void TearDown() override {
    commands::disconnect(context.state);
    runtime::shutdown(*context.runtime);
    if (server) wd::stop(*server);
  }

  // One new operation of the mix: reading, file-changing and harness actions.
  Op make_op(std::size_t k, bool big_read = false) {
    Op op;
    op.id = "soak-" + std::to_string(k);
    op.request = "req-" + op.id;
    const std::string n = std::to_string(k);
    util::Json params;
    const int r = big_read ? 0 : pick(100);
    if (big_read || r < 3) {
      op.action = "read_file";
      params = {{"path", root + "/read/big.txt"}};
    } else if (r < 15) {
      op.action = "read_file";
      params = {{"path", root + "/read/" + std::to_string(k % 5) + ".txt"}};
    } else if (r < 21) {
      op.action = "list_directory";
      params = {{"path", root + "/read"}};
    } else if (r < 27) {
      op.action = "stat_file";
      params = {{"path", root + "/read/" + std::to_string(k % 5) + ".txt"}};
    } else if (r < 32) {
      op.action = "search_files";
      params = {{"root", root + "/read"}, {"query", "*.txt"}};
    } else if (r < 48) {
      op.action = "write_file";
      op.effect = Effect::file_written;
      op.path = root + "/w/" + n + ".txt";
      op.content = "written by " + op.id + "\n";
      test_support::write_file(op.path, "before " + op.id + "\n");
      params = {{"path", op.path}, {"content", op.content}};
    } else if (r < 60) {
      op.action = "create_file";
      op.effect = Effect::file_created;
      op.path = root + "/c/" + n + ".txt";
      op.content = "created by " + op.id + "\n";
      params = {{"path", op.path}, {"content", op.content}};
    } else if (r < 72) {
      op.action = "patch_file";
      op.effect = Effect::file_patched;
      op.path = root + "/p/" + n + ".txt";
      const std::string before = "alpha " + n + "\nbeta\n";
      op.content = "alpha " + n + "\ngamma " + n + "\n";
      test_support::write_file(op.path, before);
      params = {{"path", op.path},
                {"expected_sha256", util::sha256_hex(before)},
                {"edits", util::Json::array({{{"old_text", "beta\n"}, {"new_text", "gamma " + n + "\n"}}})}};
    } else if (r < 86) {
      op.action = "create_checkpoint";
      op.effect = Effect::checkpoint;
      op.key = "soak-note-" + n;
      params = {{"workspace_id", workspace_id}, {"task_id", task_id}, {"client_note", op.key}};
    } else {
      op.action = "remember_memory";
      op.effect = Effect::memory;
      op.key = "soak-key-" + n;
      params = {{"workspace_id", workspace_id},
                {"category", "general"},
                {"key", op.key},
                {"content", "remembered by " + op.id}};
    }
    op.envelope = util::compact(test_support::dispatch_envelope(op.id, op.action, params, op.request));
    return op;
  }

  std::string broken(const std::string& what, const Op* op = nullptr) const {
    return "seed " + std::to_string(seed) + (op ? ", operation " + op->id + " (" + op->action + ")" : "") + ": " +
           what;
  }

  // Reads what came; fails the test at the first broken promise.
  void read_ledger() {
    if (auto fault = ledger.read(*server)) FAIL() << broken(*fault);
  }

  bool connection_live(std::size_t c) const { return c > 0 && !wd::ws_ended(*server, c - 1); }

  bool has_hello(std::size_t connection) const {
    for (const auto& text : wd::ws_texts(*server, connection))
      if (text.find("\"type\":\"hello\"") != std::string::npos) return true;
    return false;
  }

  void send(const std::string& text) { wd::ws_send_text(*server, text); }

  void repeat(const Op& op, bool under_another_id) {
    if (!under_another_id) {
      send(op.envelope);
      ++repeats;
      return;
    }
    // The same request (id and fingerprint) under a new operation id: answered as the first.
    auto envelope = util::Json::parse(op.envelope);
    envelope["operation_id"] = op.id + "-again-" + std::to_string(++aliases);
    send(util::compact(envelope));
    ++repeats;
  }

  const Op& any_dispatched() { return ops[static_cast<std::size_t>(pick(static_cast<int>(ops.size())))]; }

  // The state of the Worker's misbehaviour.
  std::size_t flaps_left = 0;
  std::optional<std::size_t> held;  // a connection whose reading the Worker stopped
  Clock::time_point held_until;
  std::optional<std::size_t> stalled;  // a connection read so slowly that nothing is taken in
  Clock::time_point stalled_until;
  bool stall_pending = false;
  bool planned_for_next = false;  // the next connection upgraded is reset, read slowly or stalled
  int oversized_left = 3, stalls_left = 4;

  // One fault, drawn at random, on the newest connection.
  void inject(std::size_t connection) {
    const int r = pick(100);
    auto note = [&](const char* what) { ++faults[what]; };
    if (r < 14) {
      note("repeat, same operation");
      repeat(any_dispatched(), false);
    } else if (r < 24) {
      note("repeat, same request under another id");
      repeat(any_dispatched(), true);
    } else if (r < 30) {
      note("status request");
      const Op& op = any_dispatched();
      send(util::compact(util::Json{{"type", "operation_control"},
                                    {"protocol_version", 1},
                                    {"control_request_id", "ctl-" + std::to_string(faults["status request"])},
                                    {"control", "get"},
                                    {"operation_id", op.id}}));
    } else if (r < 36) {
      note("text that is not JSON");
      send("{\"type\":\"operation_dispatch\",");
    } else if (r < 40) {
      note("binary garbage");
      std::string bytes(static_cast<std::size_t>(1 + pick(4096)), '\0');
      for (auto& b : bytes) b = static_cast<char>(pick(256));
      wd::ws_send_binary(*server, bytes);
    } else if (r < 44) {
      note("unknown and untyped messages, one large");
      send(R"({"type":"noise","n":1})");
      send(R"({"no_type":true})");
      send(util::compact(util::Json{{"type", "noise"}, {"pad", std::string(static_cast<std::size_t>(1 + pick(2 << 20)), 'n')}}));
    } else if (r < 54) {
      note("connection reset");
      wd::ws_reset(*server);
    } else if (r < 62) {
      note("reset at a random frame of the next connection");
      wd::ws_reset_after(*server, static_cast<std::size_t>(2 + pick(40)));
      planned_for_next = true;
      wd::ws_reset(*server);
    } else if (r < 68) {
      note("flapping");
      flaps_left = static_cast<std::size_t>(1 + pick(4));
      wd::ws_end(*server);
    } else if (r < 74) {
      note("close frame");
      wd::ws_close(*server);
    } else if (r < 80) {
      if (held) return;
      note("reading stopped for a while");
      wd::ws_hold(*server);
      held = connection;
      ledger.deaf.insert(connection);
      held_until = Clock::now() + std::chrono::milliseconds(20 + pick(300));
    } else if (r < 85) {
      note("slow reading");
      wd::ws_read_slowly(*server, std::chrono::milliseconds(1 + pick(4)));
      planned_for_next = true;
      wd::ws_reset(*server);
    } else if (r < 89) {
      note("text that is not UTF-8");
      send(std::string("{\"type\":\"heartbeat\",\"x\":\"\xc3\x28\"}"));
    } else if (r < 93) {
      note("broken frame");
      std::string bytes = "\x8f";  // a reserved opcode
      for (int i = pick(64); i > 0; --i) bytes.push_back(static_cast<char>(pick(256)));
      wd::ws_send_raw(*server, bytes);
    } else if (r < 96) {
      if (oversized_left == 0) return;
      --oversized_left;
      note("oversized frame");
      send(std::string(kOversized, 'x'));
    } else {
      if (stalls_left == 0 || stall_pending) return;
      --stalls_left;
      note("reading stalled until the device gives up");
      // The next connection is read so slowly that nothing is taken in: the device's writes stall
      // and it ends the session itself.
      wd::ws_read_slowly(*server, 1h);
      stall_pending = planned_for_next = true;
      wd::ws_reset(*server);
    }
  }

  void dispatch_next(bool big_read = false) {
    ops.push_back(make_op(dispatched, big_read));
    ledger.expect(ops.back().id);
    send(ops.back().envelope);
    ++dispatched;
    ++dispatches;
  }

  // A new connection: flapped, stalled, or greeted with everything the Worker has no terminal for.
  void on_new_connection(std::size_t connection) {
    planned_for_next = false;
    if (stall_pending) {
      stall_pending = false;
      stalled = connection;
      stalled_until = Clock::now() + 4 * kWriteLimit;
      ledger.deaf.insert(connection);
      // Answers the Worker never takes in: the device's send stalls.
      for (int i = 0; i < 24 && dispatched < total; ++i) dispatch_next(true);
      return;
    }
    if (!wd::wait_until([&] { return has_hello(connection) || wd::ws_ended(*server, connection); }, 60s)) {
      FAIL() << broken("no hello on connection " + std::to_string(connection));
    }
    if (flaps_left > 0) {
      --flaps_left;
      wd::ws_end(*server);
      return;
    }
    for (std::size_t i = 0; i < dispatched; ++i) {
      if (!ledger.operations[ops[i].id].terminal) {
        send(ops[i].envelope);
        ++dispatches;
      }
    }
  }
};

TEST_F(WorkerFaultSoak, EveryOperationEndsOnceWhateverTheWorkerDoes) {
  ASSERT_TRUE(commands::connect(context));
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Bounded in time as well: past it nothing new is dispatched, and what runs is seen to its end.
  const auto deadline = Clock::now() + std::chrono::minutes(soak::env_number("VORLANTHE_SOAK_MINUTES", 25));
  std::size_t handled = 0;  // connections seen
  std::uint64_t seen = 0;
  auto last_progress = Clock::now();
  std::size_t finished_before = 0;
  while (ledger.finished() < total) {
    if (Clock::now() > deadline && dispatched < total) total = dispatched;
    read_ledger();
    if (HasFatalFailure()) return;
    if (ledger.finished() != finished_before) {
      finished_before = ledger.finished();
      last_progress = Clock::now();
    }
    ASSERT_LT(Clock::now() - last_progress, 180s)
        << broken("no operation finished for three minutes; " + std::to_string(ledger.finished()) + " of " +
                  std::to_string(total) + " finished");

    const std::size_t connections = wd::ws_connections(*server);
    if (connections > handled) {
      // A held connection is dead to the Worker once the device has come back.
      if (held && *held + 1 < connections) held.reset();
      handled = connections;
      on_new_connection(connections - 1);
      if (HasFatalFailure()) return;
      continue;
    }
    if (held && Clock::now() >= held_until) {
      if (*held + 1 == connections) wd::ws_reset(*server);
      held.reset();
    }
    // A device whose writes the sockets still took in has not given up: the Worker does.
    if (stalled == connections - 1 && Clock::now() >= stalled_until) {
      wd::ws_reset(*server);
      stalled_until = Clock::time_point::max();
    }
    const bool live = connection_live(connections) && stalled != connections - 1;
    if (live) {
      const std::size_t in_flight = dispatched - std::min(dispatched, ledger.finished());
      if (dispatched < total && in_flight < kInFlight) {
        dispatch_next();
        if (pick(100) < 6) inject(connections - 1);
        continue;
      }
      if (pick(100) < 2) inject(connections - 1);
    }
    seen = wd::ws_wait_events(*server, seen, 50ms);
  }
  read_ledger();
  if (HasFatalFailure()) return;

  // Calm: every operation once more, a third also under another id, on a fresh connection that
  // nothing is planned for. Each repeat is answered from the journal with the terminal the Worker
  // already has, and nothing runs again.
  std::size_t connections = wd::ws_connections(*server);
  if (planned_for_next) {
    ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(*server) > connections; }, 60s)) << broken("no reconnect");
    connections = wd::ws_connections(*server);
  }
  wd::ws_reset(*server);
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(*server) > connections; }, 60s)) << broken("no reconnect");
  connections = wd::ws_connections(*server);
  ASSERT_TRUE(wd::wait_until([&] { return has_hello(connections - 1); }, 60s)) << broken("no hello");
  std::map<std::string, std::size_t> expected;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::size_t answers = i % 3 == 0 ? 2 : 1;
    expected[ops[i].id] = ledger.operations[ops[i].id].terminals + answers;
    repeat(ops[i], false);
    if (answers == 2) repeat(ops[i], true);
  }
  std::optional<std::string> fault;
  const bool answered = wd::wait_until(
      [&] {
        fault = ledger.read(*server);
        if (fault) return true;
        for (const auto& [id, n] : expected)
          if (ledger.operations[id].terminals < n) return false;
        return true;
      },
      300s);
  ASSERT_FALSE(fault) << broken(*fault);
  ASSERT_TRUE(answered) << broken("a repeat of the calm round was not answered");
  for (const auto& [id, n] : expected) EXPECT_EQ(ledger.operations[id].terminals, n) << broken("repeats of " + id);
  EXPECT_EQ(wd::ws_connections(*server), connections) << broken("the calm round lost its connection");
  commands::disconnect(context.state);
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, connections - 1); }, 60s));

  // The journal holds each operation once, completed, under its own request only.
  const auto rows = soak::journal_rows(db);
  EXPECT_EQ(rows.size(), ops.size()) << broken("journal rows");
  std::size_t ran_twice = 0, lost = 0;
  for (const Op& op : ops) {
    SCOPED_TRACE(broken("", &op));
    auto row = rows.find(op.id);
    if (row == rows.end() || row->second.state != "completed") {
      ++lost;
      ADD_FAILURE() << broken(row == rows.end() ? "not in the journal" : "ended " + row->second.state, &op);
      continue;
    }
    const std::string& terminal = *ledger.operations[op.id].terminal;
    EXPECT_NE(terminal.find("\"state\":\"completed\""), std::string::npos) << terminal;
    EXPECT_EQ(soak::count_of(db, soak::kKeysOfRequest, op.request), 1);
    // Its effect, counted: exactly once.
    std::int64_t effects = 0;
    switch (op.effect) {
      case Effect::read:
        effects = soak::count_of(db, soak::kEventsOfRequest, op.request);
        break;
      case Effect::file_written:
      case Effect::file_created:
      case Effect::file_patched:
        EXPECT_EQ(soak::read_text(op.path), op.content);
        effects = soak::count_of(db, soak::kEventsOfRequest, op.request);
        break;
      case Effect::checkpoint:
        effects = soak::count_of(db, soak::kCheckpointsWithNote, op.key);
        break;
      case Effect::memory:
        effects = soak::count_of(db, soak::kMemoriesWithKey, op.key);
        break;
    }
    if (effects > 1) ++ran_twice;
    EXPECT_EQ(effects, 1) << broken("effects counted", &op);
  }

  std::string kinds;
  for (const auto& [what, n] : faults) kinds += "\n  " + std::to_string(n) + " " + what;
  std::printf("worker-fault soak, seed %llu: %zu operations, %zu dispatches (%zu repeats), %zu connections, "
              "%d texts that were not JSON reported, %zu lost, %zu ran twice; faults:%s\n",
              static_cast<unsigned long long>(seed), ops.size(), dispatches + repeats, repeats, connections,
              json_errors->load(), lost, ran_twice, kinds.c_str());
}

}  // namespace
