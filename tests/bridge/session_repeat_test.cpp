// A repeated dispatch racing its own operation, on the session's real outbound queue: the repeat's
// answer tells the state current when it is queued, so no message of an operation ever tells an
// earlier state than one queued before it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/dispatch_fixture.hpp"
#include "bridge/session_outbound.hpp"

namespace bridge_test {
namespace {

// The order an operation's states come in; every finished state ranks last.
int rank(const std::string& state) {
  if (state == "created") return 0;
  if (state == "queued") return 1;
  if (state == "waiting_approval") return 2;
  if (state == "approved") return 3;
  if (state == "running") return 4;
  return 5;
}

TEST_F(DispatchFixture, ARepeatRacingItsOperationNeverTellsAnEarlierState) {
  auto events = std::make_shared<bridge::detail::SessionEvents>();
  const bridge::Outbound outbound = bridge::session_outbound(events);
  constexpr int kOperations = 300;
  constexpr int kRepeats = 12;
  std::vector<std::string> ids;
  for (int i = 0; i < kOperations; ++i) {
    const std::string id = "op-" + std::to_string(i);
    ids.push_back(id);
    const util::Json e = envelope(id, "get_device_info");
    // The loop hands dispatches over one after the other while the operation runs in its task.
    bridge::dispatch_operation(app(), e, outbound);
    for (int r = 0; r < kRepeats; ++r) bridge::dispatch_operation(app(), e, outbound);
  }
  // Every operation finishes (a terminal state in the journal) and has queued its terminal message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (const auto& id : ids) {
    while (coordinator->scheduler_holds(id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(coordinator->scheduler_holds(id)) << id;
  }
  runtime::shutdown(*rt);

  std::map<std::string, std::vector<std::string>> states;
  {
    std::lock_guard lock(events->mutex);
    for (const auto& text : events->outbound) {
      auto m = util::Json::parse(text);
      if (m.contains("operation_id") && m.contains("state"))
        states[m["operation_id"].get<std::string>()].push_back(m["state"].get<std::string>());
    }
  }
  int backwards = 0;
  for (const auto& id : ids) {
    const auto& seq = states[id];
    // Its accepted, state and terminal messages, and one answer per repeat.
    ASSERT_GE(seq.size(), static_cast<std::size_t>(kRepeats) + 3) << id;
    EXPECT_EQ(rank(seq.back()), 5) << id;
    for (std::size_t i = 1; i < seq.size(); ++i) {
      if (rank(seq[i]) < rank(seq[i - 1])) {
        ++backwards;
        ADD_FAILURE() << id << ": " << seq[i] << " queued after " << seq[i - 1];
        break;
      }
    }
  }
  EXPECT_EQ(backwards, 0);
}

}  // namespace
}  // namespace bridge_test
