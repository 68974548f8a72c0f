// The approval manager: pending approvals with their one-shot decision channels, and the
// operation grants that spare an approved operation a second question for 60 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "permissions/capabilities.hpp"
#include "permissions/grants.hpp"
#include "permissions/pending_approval.hpp"
#include "runtime/oneshot.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace permissions {

inline constexpr const char* kApprovalNotFound = "Approval request not found or already handled";
// An operation grant matches for this long after the approval.
inline constexpr std::uint64_t kOperationGrantMaxAgeMs = 60'000;

using DecisionReceiver = runtime::OneshotReceiver<ApprovalDecision>;

struct OperationGrant {
  GrantScope scope;
  std::string operation_id;
  std::string request_id;
  std::uint64_t issued_at = 0;
  Capability capability = Capability::get_device_info;
};

struct ApprovalManagerState {
  util::Clock clock;
  // Three parts, each behind its own mutex; no call holds two of them at once.
  std::mutex senders_mutex;
  std::unordered_map<std::string, runtime::OneshotSender<ApprovalDecision>> senders;
  std::mutex pending_mutex;
  std::unordered_map<std::string, PendingApproval> pending;
  std::mutex grants_mutex;
  std::vector<OperationGrant> operation_grants;
};

// Cheap to copy: copies share one manager.
struct ApprovalManager {
  std::shared_ptr<ApprovalManagerState> state;

  static ApprovalManager make(util::Clock clock = util::default_clock());

  std::pair<PendingApproval, DecisionReceiver> create_approval(std::string request_id, Capability capability,
                                                               std::string target, GrantScope scope,
                                                               ApprovalDetails details) const;
  // A new approval (new id, time and channel) with every detail of `existing`.
  std::pair<PendingApproval, DecisionReceiver> recreate_approval(const PendingApproval& existing) const;
  // Hands the decision to the waiter and answers the removed record; kApprovalNotFound when none.
  Result<PendingApproval> respond(const std::string& approval_id, ApprovalDecision decision) const;
  // Withdraws one approval: its waiter sees the channel closed. Unknown ids do nothing.
  void cancel(const std::string& approval_id) const;
  // Withdraws every approval and clears all operation grants.
  void cancel_all() const;
  std::vector<PendingApproval> list_pending() const;

  void issue_operation_grant_at(const std::string& operation_id, const std::string& request_id,
                                Capability capability, GrantScope scope, std::uint64_t issued_at) const;
  bool has_matching_operation_grant(const std::string& operation_id, const std::string& request_id,
                                    Capability capability, const std::optional<std::string>& target) const;
  void clear_operation_grants(const std::string& operation_id) const;
};

}  // namespace permissions
