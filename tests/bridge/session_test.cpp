// The bridge session against the Worker double over real sockets, plain and TLS: the handshake
// with its bearer header, hello, replay, heartbeats, incoming frames of every kind, control
// answers from a real journal, each end of a session and the close frame of a stop.
#include "bridge/session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/worker/worker_double.hpp"

namespace {

using namespace std::chrono_literals;
namespace wd = worker_double;
using operations::model::OperationRecord;

const wd::TestPki& pki() {
  static const wd::TestPki value = wd::make_test_pki();
  return value;
}

constexpr const char* kToken = "brg_session_secret";

wd::Options served(std::optional<wd::TlsIdentity> tls, std::optional<std::string> token = std::nullopt) {
  wd::Options options;
  options.tls = std::move(tls);
  options.bearer_token = std::move(token);
  return options;
}

// The application side of a session, recorded.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> activities;
  int connected = 0;
  int states = 0;
  bridge::ReconciledOperations reconciled;
  std::vector<bridge::ReconciledOperations> kept;  // each hand-back, as it came
  std::vector<std::string> dispatched;
  std::vector<std::string> commands;
  std::optional<bridge::Outbound> last_outbound;
  Result<std::shared_ptr<operations::OperationCoordinator>> coordinator = fail("no journal in this test");

  std::vector<std::pair<std::string, std::string>> activity_log() {
    std::lock_guard lock(mutex);
    return activities;
  }
};

struct Fixture {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::string worker_url;
  bridge::DeviceDescription device{"dev-1", "Test box", {"/tmp"}};
  bridge::SessionOptions options;

  Fixture() {
    options.heartbeat = 1h;
    options.websocket.extra_ca_pem = pki().ca_pem;
    options.websocket.system_trust = false;
  }

  bridge::SessionHost host() {
    bridge::SessionHost h;
    auto r = rec;
    auto url = worker_url;
    auto d = device;
    h.settings = [url, d] { return bridge::SessionSettings{url, d}; };
    h.set_connected = [r] {
      std::lock_guard lock(r->mutex);
      ++r->connected;
      return true;
    };
    h.emit_state = [r] {
      std::lock_guard lock(r->mutex);
      ++r->states;
    };
    h.emit_activity = [r](std::string_view kind, std::string_view message) {
      std::lock_guard lock(r->mutex);
      r->activities.emplace_back(kind, message);
    };
    h.take_reconciled = [r] {
      std::lock_guard lock(r->mutex);
      return std::exchange(r->reconciled, {});
    };
    h.keep_reconciled = [r](bridge::ReconciledOperations rest) {
      std::lock_guard lock(r->mutex);
      r->kept.push_back(rest);
      r->reconciled = std::move(rest);
    };
    h.coordinator = [r] { return r->coordinator; };
    h.dispatch = [r](const util::OrderedJson& message, const bridge::Outbound& outbound) {
      std::lock_guard lock(r->mutex);
      r->dispatched.push_back(util::compact(message));
      r->last_outbound = outbound;
    };
    h.command = [r](const util::OrderedJson& message, const bridge::Outbound& outbound) {
      std::lock_guard lock(r->mutex);
      r->commands.push_back(util::compact(message));
      r->last_outbound = outbound;
    };
    return h;
  }

  std::future<Result<void>> start(runtime::StopReceiver stop, std::string token = kToken) {
    return boost::asio::co_spawn(runtime::executor(*rt),
                                 bridge::connect_once(runtime::executor(*rt), host(), std::move(token), std::move(stop),
                                                      options),
                                 boost::asio::use_future);
  }
};

Result<void> finished(std::future<Result<void>>& session,
                      std::chrono::milliseconds bound = test_support::kEventWait) {
  if (session.wait_for(bound) != std::future_status::ready) return fail("the session did not end");
  return session.get();
}

// The n-th text frame of the first connection, once it has arrived.
std::string text_at(wd::Server& server, std::size_t index) {
  wd::wait_until([&] { return wd::ws_texts(server, 0).size() > index; });
  auto texts = wd::ws_texts(server, 0);
  return index < texts.size() ? texts[index] : std::string("<missing>");
}

