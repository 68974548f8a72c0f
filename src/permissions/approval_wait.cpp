// The approval wait and its resolutions of the evidence.
#include "permissions/approval_wait.hpp"

#include <vector>

#include "permissions/decision.hpp"

namespace permissions {
namespace {

// Withdraws the approvals of one wait when it ends, also when the waiting operation is dropped.
// While it waits, the operation's lifecycle knows them, so that a cancel withdraws them at once.
struct WithdrawOnExit {
  ApprovalManager approvals;
  std::optional<OperationApprovalLifecycle> lifecycle;
  std::vector<std::string> approval_ids;
  WithdrawOnExit(ApprovalManager a, std::optional<OperationApprovalLifecycle> l, std::string first)
      : approvals(std::move(a)), lifecycle(std::move(l)) {
    add(std::move(first));
  }
  WithdrawOnExit(const WithdrawOnExit&) = delete;
  WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;
  void add(std::string id) {
    if (lifecycle) lifecycle->show_approval(approvals, id);
    approval_ids.push_back(std::move(id));
  }
  ~WithdrawOnExit() {
    for (const auto& id : approval_ids) {
      approvals.cancel(id);
      if (lifecycle) lifecycle->forget_approval(id);
    }
  }
};

ApprovalWaitOutcome hook_failure(std::string text) {
  return std::unexpected(ApprovalWaitError{ApprovalWaitError::Kind::hook_failed, std::move(text)});
}

}  // namespace

boost::asio::awaitable<ApprovalWaitOutcome> await_operation_approval(OperationContext context,
                                                                     ApprovalManager approvals,
                                                                     PendingApproval approval,
                                                                     DecisionReceiver receiver,
                                                                     std::chrono::milliseconds wait) {
  const auto& lifecycle = context.approval_lifecycle;
  // Known to the lifecycle before the hook reads the operation's state: a cancel either comes
  // first (the hook refuses) or finds this approval to withdraw.
  WithdrawOnExit withdraw(approvals, lifecycle, approval.approval_id);
  ApprovalWaitKind kind = ApprovalWaitKind::before_run;
  if (lifecycle && lifecycle->is_running()) kind = ApprovalWaitKind::while_running;

  if (lifecycle && lifecycle->shared->before_wait) {
    auto ready = co_await lifecycle->shared->before_wait(approval, kind);
    if (!ready) co_return hook_failure(ready.error());
  }

  while (true) {
    auto answer = co_await receive(std::move(receiver), wait);
    if (!answer) {
      if (answer.error() == runtime::OneshotError::timed_out) {
        record_authorization_resolution(context, "approval_expired", "interactive_approval");
        co_return std::unexpected(ApprovalWaitError{ApprovalWaitError::Kind::timed_out, {}});
      }
      record_authorization_resolution(context, "approval_unavailable", "interactive_approval");
      co_return std::unexpected(ApprovalWaitError{ApprovalWaitError::Kind::withdrawn, {}});
    }
    const ApprovalDecision decision = *answer;
    if (decision == ApprovalDecision::deny) {
      record_authorization_resolution(context, "denied", "user_denial");
      co_return decision;
    }
    if (!lifecycle) {
      record_authorization_resolution(context, "allowed", "user_approval");
      co_return decision;
    }

    const std::uint64_t approved_at = epoch_millis(approvals.state->clock);
    Result<ApprovalReacquireOutcome> reacquired = ApprovalReacquireOutcome::proceed;
    if (lifecycle->shared->after_approved) {
      reacquired = co_await lifecycle->shared->after_approved(approval, approved_at, kind);
    }
    if (!reacquired) co_return hook_failure(reacquired.error());

    if (*reacquired == ApprovalReacquireOutcome::proceed) {
      approvals.issue_operation_grant_at(lifecycle->operation_id(), approval.request_id, approval.capability,
                                         approval.scope, approved_at);
      lifecycle->register_grant_manager(approvals);
      lifecycle->mark_running();
      record_authorization_resolution(context, "allowed", "user_approval");
      co_return decision;
    }

    // No slot in time: ask again with a fresh approval and a fresh period.
    auto [fresh, fresh_receiver] = approvals.recreate_approval(approval);
    approval = std::move(fresh);
    receiver = std::move(fresh_receiver);
    withdraw.add(approval.approval_id);
    kind = ApprovalWaitKind::re_ask;
    if (lifecycle->shared->before_wait) {
      auto ready = co_await lifecycle->shared->before_wait(approval, kind);
      if (!ready) co_return hook_failure(ready.error());
    }
  }
}

}  // namespace permissions
