// The send barrier on a real journal and a real session: while the journal's log is kept from the
// disk, the session goes on reading frames and journalling what they bring, but tells nothing that
// rests on a state not yet on disk, and nothing queued behind such a message; once the log is
// flushed, everything goes out in the order it was queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <unistd.h>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/dispatch_fixture.hpp"
#include "bridge/session.hpp"
#include "support/worker/worker_double.hpp"
#include "util/group_flush.hpp"

namespace bridge_test {
namespace {

namespace wd = worker_double;

bool is_heartbeat(const std::string& text) { return text == R"({"type":"heartbeat"})"; }

// What the Worker has received, taken in once under the double's lock as it comes.
struct Seen {
  std::size_t scanned = 0;
  std::size_t beats = 0;
  std::vector<std::string> answers;  // every text but the heartbeats
  std::set<std::string> ended;       // operations whose terminal message came
  std::set<std::string> controlled;  // control requests whose answer came

  void take(const std::vector<wd::WsFrame>& frames) {
    for (; scanned < frames.size(); ++scanned) {
      if (frames[scanned].kind != wd::FrameKind::text) continue;
      const std::string& text = frames[scanned].payload;
      if (is_heartbeat(text)) {
        ++beats;
        continue;
      }
      answers.push_back(text);
      const auto message = util::Json::parse(text);
      if (message["type"] == "operation_terminal") ended.insert(message["operation_id"].get<std::string>());
      if (message["type"] == "operation_control_result")
        controlled.insert(message["control_request_id"].get<std::string>());
    }
  }
  bool until(wd::Server& server, const std::function<bool()>& ready,
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wd::ws_wait(
        server, 0,
        [&](const std::vector<wd::WsFrame>& frames) {
          take(frames);
          return ready();
        },
        timeout);
  }
};

// Where the first answer that `matches` stands among the answers, or -1.
long position(const std::vector<std::string>& texts, const std::function<bool(const util::Json&)>& matches) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (matches(util::Json::parse(texts[i]))) return static_cast<long>(i);
  }
  return -1;
}

// A session with the real dispatch over the fixture's journal, on the network thread as the
// application runs it (operation tasks that wait for the disk on the pool never hold the loop up).
// The heartbeat is written by the loop itself, past the queue: a beat that arrives shows the loop
// has taken further turns.
std::future<Result<void>> start_session(const bridge::AppHandle& handle, wd::Server& server,
                                        std::shared_ptr<operations::OperationCoordinator> coordinator,
                                        runtime::Runtime& rt, runtime::StopReceiver receiver) {
  bridge::SessionHost session_host;
  const std::string url = wd::base_url(server);
  session_host.settings = [url] { return bridge::SessionSettings{url, {"dev-1", "Test box", {"/tmp"}}}; };
  session_host.coordinator = [coordinator]() -> Result<std::shared_ptr<operations::OperationCoordinator>> {
    return coordinator;
  };
  session_host.dispatch = [handle](const util::OrderedJson& message, const bridge::Outbound& outbound) {
    bridge::dispatch_operation(handle, message, outbound);
  };
  bridge::SessionOptions options;
  options.heartbeat = std::chrono::milliseconds(20);
  return boost::asio::co_spawn(runtime::network_executor(rt),
                               bridge::connect_once(runtime::network_executor(rt), session_host, "token",
                                                    std::move(receiver), options),
                               boost::asio::use_future);
}

// 150 operations that each wait for several flushes, one at a time (they share the device's
// claim): a suite of its own, with the long time limit, as a loaded disk makes every flush slow.
struct SendBarrier : DispatchFixture {};