TEST(Session, GreetsWithTheBearerTokenBeatsAtOnceAndClosesOnceOnStop) {
  auto server = wd::start(served(std::nullopt, kToken));
  Fixture f;
  f.worker_url = wd::base_url(*server) + "/ignored/path/";
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = f.start(receiver);

  EXPECT_EQ(text_at(*server, 0), util::compact(bridge::hello_message(f.device)));
  EXPECT_EQ(text_at(*server, 1), R"({"type":"heartbeat"})");  // the first beat does not wait 20 s
  auto requests = wd::received(*server);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/device/ws");
  EXPECT_EQ(requests[0].headers["authorization"], std::string("Bearer ") + kToken);
  {
    std::lock_guard lock(f.rec->mutex);
    EXPECT_EQ(f.rec->connected, 1);
    EXPECT_EQ(f.rec->states, 1);
    ASSERT_EQ(f.rec->activities.size(), 1u);
    EXPECT_EQ(f.rec->activities[0], (std::pair<std::string, std::string>{"info", "Connected to remote MCP control plane"}));
  }

  sender.send_stop();
  ASSERT_TRUE(finished(session).has_value());
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, 0); }));
  auto frames = wd::ws_frames(*server, 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back().kind, wd::FrameKind::close);
  EXPECT_EQ(frames.back().payload, "");  // no status code
  EXPECT_EQ(wd::ws_connections(*server), 1u);
}

TEST(Session, HeartbeatRepeatsAtItsPeriod) {
  auto server = wd::start();
  Fixture f;
  f.options.heartbeat = 30ms;
  f.worker_url = wd::base_url(*server);
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = f.start(receiver);
  EXPECT_TRUE(wd::wait_until([&] {
    auto texts = wd::ws_texts(*server, 0);
    return std::count(texts.begin(), texts.end(), R"({"type":"heartbeat"})") >= 3;
  }));
  sender.send_stop();
  EXPECT_TRUE(finished(session).has_value());
}

TEST(Session, AStopAlreadyMadeEndsTheSessionBeforeItConnects) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  for (int i = 0; i < 3; ++i) f.rec->reconciled.push_back(std::make_shared<const OperationRecord>());
  auto [sender, receiver] = runtime::make_stop_signal();
  sender.send_stop();
  auto session = f.start(receiver);
  ASSERT_TRUE(finished(session).has_value());
  EXPECT_TRUE(wd::received(*server).empty());
  EXPECT_EQ(receiver.watcher_count(), 0u);
  {
    std::lock_guard lock(f.rec->mutex);
    EXPECT_EQ(f.rec->connected, 0);
    EXPECT_EQ(f.rec->reconciled.size(), 3u);  // untaken, for a later session
  }
  // A stopped signal whose sender is gone ends the session as well.
  auto [gone_sender, gone_receiver] = runtime::make_stop_signal();
  gone_sender.close();
  auto again = f.start(gone_receiver);
  EXPECT_TRUE(finished(again).has_value());
}

// Records large enough that the replay can never sit whole in the sockets' buffers.
bridge::ReconciledOperations records(int count, std::size_t request_id_size = 0) {
  bridge::ReconciledOperations out;
  for (int i = 0; i < count; ++i) {
    OperationRecord r;
    r.operation_id = "op" + std::to_string(i);
    r.request_id = std::string(request_id_size, 'r');
    out.push_back(std::make_shared<const OperationRecord>(r));
  }
  return out;
}

std::size_t send_buffer_ceiling();
void hear_from_the_worker(wd::Server& server, std::size_t connection, bool replayed = true);

