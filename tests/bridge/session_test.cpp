// The bridge session against the Worker double over real sockets, plain and TLS: the handshake
// with its bearer header, hello, replay, heartbeats, incoming frames of every kind, control
// answers from a real journal, each end of a session and the close frame of a stop.
#include "bridge/session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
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

Result<void> finished(std::future<Result<void>>& session) {
  if (session.wait_for(20s) != std::future_status::ready) return fail("the session did not end");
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

TEST(Session, StopDuringTheHandshakeStillGreetsThenCloses) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  for (int i = 0; i < 3; ++i) f.rec->reconciled.push_back(std::make_shared<const OperationRecord>());
  auto [sender, receiver] = runtime::make_stop_signal();
  sender.send_stop();
  auto session = f.start(receiver);
  ASSERT_TRUE(finished(session).has_value());
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, 0); }));
  auto frames = wd::ws_frames(*server, 0);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.substr(0, 10), R"({"device":)");
  EXPECT_NE(frames[1].payload.find(R"("type":"operation_reconcile")"), std::string::npos);
  // At most the heartbeat due at once, then the close frame.
  EXPECT_LE(frames.size(), 4u);
  EXPECT_EQ(frames.back().kind, wd::FrameKind::close);
  // A stopped signal whose sender is gone ends the session as well.
  auto [gone_sender, gone_receiver] = runtime::make_stop_signal();
  gone_sender.close();
  auto again = f.start(gone_receiver);
  EXPECT_TRUE(finished(again).has_value());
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
    // The heartbeat comes only once the loop runs, after the replay.
    wd::wait_until([&] {
      auto texts = wd::ws_texts(*server, run);
      return std::find(texts.begin(), texts.end(), R"({"type":"heartbeat"})") != texts.end();
    });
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

TEST(Session, ReconcileBatchesThatCouldNotBeSentWaitForTheNextSession) {
  auto server = wd::start();
  Fixture f;
  f.worker_url = wd::base_url(*server);
  // The second batch carries one record too large to ever sit whole in the socket's buffers, so
  // its write is still going on when the Worker resets the connection after the first batch.
  bridge::ReconciledOperations records;
  for (int i = 0; i < 250; ++i) {
    OperationRecord r;
    r.operation_id = "op" + std::to_string(i);
    if (i == 150) r.request_id = std::string(send_buffer_ceiling() + (std::size_t{4} << 20), 'r');
    records.push_back(std::make_shared<const OperationRecord>(r));
  }
  f.rec->reconciled = records;
  wd::ws_reset_after(*server, 2);  // the hello and the first batch

  auto [sender, receiver] = runtime::make_stop_signal();
  auto first = f.start(receiver);
  auto ended = finished(first);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().starts_with("Could not send operation_reconcile: ")) << ended.error();
  const bridge::ReconciledOperations rest(records.begin() + 100, records.end());
  {
    std::lock_guard lock(f.rec->mutex);
    ASSERT_EQ(f.rec->kept.size(), 1u);
    EXPECT_EQ(f.rec->kept[0], rest);  // the very records, in their order
  }
  auto delivered = reconciled_ids(*server, 0);
  ASSERT_EQ(delivered.size(), 100u);

  // The next session replays what was kept, and nothing more.
  auto again = f.start(receiver);
  ASSERT_TRUE(wd::ws_wait(*server, 1, [](const std::vector<wd::WsFrame>& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const wd::WsFrame& frame) { return frame.payload == R"({"type":"heartbeat"})"; });
  }));
  sender.send_stop();
  ASSERT_TRUE(finished(again).has_value());
  auto replayed = reconciled_ids(*server, 1);
  delivered.insert(delivered.end(), replayed.begin(), replayed.end());
  std::vector<std::string> expected;
  for (const auto& r : records) expected.push_back(r->operation_id);
  EXPECT_EQ(delivered, expected);  // each record reached the Worker exactly once, in order
  std::lock_guard lock(f.rec->mutex);
  EXPECT_EQ(f.rec->kept.size(), 1u);
  EXPECT_TRUE(f.rec->reconciled.empty());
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
      if (expected.ends_with(": ")) EXPECT_EQ(ended.error().substr(0, expected.size()), expected) << c.what;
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
