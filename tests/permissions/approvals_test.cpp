// The approval manager under real concurrency: waits run on the runtime's pool while one thread
// answers, withdraws and withdraws all; and the 60,000 ms window of operation grants.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "permissions/approval_wait.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"

namespace permissions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ApprovalWaitError::Kind;

// Opens one approval for the exact path /r/a.txt and hands back both ends: the record, whose
// approval_id is what respond and cancel take, and the receiver on which the answer arrives.
std::pair<PendingApproval, DecisionReceiver> ask(const ApprovalManager& m, const std::string& request_id,
                                                 Capability c = Capability::write_file) {
  ApprovalDetails details;
  details.requester_login = "octocat";
  return m.create_approval(request_id, c, "/r/a.txt", GrantScope::exact_path("/r/a.txt"), details);
}

// Everything is taken by value because the coroutine may run on the pool after the loop pass that
// spawned it has ended; reference parameters would then dangle. The manager copy has to work on
// the same pending approvals as the test's own m, since the answers given through m must reach
// these waits.
asio::awaitable<ApprovalWaitOutcome> wait_plain(ApprovalManager m, PendingApproval a, DecisionReceiver rx) {
  co_return co_await await_operation_approval(OperationContext{}, std::move(m), std::move(a), std::move(rx), test_support::kEventWait);
}

TEST(ApprovalManager, RespondCancelAndCancelAllWhileWaitsRunOnThePool) {
  auto rt = runtime::make_runtime(8);
  auto m = ApprovalManager::make();
  constexpr int kWaits = 24;
  std::vector<PendingApproval> approvals;
  std::vector<std::future<ApprovalWaitOutcome>> waits;
  for (int i = 0; i < kWaits; ++i) {
    auto [a, rx] = ask(m, "req-" + std::to_string(i));
    approvals.push_back(a);
    // The record is copied into the coroutine because its id is needed again below, while the
    // receiver is moved, leaving the wait as its one holder.
    waits.push_back(asio::co_spawn(runtime::executor(*rt), wait_plain(m, a, std::move(rx)), asio::use_future));
  }
  // This needs no synchronisation with the pool: create_approval enters the record on this thread,
  // so all 24 are listed even if no wait has started yet.
  EXPECT_EQ(m.list_pending().size(), static_cast<std::size_t>(kWaits));

  // One thread: the first third answered, the second third withdrawn one by one, the rest all at once.
  const ApprovalDecision words[] = {ApprovalDecision::allow_once, ApprovalDecision::allow_session,
                                    ApprovalDecision::deny};
  // Indexes 0 to 7 are answered, cycling through the three words: 0 gets allow_once, 1
  // allow_session, 2 deny, 3 allow_once again, up to 7 with allow_session. The first respond
  // removes the record, so repeating even the same word reports kApprovalNotFound.
  for (int i = 0; i < kWaits / 3; ++i) {
    auto answered = m.respond(approvals[i].approval_id, words[i % 3]);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->approval_id, approvals[i].approval_id);
    EXPECT_EQ(m.respond(approvals[i].approval_id, words[i % 3]).error(), kApprovalNotFound);  // only once
  }
  // Indexes 8 to 15 go one by one, which leaves 16 to 23 for cancel_all.
  for (int i = kWaits / 3; i < 2 * kWaits / 3; ++i) m.cancel(approvals[i].approval_id);
  // Issued at the present time, so that the failed lookup after cancel_all cannot be put down to
  // an expired window: withdrawing all approvals also drops the operation grants.
  m.issue_operation_grant_at("op", "req-0", Capability::write_file, GrantScope::device(), epoch_millis());
  m.cancel_all();
  EXPECT_TRUE(m.list_pending().empty());
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req-0", Capability::write_file, std::nullopt));

  // The bounded wait_for comes before get, so a wait that never finishes fails with its index
  // instead of blocking the test. Index 7 must yield words[1], allow_session, whichever pool
  // thread ran it.
  for (int i = 0; i < kWaits; ++i) {
    ASSERT_EQ(waits[i].wait_for(test_support::kEventWait), std::future_status::ready) << i;
    auto got = waits[i].get();
    if (i < kWaits / 3) {
      EXPECT_EQ(got, ApprovalWaitOutcome(words[i % 3])) << i;
    } else {
      // A single cancel and cancel_all look the same to the waiter: both end as withdrawn, not as
      // a deny.
      EXPECT_EQ(got, ApprovalWaitOutcome(std::unexpected(ApprovalWaitError{Kind::withdrawn, {}}))) << i;
    }
    // The ids stay unknown after the waits have ended, whether they were answered or withdrawn.
    EXPECT_EQ(m.respond(approvals[i].approval_id, ApprovalDecision::deny).error(), kApprovalNotFound);
  }
}