// A stop is served at once whatever the session waits for, and its watcher goes with it.
TEST(Session, AStopEndsTheSessionAtOnceWhateverItWaitsFor) {
  struct Case {
    const char* what;
    std::chrono::milliseconds upgrade_delay{0};
    std::optional<std::size_t> hold_after;  // the Worker stops reading after these frames
    std::size_t replay_request_id = 0;
    bool flood_outbound = false;
  };
  const Case cases[] = {
      {"the upgrade", std::chrono::hours(1), std::nullopt, 0, false},
      {"the replay", {}, 1, send_buffer_ceiling() / 8, false},
      {"a write of the loop", {}, 2, 0, true},
  };
  for (const auto& c : cases) {
    wd::Options options;
    options.upgrade_delay = c.upgrade_delay;
    auto server = wd::start(options);
    if (c.hold_after) wd::ws_hold_after(*server, *c.hold_after);
    Fixture f;
    f.options.write_limit = 1h;  // only the stop can end the write the Worker never takes
    f.worker_url = wd::base_url(*server);
    if (c.replay_request_id) f.rec->reconciled = records(20, c.replay_request_id);
    auto [sender, receiver] = runtime::make_stop_signal();
    auto session = f.start(receiver);
    if (c.upgrade_delay.count() > 0) {
      ASSERT_TRUE(wd::wait_until([&] { return wd::received(*server).size() == 1; }));
    }
    if (c.hold_after) {
      ASSERT_TRUE(wd::wait_until([&] { return wd::ws_texts(*server, 0).size() >= *c.hold_after; }));
    }
    if (c.flood_outbound) {
      wd::ws_send_text(*server, R"({"type":"command","request_id":"r1","action":"get_device_info"})");
      ASSERT_TRUE(wd::wait_until([&] {
        std::lock_guard lock(f.rec->mutex);
        return f.rec->last_outbound.has_value();
      }));
      auto outbound = [&] {
        std::lock_guard lock(f.rec->mutex);
        return *f.rec->last_outbound;
      }();
      // More than the buffers hold: the loop is left inside a write the Worker never takes.
      const std::size_t chunk = std::size_t{1} << 20;
      for (std::size_t sent = 0; sent < send_buffer_ceiling() + (std::size_t{16} << 20); sent += chunk)
        outbound.put(std::string(chunk, 'x'));
      ASSERT_TRUE(wd::wait_until([&] { return wd::ws_unread_bytes(*server) > 0; }));
    }
    sender.send_stop();
    // Sooner than any time-out of the session could end it (the write and the upgrade wait 1 h).
    auto ended = finished(session);
    EXPECT_TRUE(ended.has_value()) << c.what << ": " << (ended ? "" : ended.error());
    EXPECT_EQ(receiver.watcher_count(), 0u) << c.what;
    if (c.replay_request_id) {
      std::lock_guard lock(f.rec->mutex);
      EXPECT_EQ(f.rec->reconciled.size(), 20u) << c.what;  // not heard to arrive: kept
    }
  }
}

TEST(Session, ReplaysReconciledOperationsOnceInBatchesOfAHundred) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  for (int i = 0; i < 250; ++i) {
    OperationRecord r;
    r.operation_id = "op" + std::to_string(i);
    f.rec->reconciled.push_back(std::make_shared<const OperationRecord>(r));
  }
  for (int run = 0; run < 2; ++run) {
    auto [sender, receiver] = runtime::make_stop_signal();
    auto session = f.start(receiver);
    // Delivered once the Worker has answered the ping that follows it.
    hear_from_the_worker(*server, run, run == 0);
    sender.send_stop();
    ASSERT_TRUE(finished(session).has_value());
    std::vector<std::size_t> batch_sizes;
    for (const auto& text : wd::ws_texts(*server, run)) {
      auto message = util::Json::parse(text);
      if (message["type"] == "operation_reconcile") batch_sizes.push_back(message["operations"].size());
    }
    if (run == 0) EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{100, 100, 50}));
    else EXPECT_TRUE(batch_sizes.empty());  // only the first session replays
  }
}

// What a connection holds in flight is bounded by the sender's send buffer, whose ceiling is the
// third figure of tcp_wmem, and the double's small receive buffer.
std::size_t send_buffer_ceiling() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, ceiling = 0;
  if (file >> low >> initial >> ceiling && ceiling > 0) return ceiling;
  return std::size_t{16} << 20;
}

