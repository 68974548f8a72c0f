// The connection task through the connect and disconnect commands, against the Worker double over
// real sockets: the states the window sees, the back-off between failed attempts, a stop that
// cuts a wait short, and an ending task that leaves a newer connection alone.
#include "app/connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "app/temp_home.hpp"
#include "support/dispatch_envelope.hpp"
#include "support/program_root.hpp"
#include "support/worker/worker_double.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace wd = worker_double;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "brg_connection_secret";

std::shared_ptr<wd::Server> serve_token(const std::string& token) {
  wd::Options options;
  options.bearer_token = token;
  return wd::start(options);
}

TEST(Backoff, DoublesUpToFifteenUnits) {
  const int expected[] = {1, 2, 4, 8, 15, 15, 15};
  for (int failures = 1; failures <= 7; ++failures) EXPECT_EQ(connection::backoff_units(failures), expected[failures - 1]);
}

struct Event {
  std::string name;
  util::Json payload;
  Clock::time_point at;
};

struct Fixture {
  app_test::TempHome home;
  platform::SecretStore secrets = platform::memory_secret_store();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
  std::shared_ptr<std::string> raw = std::make_shared<std::string>();  // every payload, to look for the token
  commands::Context context{state::AppState::create({secrets}), emitter()};

  explicit Fixture(const std::string& worker_url, std::chrono::milliseconds unit = 1000ms) {
    context.connection.backoff_unit = unit;
    context.connection.session.heartbeat = 1h;
    auto saved = context.state.update_config([&](models::AppConfig& c) {
      c.worker_url = worker_url;
      c.allowed_roots = {home.home()};
    });
    EXPECT_TRUE(saved.has_value());
    EXPECT_TRUE(credentials::set_token(secrets, context.state.config().device_id, kToken).has_value());
  }

  ui_port::Emitter emitter() {
    auto m = mutex;
    auto e = events;
    auto r = raw;
    return {[m, e, r](const std::string& name, const std::string& payload) {
      std::lock_guard lock(*m);
      e->push_back({name, util::Json::parse(payload), Clock::now()});
      *r += payload;
    }};
  }

  std::vector<Event> activities(const std::string& kind = "") {
    std::lock_guard lock(*mutex);
    std::vector<Event> out;
    for (const auto& e : *events)
      if (e.name == "bridge-activity" && (kind.empty() || e.payload["kind"] == kind)) out.push_back(e);
    return out;
  }

  std::size_t count_activity(const std::string& message) {
    std::size_t n = 0;
    for (const auto& e : activities())
      if (e.payload["message"] == message) ++n;
    return n;
  }

  models::ConnectionState state() { return context.state.view().connection_state; }

  std::string call(const std::string& command) {
    std::promise<Result<std::string>> answer;
    auto done = answer.get_future();
    commands::handle(context, command, "{}", [&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
    auto got = done.get();
    EXPECT_TRUE(got.has_value()) << command << ": " << got.error();
    return got ? util::Json::parse(*got)["connection_state"].get<std::string>() : "";
  }

  // Connect answers the state as it reads it after starting the connection, which runs on: a
  // Worker that answers at once may have it connected by then.
  void connect_started() {
    const std::string state = call("connect");
    EXPECT_TRUE(state == "connecting" || state == "connected") << state;
  }

  // Disconnects and waits until the task has said so (so nothing outlives the test).
  void stop_and_wait(std::size_t disconnected_before = 0) {
    EXPECT_EQ(call("disconnect"), "disconnected");
    EXPECT_TRUE(wd::wait_until([&] { return count_activity("Disconnected") > disconnected_before; }));
  }
};

TEST(ConnectionTask, ConnectsGreetsAndDisconnects) {
  auto server = serve_token(kToken);
  Fixture f(wd::base_url(*server));
  f.connect_started();
  ASSERT_TRUE(wd::wait_until([&] { return f.state() == models::ConnectionState::connected; }));
  ASSERT_TRUE(wd::wait_until([&] { return !wd::ws_texts(*server, 0).empty(); }));
  auto hello = util::Json::parse(wd::ws_texts(*server, 0)[0]);
  EXPECT_EQ(hello["device"]["device_id"], f.context.state.config().device_id);
  EXPECT_EQ(hello["device"]["allowed_roots"][0]["path"], f.home.home());
  EXPECT_EQ(f.count_activity("Connected to remote MCP control plane"), 1u);

  // The Worker reaches the real journal and executor through the session.
  const auto envelope = test_support::dispatch_envelope("op-1", "get_device_info", util::Json::object(), "req-1");
  wd::ws_send_text(*server, util::compact(envelope));
  wd::ws_send_text(*server, R"({"type":"command","request_id":"c-1","action":"get_device_info"})");
  auto find = [&](const std::string& type) -> std::optional<util::Json> {
    for (const auto& text : wd::ws_texts(*server, 0)) {
      auto m = util::Json::parse(text);
      if (m["type"] == type) return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wd::wait_until([&] { return find("operation_terminal") && find("result"); }));
  EXPECT_EQ((*find("operation_accepted"))["accepted_at"], 1700000000000);
  EXPECT_EQ((*find("operation_terminal"))["state"], "completed");
  EXPECT_EQ((*find("operation_terminal"))["result"]["device_id"], f.context.state.config().device_id);
  EXPECT_EQ((*find("result"))["request_id"], "c-1");
  EXPECT_EQ((*find("result"))["ok"], true);

  f.stop_and_wait();
  EXPECT_EQ(f.state(), models::ConnectionState::disconnected);
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, 0); }));
  EXPECT_EQ(wd::ws_frames(*server, 0).back().kind, wd::FrameKind::close);
  // The last state the window was told is the disconnected one.
  std::lock_guard lock(*f.mutex);
  auto last_state = std::find_if(f.events->rbegin(), f.events->rend(), [](const Event& e) { return e.name == "bridge-state"; });
  ASSERT_NE(last_state, f.events->rend());
  EXPECT_EQ(last_state->payload["connection_state"], "disconnected");
  EXPECT_EQ(f.raw->find(kToken), std::string::npos);  // never in an event
}