TEST_F(SendBarrier, AMessageWaitsForTheDiskWhileLaterFramesAreStillRead) {
  auto server = wd::start();
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = start_session(app(), *server, coordinator, *rt, receiver);
  Seen seen;
  ASSERT_TRUE(seen.until(*server, [&] { return seen.answers.size() == 1; }));  // the hello

  const auto log = coordinator->shared->store.log();
  const auto& journal = coordinator->shared->store;
  // Whatever happens below, the log is let go and the session stopped before the runtime ends.
  std::shared_ptr<void> cleanup(nullptr, [log, &sender, &session](void*) {
    util::group_flush::release(*log);
    sender.send_stop();
    if (session.valid()) session.wait_for(std::chrono::seconds(20));
  });
  constexpr int kRounds = 25;
  constexpr int kPerRound = 6;
  std::vector<std::string> ids;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t told_before = seen.answers.size();
    util::group_flush::hold(*log);
    std::vector<std::string> these;
    for (int k = 0; k < kPerRound; ++k) {
      const std::string id = "op-" + std::to_string(round) + "-" + std::to_string(k);
      these.push_back(id);
      wd::ws_send_text(*server, util::compact(envelope(id, "get_device_info")));
      wd::ws_send_text(*server, util::compact(util::Json{{"type", "operation_control"},
                                                         {"protocol_version", 1},
                                                         {"control_request_id", "c-" + id},
                                                         {"control", "get"},
                                                         {"operation_id", id}}));
    }
    // The later frames are read and journalled while the first answers wait...
    ASSERT_TRUE(wd::wait_until([&] {
      auto read = journal.get(these.back());
      return read.answer && read.answer->has_value();
    })) << round;
    // ...and the loop goes on turning (two more beats), yet tells nothing of them.
    const std::size_t beats = seen.beats;
    ASSERT_TRUE(seen.until(*server, [&] { return seen.beats >= beats + 2; })) << round;
    ASSERT_EQ(seen.answers.size(), told_before) << round << ": " << seen.answers.back();

    util::group_flush::release(*log);
    // The round ends once each of its operations and control requests has been answered: a
    // control request read after its operation ended is answered after that end, and the next
    // round's hold must not begin while that answer is still on its way.
    ASSERT_TRUE(seen.until(*server, [&] {
      return std::all_of(these.begin(), these.end(), [&](const std::string& id) {
        return seen.ended.contains(id) && seen.controlled.contains("c-" + id);
      });
    })) << round;
    ids.insert(ids.end(), these.begin(), these.end());
  }

  // Each operation's accepted message came first, then the control answer about it, then its end.
  const auto& texts = seen.answers;
  for (const auto& id : ids) {
    const long accepted = position(texts, [&](const util::Json& m) {
      return m["type"] == "operation_accepted" && m["operation_id"] == id;
    });
    const long control = position(texts, [&](const util::Json& m) {
      return m["type"] == "operation_control_result" && m["control_request_id"] == "c-" + id;
    });
    const long terminal = position(texts, [&](const util::Json& m) {
      return m["type"] == "operation_terminal" && m["operation_id"] == id;
    });
    ASSERT_GE(accepted, 0) << id;
    EXPECT_LT(accepted, control) << id;
    EXPECT_LT(accepted, terminal) << id;
    EXPECT_EQ(util::Json::parse(texts[static_cast<std::size_t>(control)])["ok"], true) << id;
    EXPECT_EQ(util::Json::parse(texts[static_cast<std::size_t>(terminal)])["state"], "completed") << id;
  }
  sender.send_stop();
  ASSERT_EQ(session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(session.get().has_value());
}

// A log that can no longer reach the disk: the Worker is told the accept was refused, never that
// it was accepted, and a control answer resting on it says the journal failed.
TEST_F(DispatchFixture, WhenTheLogCannotReachTheDiskNothingResolvingOnItIsToldAsDone) {
  auto server = wd::start();
  auto [sender, receiver] = runtime::make_stop_signal();
  auto session = start_session(app(), *server, coordinator, *rt, receiver);
  Seen seen;
  ASSERT_TRUE(seen.until(*server, [&] { return seen.answers.size() == 1; }));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[1]);
  util::group_flush::attach(*coordinator->shared->store.log(), pipe_ends[0]);  // a pipe cannot be flushed

  wd::ws_send_text(*server, util::compact(envelope("op-lost", "get_device_info")));
  wd::ws_send_text(*server, util::compact(util::Json{{"type", "operation_control"},
                                                     {"protocol_version", 1},
                                                     {"control_request_id", "c-lost"},
                                                     {"control", "get"},
                                                     {"operation_id", "op-lost"}}));
  ASSERT_TRUE(seen.until(*server, [&] { return seen.answers.size() == 3; }));
  const auto texts = seen.answers;
  const std::string lost = "OPERATION_STORAGE_UNAVAILABLE: The journal's log could not be written to disk: "
                           "flush failed: Invalid argument";
  EXPECT_EQ(texts[1], util::compact(util::Json{{"type", "error"},
                                               {"error", {{"code", "OPERATION_ACCEPT_REJECTED"}, {"message", lost}}}}));
  const auto control = util::Json::parse(texts[2]);
  EXPECT_EQ(control["control_request_id"], "c-lost");
  EXPECT_EQ(control["ok"], false);
  EXPECT_EQ(control["error"]["code"], "OPERATION_STORAGE_ERROR");
  EXPECT_EQ(control["error"]["message"], lost);
  sender.send_stop();
  ASSERT_EQ(session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(session.get().has_value());
  // Nothing else was told of the operation: its task found the journal failing too.
  seen.take(wd::ws_frames(*server, 0));
  for (const auto& text : seen.answers) EXPECT_EQ(text.find("operation_terminal"), std::string::npos) << text;
}

}  // namespace
}  // namespace bridge_test