// The operation ids of a connection's reconcile batches, in order (found by text: parsing the
// large batch would cost more than the rest of the test).
std::vector<std::string> reconciled_ids(wd::Server& server, std::size_t connection) {
  const std::string key = R"("operation_id":")";
  std::vector<std::string> ids;
  for (const auto& text : wd::ws_texts(server, connection)) {
    if (!text.starts_with(R"({"has_more":false,"operations":[)")) continue;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      at += key.size();
      ids.push_back(text.substr(at, text.find('"', at) - at));
    }
  }
  return ids;
}

// Waits until the session has read the Worker's pong to the ping after its replay: the double
// answers the ping once it has read it, and the session answers a control request sent after that
// only once it has read what came before it.
void hear_from_the_worker(wd::Server& server, std::size_t connection, bool replayed) {
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(server) > connection; }));
  if (replayed) {
    ASSERT_TRUE(wd::wait_until([&] { return !wd::ws_pings(server, connection).empty(); }));
  }
  wd::ws_send_text(server, R"({"type":"operation_control","protocol_version":1,"control_request_id":"c1","control":"get","operation_id":"op1"})");
  ASSERT_TRUE(wd::ws_wait(server, connection, [](const std::vector<wd::WsFrame>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const wd::WsFrame& frame) {
      return frame.payload.find(R"("control_request_id":"c1")") != std::string::npos;
    });
  }));
}

std::vector<std::string> ids_of(const bridge::ReconciledOperations& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r->operation_id);
  return ids;
}

TEST(Session, ReconcileBatchesThatCouldNotBeSentWaitForTheNextSession) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  // The second batch carries one record too large to ever sit whole in the socket's buffers, so
  // its write is still going on when the Worker resets the connection after the first batch.
  bridge::ReconciledOperations all = records(250);
  {
    OperationRecord large = *all[150];
    large.request_id = std::string(send_buffer_ceiling() + (std::size_t{4} << 20), 'r');
    all[150] = std::make_shared<const OperationRecord>(large);
  }
  f.rec->reconciled = all;
  wd::ws_reset_after(*server, 2);  // the hello and the first batch

  auto [sender, receiver] = runtime::make_stop_signal();
  auto first = f.start(receiver);
  auto ended = finished(first);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().starts_with("Could not send operation_reconcile: ")) << ended.error();
  {
    std::lock_guard lock(f.rec->mutex);
    ASSERT_EQ(f.rec->kept.size(), 1u);
    // The batch the Worker read was never confirmed: every record waits, in its order.
    EXPECT_EQ(f.rec->kept[0], all);
  }
  EXPECT_EQ(reconciled_ids(*server, 0).size(), 100u);

  // The next session replays what was kept; once the Worker is heard, nothing is kept again.
  auto again = f.start(receiver);
  hear_from_the_worker(*server, 1);
  sender.send_stop();
  ASSERT_TRUE(finished(again).has_value());
  EXPECT_EQ(reconciled_ids(*server, 1), ids_of(all));
  std::lock_guard lock(f.rec->mutex);
  EXPECT_EQ(f.rec->kept.size(), 1u);
  EXPECT_TRUE(f.rec->reconciled.empty());
}

