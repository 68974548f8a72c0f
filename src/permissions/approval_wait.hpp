// The wait for the user's answer to one approval: at most 60 seconds per question, with the
// lifecycle's hooks before each wait and after an approval, asking again with a fresh approval
// when the operation could not get a slot back in time.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "permissions/approvals.hpp"
#include "permissions/operation_context.hpp"
#include "permissions/pending_approval.hpp"

namespace permissions {

inline constexpr std::chrono::milliseconds kApprovalWait{60'000};

struct ApprovalWaitError {
  enum class Kind { timed_out, withdrawn, hook_failed };
  Kind kind = Kind::timed_out;
  std::string hook_text;  // the hook's error text, for hook_failed

  bool operator==(const ApprovalWaitError&) const = default;
};

using ApprovalWaitOutcome = std::expected<ApprovalDecision, ApprovalWaitError>;

// Waits for the answer to `approval`. However it ends, every approval of this wait that is still
// pending (the first and any asked again) is withdrawn, so the window keeps no card that leads
// nowhere. `wait` is the time each question is given; tests shorten it.
boost::asio::awaitable<ApprovalWaitOutcome> await_operation_approval(OperationContext context,
                                                                     ApprovalManager approvals,
                                                                     PendingApproval approval,
                                                                     DecisionReceiver receiver,
                                                                     std::chrono::milliseconds wait = kApprovalWait);

// Runs `work` (built with a context holding `slot`) and answers its result with the evidence
// recorded meanwhile (none when nothing was recorded).
template <class T>
boost::asio::awaitable<std::pair<T, std::optional<AuthorizationEvidence>>> with_authorization_evidence_capture(
    std::shared_ptr<EvidenceSlot> slot, boost::asio::awaitable<T> work) {
  T out = co_await std::move(work);
  co_return std::pair<T, std::optional<AuthorizationEvidence>>(std::move(out), slot->read());
}

}  // namespace permissions