TEST(ApprovalManager, ListedRecordsAndLateAnswers) {
  auto m = ApprovalManager::make();
  auto [a, rx_a] = ask(m, "req-1");
  auto [b, rx_b] = ask(m, "req-1");  // the same request twice: two approvals, both listed
  EXPECT_NE(a.approval_id, b.approval_id);
  std::set<std::string> ids;
  // Gathered in a set so that the check does not depend on the order in which list_pending returns
  // the records.
  for (const auto& p : m.list_pending()) ids.insert(p.approval_id);
  EXPECT_EQ(ids, (std::set<std::string>{a.approval_id, b.approval_id}));

  // A waiter that is already gone: the answer still removes and returns the record, and is lost.
  { auto gone = std::move(rx_a); }
  auto answered = m.respond(a.approval_id, ApprovalDecision::allow_once);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->request_id, "req-1");
  m.cancel(b.approval_id);
  // Cancelling closes the channel without a decision. The outer optional must hold a value here,
  // and that value is the closed error.
  EXPECT_EQ(rx_b.try_receive(), std::optional(DecisionReceiver::Outcome(std::unexpected(runtime::OneshotError::closed))));
  EXPECT_EQ(m.respond(b.approval_id, ApprovalDecision::deny).error(), kApprovalNotFound);
  m.cancel("unknown");  // nothing happens

  // The answered record serves as the template: target and details carry over, but the id is new,
  // so the old id cannot answer the new approval. One record is listed afterwards, because a was
  // answered and b cancelled.
  auto [again, rx_again] = m.recreate_approval(*answered);
  EXPECT_NE(again.approval_id, a.approval_id);
  EXPECT_EQ(again.target, a.target);
  EXPECT_EQ(again.details.requester_login, "octocat");
  EXPECT_EQ(m.list_pending().size(), 1u);
}

TEST(ApprovalManager, OperationGrantWindowOnAnInjectedClock) {
  util::ManualClock clock(1'000'000);
  auto m = ApprovalManager::make(clock.clock());
  const auto target = std::optional<std::string>("/r/a.txt");
  m.issue_operation_grant_at("op", "req", Capability::write_file, GrantScope::exact_path("/r/a.txt"), 1'000'000);
  EXPECT_TRUE(m.has_matching_operation_grant("op", "req", Capability::write_file, target));
  // The next four lookups each change one part of the request: operation, request id, capability,
  // then target. A grant has to match on all four.
  EXPECT_FALSE(m.has_matching_operation_grant("op2", "req", Capability::write_file, target));
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req2", Capability::write_file, target));
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req", Capability::patch_file, target));
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req", Capability::write_file, std::string("/r/b.txt")));
  // 1,060,000 - 1,000,000 is 60,000 ms, the last age that still matches; one millisecond more is
  // too old.
  clock.set(1'060'000);
  EXPECT_TRUE(m.has_matching_operation_grant("op", "req", Capability::write_file, target));  // exactly 60,000 ms
  clock.set(1'060'001);
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req", Capability::write_file, target));
  clock.set(1'000'000);  // purged at the last lookup: turning the clock back brings nothing back
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req", Capability::write_file, target));

  // Issued in the future (clock set back): age 0, matches.
  m.issue_operation_grant_at("op", "req", Capability::write_file, GrantScope::exact_path("/r/a.txt"), 2'000'000);
  EXPECT_TRUE(m.has_matching_operation_grant("op", "req", Capability::write_file, target));
  // A second grant for the same operation, request and capability replaces the first.
  m.issue_operation_grant_at("op", "req", Capability::write_file, GrantScope::exact_path("/r/other"), 1'000'000);
  // Asks for the first grant's path. Had that grant been kept beside the new one, it would still
  // match, as it did just above.
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req", Capability::write_file, target));
  m.clear_operation_grants("op");
  // Asks for the replacing grant's own path, so a miss here is not a mismatch of targets.
  EXPECT_FALSE(m.has_matching_operation_grant("op", "req", Capability::write_file, std::string("/r/other")));
}

}  // namespace
}  // namespace permissions