// A replay the socket took in whole is not delivered: the Worker read the hello, then reset the
// connection with the replay still unread in its buffers.
TEST(Session, AReplayLostInTheWorkersBuffersIsOfferedAgain) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  const bridge::ReconciledOperations all = records(250);
  f.rec->reconciled = all;
  std::size_t replay_bytes = 0;
  for (const auto& batch : bridge::reconcile_batches(all)) replay_bytes += batch.size();
  wd::ws_hold_after(*server, 1);

  auto [sender, receiver] = runtime::make_stop_signal();
  auto first = f.start(receiver);
  // All of it is in the Worker's socket (but for what its library read ahead with the hello): the
  // bridge's writes are done.
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_unread_bytes(*server) + (8u << 10) >= replay_bytes; }));
  wd::ws_reset(*server);
  ASSERT_FALSE(finished(first).has_value());
  {
    std::lock_guard lock(f.rec->mutex);
    ASSERT_EQ(f.rec->kept.size(), 1u);
    EXPECT_EQ(f.rec->kept[0], all);
  }
  auto again = f.start(receiver);
  hear_from_the_worker(*server, 1);
  sender.send_stop();
  ASSERT_TRUE(finished(again).has_value());
  EXPECT_EQ(reconciled_ids(*server, 1), ids_of(all));
  std::lock_guard lock(f.rec->mutex);
  EXPECT_TRUE(f.rec->reconciled.empty());
}

// A Worker with work queued sends it the moment the device connects, before it reads anything: that
// frame, read after the replay was written, says nothing of the replay. Only the pong carrying the
// session's own ping payload does, so a Worker that never reads has every record offered again.
TEST(Session, AFrameTheWorkerSentBeforeReadingTheReplayIsNoDelivery) {
  struct Case {
    const char* what;
    void (*early)(wd::Server&);
    bool at_upgrade;  // sent as the upgrade is answered, else once the connection is up
  };
  const Case cases[] = {
      {"a command at connect",
       [](wd::Server& s) { wd::ws_greet_next(s, R"({"type":"command","request_id":"early","action":"get_device_info"})"); },
       true},
      // A control frame of the Worker's own (its ping), then a command that shows it was read.
      {"a ping of the Worker's, then a command",
       [](wd::Server& s) {
         wd::ws_ping(s);
         wd::ws_send_text(s, R"({"type":"command","request_id":"early","action":"get_device_info"})");
       },
       false},
  };
  for (const auto& c : cases) {
    auto server = wd::start();
    Fixture f;
    f.worker_url = wd::base_url(*server);
    const bridge::ReconciledOperations all = records(250);
    f.rec->reconciled = all;
    if (c.at_upgrade) c.early(*server);
    wd::ws_hold_after(*server, 0);  // reads nothing of the session, so answers no ping
    std::size_t replay_bytes = 0;
    for (const auto& batch : bridge::reconcile_batches(all)) replay_bytes += batch.size();

    auto [sender, receiver] = runtime::make_stop_signal();
    auto first = f.start(receiver);
    if (!c.at_upgrade) {
      ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(*server) > 0; })) << c.what;
      c.early(*server);
    }
    // The session has written its replay and then read the early frame (its reader starts only
    // after the replay), and the bytes sit unread in the Worker's socket.
    ASSERT_TRUE(wd::wait_until([&] {
      std::lock_guard lock(f.rec->mutex);
      return !f.rec->commands.empty();
    })) << c.what;
    ASSERT_TRUE(wd::wait_until([&] { return wd::ws_unread_bytes(*server) >= replay_bytes; })) << c.what;
    wd::ws_reset(*server);
    ASSERT_FALSE(finished(first).has_value()) << c.what;
    {
      std::lock_guard lock(f.rec->mutex);
      ASSERT_EQ(f.rec->kept.size(), 1u) << c.what;
      EXPECT_EQ(f.rec->kept[0], all) << c.what;
    }

    // The next session offers every record again, and once its ping is answered keeps none.
    auto again = f.start(receiver);
    hear_from_the_worker(*server, 1);
    sender.send_stop();
    ASSERT_TRUE(finished(again).has_value()) << c.what;
    EXPECT_EQ(reconciled_ids(*server, 1), ids_of(all)) << c.what;
    const auto pings = wd::ws_pings(*server, 1);
    ASSERT_EQ(pings.size(), 1u) << c.what;
    EXPECT_EQ(pings[0].size(), 32u) << c.what;  // a payload of the session's own
    EXPECT_NE(pings[0], std::string(32, '0')) << c.what;
    std::lock_guard lock(f.rec->mutex);
    EXPECT_TRUE(f.rec->reconciled.empty()) << c.what;
    EXPECT_EQ(f.rec->kept.size(), 1u) << c.what;
  }
}