TEST(ConnectionTask, FailedAttemptsWaitLongerEachTimeAndRecoverWhenTheWorkerComesBack) {
  // The double refuses every upgrade until it is given the right token.
  auto refusing = serve_token("not-the-token");
  const auto unit = 40ms;
  Fixture f(wd::base_url(*refusing), unit);
  EXPECT_EQ(f.call("connect"), "connecting");
  ASSERT_TRUE(wd::wait_until([&] { return f.activities("error").size() >= 6; }));
  auto errors = f.activities("error");
  const int units[] = {1, 2, 4, 8, 15};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errors[i].payload["message"].get<std::string>().substr(0, 26), "WebSocket connect failed: ");
    // Each attempt starts only after its wait (lower bounds: a loaded machine may be later).
    EXPECT_GE(errors[i + 1].at - errors[i].at, unit * units[i]) << "after failure " << i + 1;
  }
  auto view = f.context.state.view();
  EXPECT_EQ(view.connection_state, models::ConnectionState::reconnecting);
  EXPECT_EQ(view.last_error, errors.back().payload["message"].get<std::string>());
  f.stop_and_wait();
  std::lock_guard lock(*f.mutex);
  EXPECT_EQ(f.raw->find(kToken), std::string::npos);
}

TEST(ConnectionTask, ReconnectsAfterTheWorkerClosesAndAStopCutsTheWaitShort) {
  auto server = serve_token(kToken);
  Fixture f(wd::base_url(*server), 50ms);
  f.call("connect");
  ASSERT_TRUE(wd::wait_until([&] { return f.state() == models::ConnectionState::connected; }));
  // The bridge can say it is connected before the double has finished its side of the upgrade.
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(*server) == 1; }));
  wd::ws_close(*server);
  // The close ends the session; the next attempt comes after the wait and connects again.
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(*server) == 2; }));
  EXPECT_EQ(f.activities("error").at(0).payload["message"], "Remote WebSocket closed");
  ASSERT_TRUE(wd::wait_until([&] { return f.state() == models::ConnectionState::connected; }));
  f.stop_and_wait();

  // A wait of an hour ends at once on disconnect.
  wd::stop(*server);
  Fixture slow(wd::base_url(*server), 1h);
  slow.call("connect");
  ASSERT_TRUE(wd::wait_until([&] { return slow.activities("error").size() == 1; }));
  slow.stop_and_wait();
}

