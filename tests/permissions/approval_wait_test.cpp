// The approval wait on a real io_context, answered from another thread as the window would:
// each outcome with its evidence, the lifecycle's hooks, re-asking with a fresh approval, and
// the withdrawal of whatever is left pending when the wait ends.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "permissions/approval_wait.hpp"
#include "permissions/decision.hpp"
#include "support/wait.hpp"

namespace permissions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ApprovalWaitError::Kind;

// Runs the io_context on its own thread for the test's life, as the runtime's pool would.
struct Loop {
  // The order of the three members matters, as they are built from top to bottom: the thread runs
  // io, and the work guard has to exist first. Without the guard, run() could find nothing to do
  // and return before a test had spawned its coroutine.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // Releasing the guard lets run() return once the remaining work is done, and the join waits for
  // that. The join is needed before the thread member is destroyed, since destroying a joinable
  // std::thread ends the program.
  ~Loop() {
    work.reset();
    thread.join();
  }
};

// The user: waits until an approval other than the ones already seen is listed, then answers it.
std::optional<PendingApproval> next_pending(const ApprovalManager& m, const std::set<std::string>& seen) {
  // Stays empty when nothing new shows up in time, so callers check it before they use the card.
  std::optional<PendingApproval> found;
  test_support::eventually([&] {
    for (const auto& p : m.list_pending()) {
      // The ids already seen are skipped so that, after a re-ask, the card just answered cannot be
      // taken for the fresh one.
      if (!seen.contains(p.approval_id)) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

// What the hooks saw, shared with the test.
struct HookLog {
  // The hooks run on the loop's thread while the test reads from its own, so both take this lock
  // for the fields below.
  std::mutex mutex;
  std::vector<std::pair<std::string, ApprovalWaitKind>> before;  // approval id, kind
  // The approval times handed to the after hook, in the order the approvals were given.
  std::vector<std::uint64_t> approved_at;
  std::vector<ApprovalReacquireOutcome> answers;  // what after_approved answers, in turn
  // When set, the before hook fails with this text and the wait does not begin.
  std::optional<std::string> before_error;
  // Called by the hook before each wait: an answer given here is there before the wait's time
  // starts, whatever the machine's speed.
  std::function<void(const PendingApproval&, ApprovalWaitKind)> meanwhile;
};

// A coroutine, so its parameters are taken by value: its frame then owns the log and the approval
// for as long as it lives, whatever the caller has dropped by then.
asio::awaitable<Result<void>> before_hook(std::shared_ptr<HookLog> log, PendingApproval approval,
                                          ApprovalWaitKind kind) {
  // Copied under the lock but called after its release. The callback runs test code that answers
  // approvals, and a std::mutex must not be locked again by the thread that holds it.
  std::function<void(const PendingApproval&, ApprovalWaitKind)> meanwhile;
  {
    std::lock_guard lock(log->mutex);
    // Recorded before the error is looked at, so a wait that the hook refuses is in the log too.
    log->before.emplace_back(approval.approval_id, kind);
    if (log->before_error) co_return fail(*log->before_error);
    meanwhile = log->meanwhile;
  }
  if (meanwhile) meanwhile(approval, kind);
  co_return ok();
}

// Plays the operation's reply to an approval: it takes the next queued outcome, so a test scripts
// a re-ask followed by a go-ahead simply by queuing the two. There is no suspension in the body,
// so the lock is not held across one.
asio::awaitable<Result<ApprovalReacquireOutcome>> after_hook(std::shared_ptr<HookLog> log, PendingApproval,
                                                             std::uint64_t at, ApprovalWaitKind) {
  std::lock_guard lock(log->mutex);
  log->approved_at.push_back(at);
  // An empty queue stands for an operation that no longer waits. Tests that expect an approval to
  // go through have to queue an outcome first.
  if (log->answers.empty()) co_return fail("INVALID_APPROVAL_STATE: Operation 'op-1' is not waiting for approval");
  auto next = log->answers.front();
  log->answers.erase(log->answers.begin());
  co_return next;
}

// Builds operation 'op-1' with both hooks writing to the given log. The lambdas are plain
// functions that pass the shared pointer on, so the coroutines they start hold the log themselves
// and do not depend on the lambda's captures.
OperationApprovalLifecycle lifecycle_with(std::shared_ptr<HookLog> log) {
  return OperationApprovalLifecycle::make(
      "op-1", [] { return ok(); },
      [log](PendingApproval a, ApprovalWaitKind k) { return before_hook(log, std::move(a), k); },
      [log](PendingApproval a, std::uint64_t at, ApprovalWaitKind k) { return after_hook(log, std::move(a), at, k); });
}

// Decides a write (ask policy) inside `context` and waits for the answer; `asked`, when given,
// receives the card as soon as it exists (a short wait may withdraw it before a poll could see it).
asio::awaitable<ApprovalWaitOutcome> decide_and_wait(OperationContext context, ApprovalManager approvals,
                                                     std::chrono::milliseconds wait,
                                                     std::shared_ptr<std::promise<PendingApproval>> asked = nullptr) {
  // The path and the request id set here are repeated by the grant checks further down. They have
  // to stay the same, or those checks would look for a grant that was not given and pass for the
  // wrong reason.
  PermissionRequest request;
  request.capability = Capability::write_file;
  request.target_path = "/r/a.txt";
  request.scope = GrantScope::exact_path("/r/a.txt");
  request.request_id = "req-1";
  request.details.requester_login = "octocat";
  auto decision = evaluate_permission(context, PermissionConfig{}, {}, approvals, request);
  // std::get throws if the decision is not a question, so a changed default policy would surface
  // through the future as an exception. The reference points into decision, which lives in the
  // coroutine's frame until the wait is over.
  auto& needs = std::get<NeedsApproval>(decision);
  // Handed over before the wait starts, so the test holds the card even when the wait is very
  // short.
  if (asked) asked->set_value(needs.approval);
  co_return co_await await_operation_approval(context, approvals, needs.approval, std::move(needs.receiver), wait);
}

// Without a lifecycle no hook is called and nothing can ask again, so the first answer, expiry or
// withdrawal is the outcome. Each case gets a loop, a manager and an evidence slot of its own.
TEST(ApprovalWait, OutcomesWithoutALifecycle) {
  // One way for the wait to end. The last two texts are the parts of the evidence that change from
  // case to case.
  struct Case {
    const char* name;
    std::optional<ApprovalDecision> answer;  // none: nobody answers
    bool withdraw = false;
    ApprovalWaitOutcome expected;
    const char* decision;
    const char* source;
  };
  // Allowing once and allowing for the session differ in the outcome but leave the same evidence.
  // Expiry and withdrawal both come back as errors without a text, told apart by their kind.
  const Case cases[] = {
      {"allow once", ApprovalDecision::allow_once, false, ApprovalDecision::allow_once, "allowed", "user_approval"},
      {"allow for the session", ApprovalDecision::allow_session, false, ApprovalDecision::allow_session, "allowed",
       "user_approval"},
      {"denied", ApprovalDecision::deny, false, ApprovalDecision::deny, "denied", "user_denial"},
      {"expired", std::nullopt, false, std::unexpected(ApprovalWaitError{Kind::timed_out, {}}), "approval_expired",
       "interactive_approval"},
      {"withdrawn", std::nullopt, true, std::unexpected(ApprovalWaitError{Kind::withdrawn, {}}),
       "approval_unavailable", "interactive_approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto approvals = ApprovalManager::make();
    auto slot = EvidenceSlot::make();
    OperationContext context = OperationContext{}.with_evidence(slot);
    // Only the expiry case is meant to run out of time and gets 200 ms. The others get the long
    // wait, so that a slow machine does not turn an answer into a time-out.
    const std::chrono::milliseconds wait = c.answer || c.withdraw ? test_support::kEventWait : 200ms;
    auto asked = std::make_shared<std::promise<PendingApproval>>();
    auto card = asked->get_future();
    // Taken before the coroutine is spawned, so the time measured at the end includes the full
    // wait and cannot come out shorter than it.
    auto started = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(loop.io, decide_and_wait(context, approvals, wait, asked), asio::use_future);
    // A bounded wait, so that a card that does not come fails the test and does not hang it.
    ASSERT_EQ(card.wait_for(test_support::kEventWait), std::future_status::ready);
    const PendingApproval pending = card.get();
    if (c.answer) {
      ASSERT_TRUE(approvals.respond(pending.approval_id, *c.answer).has_value());
    }
    // Withdrawing all approvals takes the question away without an answer, which the wait has to
    // report as withdrawn and not as a denial.
    if (c.withdraw) approvals.cancel_all();
    ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
    EXPECT_EQ(done.get(), c.expected);
    if (!c.answer && !c.withdraw) {
      // Only a lower bound: the wait must not give up early, while a busy machine may well take
      // longer.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    }
    // The first three fields come from the decision that asked and stay the same; the wait fills
    // in how the question ended.
    EXPECT_EQ(slot->read(), (AuthorizationEvidence{"ask", "guarded", "routine", c.decision, c.source}));
    // However it ended, nothing is left for the user to answer, and a late answer finds nothing.
    EXPECT_TRUE(approvals.list_pending().empty());
    EXPECT_EQ(approvals.respond(pending.approval_id, ApprovalDecision::allow_once).error(), kApprovalNotFound);
  }
}

// The first approval is not enough for the operation, which asks again. The test answers both
// cards from its own thread and checks the ids, kinds and times that the hooks were given.
TEST(ApprovalWait, ReAskShowsAFreshApprovalAndTheGrantCarriesTheLastApprovalTime) {
  Loop loop;
  // A clock set by hand makes the approval times exact values that can be compared.
  util::ManualClock clock(5'000);
  auto approvals = ApprovalManager::make(clock.clock());
  auto log = std::make_shared<HookLog>();
  // The first approval is answered with a new question, the second with the go-ahead.
  log->answers = {ApprovalReacquireOutcome::re_ask, ApprovalReacquireOutcome::proceed};
  auto lifecycle = lifecycle_with(log);
  auto slot = EvidenceSlot::make();
  OperationContext context = OperationContext{}.with_evidence(slot).with_approval_lifecycle(lifecycle);
  // The wait runs inside the lifecycle's wrapper. The end of this coroutine is therefore the end
  // of the operation, which the check for a removed grant below relies on.
  auto done = asio::co_spawn(
      loop.io, with_operation_approval_lifecycle(lifecycle, decide_and_wait(context, approvals, test_support::kEventWait)), asio::use_future);

  auto first = next_pending(approvals, {});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(approvals.respond(first->approval_id, ApprovalDecision::allow_once).has_value());
  // Passing the first id makes this wait for the new card.
  auto second = next_pending(approvals, {first->approval_id});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->approval_id, first->approval_id);
  // The card is new but the request is the same one, and a grant is looked up by that request id.
  EXPECT_EQ(second->request_id, "req-1");
  // Moved after the first approval was processed, as the second card shows, and before the second
  // answer. So the hooks have to be given 5000 and then 7000.
  clock.set(7'000);
  ASSERT_TRUE(approvals.respond(second->approval_id, ApprovalDecision::allow_session).has_value());

  ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
  EXPECT_EQ(done.get(), ApprovalWaitOutcome(ApprovalDecision::allow_session));
  {
    std::lock_guard lock(log->mutex);
    // Checked with ASSERT because the two entries are read by index right after.
    ASSERT_EQ(log->before.size(), 2u);
    EXPECT_EQ(log->before[0], std::pair(first->approval_id, ApprovalWaitKind::before_run));
    EXPECT_EQ(log->before[1], std::pair(second->approval_id, ApprovalWaitKind::re_ask));
    EXPECT_EQ(log->approved_at, (std::vector<std::uint64_t>{5'000, 7'000}));
  }
  // The go-ahead moved the operation on to running.
  EXPECT_TRUE(lifecycle.is_running());
  EXPECT_EQ(slot->read(), (AuthorizationEvidence{"ask", "guarded", "routine", "allowed", "user_approval"}));
  // The operation ended: its grant went with it.
  EXPECT_FALSE(approvals.has_matching_operation_grant("op-1", "req-1", Capability::write_file, "/r/a.txt"));
  EXPECT_TRUE(approvals.list_pending().empty());
}

// Asks, waits for the user, then puts the same request to the permission step a second time. It
// answers true only if the second decision came from the operation's own grant.
asio::awaitable<bool> decide_again(OperationContext context, ApprovalManager approvals) {
  auto waited = co_await decide_and_wait(context, approvals, test_support::kEventWait);
  // A wait that failed gave no grant, so there is nothing left to try.
  if (!waited) co_return false;
  // The same request asked again within the operation: the operation grant answers.
  PermissionRequest request;
  // Capability, path, scope and request id repeat those of decide_and_wait, so this counts as the
  // same request.
  request.capability = Capability::write_file;
  request.target_path = "/r/a.txt";
  request.scope = GrantScope::exact_path("/r/a.txt");
  request.request_id = "req-1";
  auto again = evaluate_permission(context, PermissionConfig{}, {}, approvals, request);
  auto* allowed = std::get_if<Allowed>(&again);
  // Being allowed is not enough: the source tells the operation's grant from any other reason to
  // allow.
  co_return allowed && allowed->source == "operation_grant";
}

TEST(ApprovalWait, AnApprovedOperationIsNotAskedTwiceForTheSameRequest) {
  Loop loop;
  auto approvals = ApprovalManager::make();
  auto log = std::make_shared<HookLog>();
  log->answers = {ApprovalReacquireOutcome::proceed};
  auto lifecycle = lifecycle_with(log);
  auto context = OperationContext{}.with_approval_lifecycle(lifecycle);
  // Spawned without the lifecycle's wrapper. The second question is put inside the same coroutine,
  // while the grant of the first is still in place.
  auto done = asio::co_spawn(loop.io, decide_again(context, approvals), asio::use_future);
  auto pending = next_pending(approvals, {});
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(approvals.respond(pending->approval_id, ApprovalDecision::allow_once).has_value());
  ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Two approvals belong to one request here, the first answered and the second left to expire. The
// end of the wait has to leave neither in the list.
TEST(ApprovalWait, EndingAfterAReAskWithdrawsEveryApprovalOfTheRequest) {
  Loop loop;
  auto approvals = ApprovalManager::make();
  auto log = std::make_shared<HookLog>();
  // One outcome is enough: the after hook runs for the first approval only, since the second one
  // is not approved.
  log->answers = {ApprovalReacquireOutcome::re_ask};
  auto lifecycle = lifecycle_with(log);
  auto slot = EvidenceSlot::make();
  auto context = OperationContext{}.with_evidence(slot).with_approval_lifecycle(lifecycle);
  // The first question is answered before its time starts; nobody answers the second: it expires.
  log->meanwhile = [approvals](const PendingApproval& approval, ApprovalWaitKind kind) mutable {
    // Answers only the first question. The kind tells the two apart, and the re-ask passes through
    // without an answer.
    if (kind == ApprovalWaitKind::before_run) {
      EXPECT_TRUE(approvals.respond(approval.approval_id, ApprovalDecision::allow_once).has_value());
    }
  };
  // The 300 ms are there for the second question to expire. The first is answered inside its
  // before hook, so it does not depend on this time.
  auto done = asio::co_spawn(loop.io, decide_and_wait(context, approvals, 300ms), asio::use_future);
  ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
  EXPECT_EQ(done.get(), ApprovalWaitOutcome(std::unexpected(ApprovalWaitError{Kind::timed_out, {}})));
  {
    std::lock_guard lock(log->mutex);
    // Two entries show that the time-out belongs to the second question and that the first
    // approval really led to it.
    ASSERT_EQ(log->before.size(), 2u);
    EXPECT_EQ(log->before[1].second, ApprovalWaitKind::re_ask);
    EXPECT_NE(log->before[1].first, log->before[0].first);
  }
  EXPECT_TRUE(approvals.list_pending().empty());
  // The evidence tells how the last question ended: the approval given to the first one does not
  // remain in it as allowed.
  EXPECT_EQ(slot->read(), (AuthorizationEvidence{"ask", "guarded", "routine", "approval_expired", "interactive_approval"}));
}

// A hook can end the wait at two points, before the question is waited on and after it is
// approved. Both give the kind hook_failed with the hook's own text.
TEST(ApprovalWait, HookFailuresEndTheWaitWithTheirText) {
  {  // before the wait: no timer starts, the evidence keeps asking
    Loop loop;
    auto approvals = ApprovalManager::make();
    auto log = std::make_shared<HookLog>();
    log->before_error = "OPERATION_TERMINAL: Operation 'op-1' is already cancelled";
    auto slot = EvidenceSlot::make();
    auto context = OperationContext{}.with_evidence(slot).with_approval_lifecycle(lifecycle_with(log));
    // With a wait of 60 seconds, a quick end can only come from the hook and not from the timer.
    auto done = asio::co_spawn(loop.io, decide_and_wait(context, approvals, 60s), asio::use_future);
    ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
    EXPECT_EQ(done.get(), ApprovalWaitOutcome(std::unexpected(ApprovalWaitError{Kind::hook_failed, *log->before_error})));
    // No answer was given, so the evidence still holds what the decision wrote when it asked.
    EXPECT_EQ(slot->read(),
              (AuthorizationEvidence{"ask", "guarded", "routine", "approval_required", "interactive_approval"}));
    // The card existed before the hook failed, so it has to be withdrawn even though its wait did
    // not start.
    EXPECT_TRUE(approvals.list_pending().empty());
  }
  {  // after an approval: the cancelled operation refuses it
    Loop loop;
    auto approvals = ApprovalManager::make();
    auto log = std::make_shared<HookLog>();  // no answers queued: the after hook fails
    auto context = OperationContext{}.with_approval_lifecycle(lifecycle_with(log));
    auto done = asio::co_spawn(loop.io, decide_and_wait(context, approvals, test_support::kEventWait), asio::use_future);
    auto pending = next_pending(approvals, {});
    ASSERT_TRUE(pending.has_value());
    // The user's answer is accepted as such; it is the operation that turns it down afterwards.
    ASSERT_TRUE(approvals.respond(pending->approval_id, ApprovalDecision::allow_once).has_value());
    ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
    EXPECT_EQ(done.get(), ApprovalWaitOutcome(std::unexpected(ApprovalWaitError{
                              Kind::hook_failed, "INVALID_APPROVAL_STATE: Operation 'op-1' is not waiting for approval"})));
    // An approval that the operation refused must not leave a grant behind, or the same request
    // could later pass on it.
    EXPECT_FALSE(approvals.has_matching_operation_grant("op-1", "req-1", Capability::write_file, "/r/a.txt"));
  }
}

// The kind given to the hooks depends on the state of the operation when it asks: before_run for
// one that has not started, while_running for one that has.
TEST(ApprovalWait, ASecondApprovalWhileRunningTellsTheHooks) {
  Loop loop;
  auto approvals = ApprovalManager::make();
  auto log = std::make_shared<HookLog>();
  log->answers = {ApprovalReacquireOutcome::proceed};
  auto lifecycle = lifecycle_with(log);
  // Admitting the operation by hand puts it in the running state before the question is asked.
  // Without this the kind logged below would be before_run.
  ASSERT_TRUE(lifecycle.admit().has_value());  // a first stage ran
  auto context = OperationContext{}.with_approval_lifecycle(lifecycle);
  auto done = asio::co_spawn(loop.io, decide_and_wait(context, approvals, test_support::kEventWait), asio::use_future);
  auto pending = next_pending(approvals, {});
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(approvals.respond(pending->approval_id, ApprovalDecision::allow_once).has_value());
  ASSERT_EQ(done.wait_for(test_support::kEventWait), std::future_status::ready);
  EXPECT_EQ(done.get(), ApprovalWaitOutcome(ApprovalDecision::allow_once));
  // The coroutine is finished by now; the lock follows the rule for reading the log.
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->before.size(), 1u);
  EXPECT_EQ(log->before[0].second, ApprovalWaitKind::while_running);
}

// Stands for an action that returns a value without going through a permission decision.
asio::awaitable<int> records_nothing() { co_return 7; }

TEST(EvidenceCapture, NothingRecordedYieldsNoEvidence) {
  // No second thread is needed, as this coroutine waits for nobody: run() below carries it to its
  // end on the test's thread.
  asio::io_context io;
  auto done = asio::co_spawn(io, with_authorization_evidence_capture(EvidenceSlot::make(), records_nothing()),
                             asio::use_future);
  // Has to come after the spawn. With no work queued run() would return at once, and the future
  // read next would not become ready.
  io.run();
  // The capture returns the coroutine's own value next to the evidence. With nothing recorded the
  // evidence is absent, not a record of empty texts.
  auto [value, evidence] = done.get();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(evidence, std::nullopt);
}

}  // namespace
}  // namespace permissions