// A Worker that stops answering cannot hold the session: each wait ends within its bound.
TEST(Session, AWorkerThatGoesQuietStillEndsTheSession) {
  struct Case {
    const char* what;
    void (*act)(wd::Server&);
    const char* start;  // the beginning of the end text
    bool flood = false;
  };
  const Case cases[] = {
      // A close frame, then TCP left open: the bridge answers, and waits for TCP only a while.
      {"close frame, TCP open", [](wd::Server& s) { wd::ws_send_raw(s, std::string("\x88\x02\x03\xe8", 4)); },
       "Remote WebSocket closed"},
      // A broken frame: the bridge's close (a protocol error) is never answered.
      {"protocol error, close unanswered", [](wd::Server& s) { wd::ws_send_raw(s, std::string("\x8f\x00", 2)); },
       "WebSocket error: "},
      // Nothing read at all: the loop's write never completes.
      {"stalled reads", [](wd::Server&) {}, "Could not send outbound message: ", true},
  };
  for (const auto& c : cases) {
    auto server = wd::start();
    Fixture f;
    f.options.write_limit = 500ms;
    f.worker_url = wd::base_url(*server);
    auto [sender, receiver] = runtime::make_stop_signal();
    auto session = f.start(receiver);
    text_at(*server, 1);
    std::optional<bridge::Outbound> outbound;
    if (c.flood) {
      wd::ws_send_text(*server, R"({"type":"command","request_id":"r1","action":"get_device_info"})");
      ASSERT_TRUE(wd::wait_until([&] {
        std::lock_guard lock(f.rec->mutex);
        outbound = f.rec->last_outbound;
        return outbound.has_value();
      }));
    }
    wd::ws_hold(*server);
    c.act(*server);
    if (c.flood) {
      const std::size_t chunk = std::size_t{1} << 20;
      for (std::size_t sent = 0; sent < send_buffer_ceiling() + (std::size_t{16} << 20); sent += chunk)
        outbound->put(std::string(chunk, 'x'));
    }
    auto ended = finished(session);
    ASSERT_FALSE(ended.has_value()) << c.what;
    EXPECT_TRUE(ended.error().starts_with(c.start)) << c.what << ": " << ended.error();
    EXPECT_EQ(receiver.watcher_count(), 0u) << c.what;
  }
}

// The Worker floods dispatches while reading slowly, and each dispatch queues three answers (as
// accepted, state and terminal do): the loop stops reading once too many wait, so what waits stays
// bounded (the Worker is slowed, nothing is dropped).
TEST(Session, AFloodOfDispatchesKeepsTheQueueBounded) {
  auto server = wd::start();
  wd::ws_read_slowly(*server, 1ms);
  Fixture f;
  f.worker_url = wd::base_url(*server);
  const std::size_t answer_size = 8u << 10;
  // What the sockets can hold besides the queue: the bridge's send buffer, the double's small
  // receive buffer (doubled by the kernel), the write in progress.
  const std::size_t in_buffers = send_buffer_ceiling() / answer_size + (256u << 10) / answer_size + 8;
  auto puts = std::make_shared<std::atomic<std::size_t>>(0);
  auto most_waiting = std::make_shared<std::atomic<std::size_t>>(0);
  auto host = f.host();
  wd::Server* double_server = server.get();
  host.dispatch = [puts, most_waiting, double_server, answer_size](const util::OrderedJson&,
                                                                    const bridge::Outbound& outbound) {
    std::size_t put = 0;
    for (int i = 0; i < 3; ++i) {
      outbound.put(std::string(answer_size, 'a'));
      put = ++*puts;
    }
    const std::size_t received = wd::ws_frame_count(*double_server, 0);
    const std::size_t waiting = put > received ? put - received : 0;
    if (waiting > *most_waiting) *most_waiting = waiting;
  };
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = boost::asio::co_spawn(runtime::executor(*f.rt),
                                       bridge::connect_once(runtime::executor(*f.rt), host, kToken, receiver, f.options),
                                       boost::asio::use_future);
  text_at(*server, 1);
  const std::size_t flood = 1500;  // about 100 KB of dispatches, sent as fast as the bridge reads
  for (std::size_t i = 0; i < flood; ++i)
    wd::ws_send_text(*server, R"({"type":"operation_dispatch","operation_id":"op1","params":{}})");
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_frame_count(*server, 0) >= 3 * flood + 2; }, 180s));
  sender.send_stop();
  ASSERT_TRUE(finished(session).has_value());
  EXPECT_EQ(puts->load(), 3 * flood);  // nothing dropped
  EXPECT_LE(most_waiting->load(), bridge::kQueuePauseAbove + in_buffers);
}