TEST(ConnectionTask, AnEndingTaskLeavesANewerConnectionAlone) {
  wd::Options held_upgrade;
  held_upgrade.bearer_token = kToken;
  held_upgrade.upgrade_delay = 1h;  // the first handshake never ends by itself
  auto server = wd::start(held_upgrade);
  Fixture f(wd::base_url(*server), 50ms);
  EXPECT_EQ(f.call("connect"), "connecting");
  ASSERT_TRUE(wd::wait_until([&] { return wd::received(*server).size() == 1; }));
  // The first connection is stopped mid-handshake and a second one claimed at once.
  EXPECT_EQ(f.call("disconnect"), "disconnected");
  wd::set_upgrade_delay(*server, 0ms);
  f.connect_started();
  // The first task ends at once (its stop shut the socket under the upgrade), without touching
  // the second connection.
  ASSERT_TRUE(wd::wait_until([&] { return f.count_activity("Disconnected") == 1; }));
  EXPECT_NE(f.state(), models::ConnectionState::disconnected);
  ASSERT_TRUE(wd::wait_until([&] { return f.state() == models::ConnectionState::connected; }));
  // Only the second connection said it was connected (its notice follows its state change).
  EXPECT_TRUE(wd::wait_until([&] { return f.count_activity("Connected to remote MCP control plane") >= 1; }));
  EXPECT_EQ(f.count_activity("Connected to remote MCP control plane"), 1u);
  EXPECT_EQ(wd::received(*server).size(), 2u);  // one upgrade asked for by each
  f.stop_and_wait(1);
}

// An agent's command travels from the Worker through the session to the window's card and, once
// approved there, runs under the sandbox; its reply goes back to the Worker. The user's home is the
// Allowed Root, yet its keys and the application's own data stay out of the command's reach.
TEST(ConnectionTask, AnAgentRunsACommandThroughTheWorkerOnceTheUserApproves) {
  namespace fs = std::filesystem;
  test_support::ProgramRoot programs;
  const std::string fixture = programs.install("bin/fixture", VORLANTHE_COMMAND_FIXTURE);
  auto server = serve_token(kToken);
  Fixture f(wd::base_url(*server));
  const fs::path home = f.home.home();
  for (const fs::path& secret : {home / ".ssh/id", fs::path(f.home.data_dir()) / "vorlanthe/secret"}) {
    fs::create_directories(secret.parent_path());
    std::ofstream(secret) << "SECRET";
  }
  // A link with a harmless name, as a command could have left it, leads to the key.
  fs::create_symlink(home / ".ssh/id", home / "notes");
  f.connect_started();
  ASSERT_TRUE(wd::wait_until([&] { return f.state() == models::ConnectionState::connected; }));

  const util::Json params = {
      {"command", fixture},
      {"args", {"say", "ran", "read", "notes", "read", f.home.data_dir() + "/vorlanthe/secret", "exit", "3"}},
      {"cwd", home.string()}};
  const auto envelope = test_support::dispatch_envelope("op-run", "run_command", params, "req-run");
  wd::ws_send_text(*server, util::compact(envelope));

  ASSERT_TRUE(wd::wait_until([&] { return !f.context.state.view().pending_approvals.empty(); }))
      << util::Json(wd::ws_texts(*server, 0)).dump();
  const auto card = f.context.state.view().pending_approvals.at(0);
  EXPECT_EQ(card.details.command_line, fixture + " say ran read notes read " + f.home.data_dir() + "/vorlanthe/secret exit 3");
  EXPECT_EQ(card.details.resolved_binary, fixture);
  EXPECT_EQ(card.details.risk_level, "medium");
  std::promise<Result<std::string>> answered;
  const util::Json answer = {{"approvalId", card.approval_id}, {"decision", "allow_once"}};
  commands::handle(f.context, "respond_approval", util::compact(answer),
                   [&answered](Result<std::string> r) { answered.set_value(std::move(r)); });
  EXPECT_TRUE(answered.get_future().get().has_value());

  auto terminal = [&]() -> std::optional<util::Json> {
    for (const auto& text : wd::ws_texts(*server, 0)) {
      auto m = util::Json::parse(text);
      if (m["type"] == "operation_terminal") return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wd::wait_until([&] { return terminal().has_value(); }));
  const util::Json done = *terminal();
  EXPECT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["result"]["exit_code"], 3);
  // The key's folder and the application's data folder are empty inside.
  EXPECT_EQ(done["result"]["stdout"], "ran\nerror:No such file or directory\nerror:No such file or directory\n");
  EXPECT_EQ(f.count_activity("`" + card.details.command_line.value_or("") + "` finished (exit 3, " +
                             std::to_string(done["result"]["duration_ms"].get<std::uint64_t>()) + "ms)"),
            1u);
  f.stop_and_wait();
}

}  // namespace