TEST(Session, IncomingFramesAreRoutedAndOddOnesSkipped) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = f.start(receiver);
  text_at(*server, 1);
  wd::ws_send_text(*server, "this is not json");
  wd::ws_send_binary(*server, "\x01\x02");
  wd::ws_ping(*server);
  wd::ws_send_text(*server, R"({"type":7})");
  wd::ws_send_text(*server, R"({"no_type":true})");
  wd::ws_send_text(*server, R"({"type":"something_else"})");
  wd::ws_send_text(*server, R"({"type":"operation_dispatch","operation_id":"op1"})");
  wd::ws_send_text(*server, R"({"type":"command","request_id":"r1","action":"get_device_info"})");
  wd::ws_send_text(*server, R"({"type":"operation_control","protocol_version":1,"control_request_id":"c1","control":"get","operation_id":"op1"})");
  // Every answer of the session goes out: the control answer, and what a producer queues.
  EXPECT_EQ(text_at(*server, 2),
            R"({"control_request_id":"c1","error":{"code":"OPERATION_STORAGE_UNAVAILABLE","message":"Storage unavailable: no journal in this test"},"ok":false,"protocol_version":1,"type":"operation_control_result"})");
  std::optional<bridge::Outbound> outbound;
  ASSERT_TRUE(wd::wait_until([&] {
    std::lock_guard lock(f.rec->mutex);
    outbound = f.rec->last_outbound;
    return f.rec->commands.size() == 1;
  }));
  std::thread([o = *outbound] { o.put(R"({"ok":true,"request_id":"r1","type":"result"})"); }).join();
  EXPECT_EQ(text_at(*server, 3), R"({"ok":true,"request_id":"r1","type":"result"})");
  {
    std::lock_guard lock(f.rec->mutex);
    EXPECT_EQ(f.rec->dispatched, std::vector<std::string>{R"({"type":"operation_dispatch","operation_id":"op1"})"});
    EXPECT_EQ(f.rec->commands, std::vector<std::string>{R"({"type":"command","request_id":"r1","action":"get_device_info"})"});
    ASSERT_EQ(f.rec->activities.size(), 2u);
    EXPECT_EQ(f.rec->activities[1],
              (std::pair<std::string, std::string>{"error", "Invalid JSON payload: expected ident at line 1 column 2"}));
  }
  sender.send_stop();
  ASSERT_TRUE(finished(session).has_value());
  // The queue belongs to its session: what comes later is lost.
  outbound->put(R"({"late":true})");
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, 0); }));
  EXPECT_EQ(wd::ws_texts(*server, 0).size(), 4u);
}

TEST(Session, EachEndHasItsText) {
  struct Case {
    const char* what;
    void (*act)(wd::Server&);
    const char* text;  // the whole text, or its beginning when it ends with ": "
    bool broken_stream = false;  // the client library itself may then close with a protocol error
  };
  const Case cases[] = {
      {"close frame", [](wd::Server& s) { wd::ws_close(s); }, "Remote WebSocket closed"},
      {"abrupt end", [](wd::Server& s) { wd::ws_end(s); }, "Remote WebSocket closed"},
      {"garbage", [](wd::Server& s) { wd::ws_send_raw(s, std::string("\x8f\x00", 2)); }, "WebSocket error: ", true},
      // The library closes with its protocol code here (the one close frame of an error end).
      {"invalid UTF-8", [](wd::Server& s) { wd::ws_send_text(s, "\xff\xfe"); }, "Invalid text frame: ", true},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      wd::Options options;
      if (tls) options.tls = pki().server;
      auto server = wd::start(options);
      Fixture f;
      f.worker_url = wd::base_url(*server);
      auto [sender, receiver] = runtime::make_stop_signal();
      auto session = f.start(receiver);
      text_at(*server, 1);
      c.act(*server);
      auto ended = finished(session);
      ASSERT_FALSE(ended.has_value()) << c.what;
      const std::string expected = c.text;
      if (expected.ends_with(": ")) EXPECT_TRUE(ended.error().starts_with(expected)) << c.what << ": " << ended.error();
      else EXPECT_EQ(ended.error(), expected) << c.what << (tls ? " (tls)" : "");
      // An error end sends no close frame.
      for (const auto& frame : wd::ws_frames(*server, 0))
        if (!c.broken_stream) {
          EXPECT_NE(frame.kind, wd::FrameKind::close) << c.what;
        }
    }
  }
}

TEST(Session, ConnectFailuresAreReportedAndATokenThatCannotTravelIsNeverSent) {
  struct Case {
    const char* what;
    wd::Options server;
    std::string token;
    std::string url_override;
    const char* start;
    const char* contains;
  };
  wd::Options on_other_address;
  on_other_address.tls = pki().server;
  on_other_address.address = "127.0.0.2";  // the certificate names 127.0.0.1 and localhost
  const Case cases[] = {
      {"wrong token", served(std::nullopt, kToken), "other", "", "WebSocket connect failed: ", ""},
      {"self-signed", served(pki().self_signed), kToken, "", "WebSocket connect failed: ", "certificate verify failed"},
      {"host name", on_other_address, kToken, "", "WebSocket connect failed: ", "certificate verify failed"},
      {"nobody there", served(std::nullopt), kToken, "http://127.0.0.1:1", "WebSocket connect failed: ", ""},
      {"line feed", served(std::nullopt), "brg\nx", "", "Invalid bridge token header", ""},
      {"remote in clear", served(std::nullopt), kToken, "http://worker.example.com", "Worker URL must use https unless it points to this computer", ""},
  };
  for (const auto& c : cases) {
    auto server = wd::start(c.server);
    Fixture f;
    f.worker_url = c.url_override.empty() ? wd::base_url(*server) : c.url_override;
    auto [sender, receiver] = runtime::make_stop_signal();
    auto session = f.start(receiver, c.token);
    auto ended = finished(session);
    ASSERT_FALSE(ended.has_value()) << c.what;
    EXPECT_EQ(ended.error().substr(0, std::strlen(c.start)), c.start) << c.what << ": " << ended.error();
    EXPECT_NE(ended.error().find(c.contains), std::string::npos) << c.what << ": " << ended.error();
    EXPECT_EQ(ended.error().find(c.token), std::string::npos) << c.what;
    EXPECT_EQ(wd::ws_connections(*server), 0u) << c.what;
    if (c.token == "brg\nx") {
      EXPECT_TRUE(wd::received(*server).empty());
    }
    std::lock_guard lock(f.rec->mutex);
    EXPECT_EQ(f.rec->connected, 0) << c.what;
  }
}

TEST(Session, TlsWithTheTestAuthorityConnects) {
  auto server = wd::start(served(pki().server, kToken));
  Fixture f;
  f.worker_url = wd::base_url(*server);
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = f.start(receiver);
  EXPECT_EQ(text_at(*server, 0), util::compact(bridge::hello_message(f.device)));
  sender.send_stop();
  ASSERT_TRUE(finished(session).has_value());
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, 0); }));
  EXPECT_EQ(wd::ws_frames(*server, 0).back().kind, wd::FrameKind::close);
}

}  // namespace
