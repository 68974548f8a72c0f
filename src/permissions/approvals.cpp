// Approval manager: create, answer, withdraw, list; operation grants with their 60-second window.
#include "permissions/approvals.hpp"

#include <algorithm>

#include "util/ids.hpp"

namespace permissions {
namespace {

// Keeps open approval questions and short-lived operation grants in state held behind a shared
// pointer. Creating an approval files a sender and a pending record under one fresh id and hands
// the receiver to the waiter; answering or cancelling takes both out, then sends the decision or
// closes the channel. Grants are a separate list that the waiter fills after an approval. Three
// mutexes guard the three collections, and no method holds two at once. Ages are clamped to 0 when
// the clock reads earlier than the issue time, since unsigned subtraction would wrap to a huge age
// and expire the grant.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t issued_at) { return now > issued_at ? now - issued_at : 0; }

}  // namespace

// The waiter stamps its grants from this same clock, so issue times and later age checks are
// comparable.
ApprovalManager ApprovalManager::make(util::Clock clock) {
  auto state = std::make_shared<ApprovalManagerState>();
  state->clock = std::move(clock);
  return {std::move(state)};
}

std::pair<PendingApproval, DecisionReceiver> ApprovalManager::create_approval(std::string request_id,
                                                                              Capability capability,
                                                                              std::string target, GrantScope scope,
                                                                              ApprovalDetails details) const {
  auto [sender, receiver] = runtime::make_oneshot<ApprovalDecision>();
  PendingApproval approval;
  approval.approval_id = util::ids::uuid_v4();
  approval.request_id = std::move(request_id);
  approval.capability = capability;
  approval.tool_name = std::string(snake_name(capability));
  approval.target = std::move(target);
  approval.scope = std::move(scope);
  approval.details = std::move(details);
  approval.is_mutation = is_mutation(capability);
  approval.created_at = epoch_millis(state->clock);
  {
    // The sender goes in before the record becomes visible. In the reverse order, an answer could
    // remove the record, find no sender and be lost, leaving the waiter to time out.
    std::lock_guard lock(state->senders_mutex);
    // A sender already held under this id is dropped: its waiter sees the channel closed.
    state->senders.insert_or_assign(approval.approval_id, std::move(sender));
  }
  {
    std::lock_guard lock(state->pending_mutex);
    state->pending.insert_or_assign(approval.approval_id, approval);
  }
  return {std::move(approval), std::move(receiver)};
}

// The old approval is not withdrawn here; the caller must still cancel its id. The copy gets a new
// id, creation time and channel.
std::pair<PendingApproval, DecisionReceiver> ApprovalManager::recreate_approval(const PendingApproval& existing) const {
  return create_approval(existing.request_id, existing.capability, existing.target, existing.scope, existing.details);
}

// Removing the pending record decides who answers: of two concurrent responses, the second finds
// nothing and fails with kApprovalNotFound.
Result<PendingApproval> ApprovalManager::respond(const std::string& approval_id, ApprovalDecision decision) const {
  std::optional<PendingApproval> removed;
  {
    std::lock_guard lock(state->pending_mutex);
    auto it = state->pending.find(approval_id);
    if (it != state->pending.end()) {
      removed = std::move(it->second);
      state->pending.erase(it);
    }
  }
  if (!removed) return fail(kApprovalNotFound);
  std::optional<runtime::OneshotSender<ApprovalDecision>> sender;
  {
    std::lock_guard lock(state->senders_mutex);
    auto it = state->senders.find(approval_id);
    if (it != state->senders.end()) {
      sender.emplace(std::move(it->second));
      state->senders.erase(it);
    }
  }
  // A waiter that has gone loses the decision; that is not an error.
  if (sender) sender->send(decision);
  return *removed;
}

// An unknown or already answered id is a no-op, so the wait can cancel all its ids on exit.
void ApprovalManager::cancel(const std::string& approval_id) const {
  {
    std::lock_guard lock(state->pending_mutex);
    state->pending.erase(approval_id);
  }
  std::optional<runtime::OneshotSender<ApprovalDecision>> sender;
  {
    std::lock_guard lock(state->senders_mutex);
    auto it = state->senders.find(approval_id);
    if (it != state->senders.end()) {
      sender.emplace(std::move(it->second));
      state->senders.erase(it);
    }
  }
  // Dropped outside the lock: its waiter resumes seeing the channel closed.
}

void ApprovalManager::cancel_all() const {
  {
    std::lock_guard lock(state->pending_mutex);
    state->pending.clear();
  }
  // Swapped out so that the channels close after the lock is released.
  std::unordered_map<std::string, runtime::OneshotSender<ApprovalDecision>> senders;
  {
    std::lock_guard lock(state->senders_mutex);
    senders.swap(state->senders);
  }
  senders.clear();
  std::lock_guard lock(state->grants_mutex);
  state->operation_grants.clear();
}

std::vector<PendingApproval> ApprovalManager::list_pending() const {
  std::lock_guard lock(state->pending_mutex);
  std::vector<PendingApproval> out;
  out.reserve(state->pending.size());
  for (const auto& [id, approval] : state->pending) out.push_back(approval);
  return out;
}

// Replaces an earlier grant for the same operation, request and capability, even if its scope
// differed. The window runs from issued_at: if regaining a slot took 20 of the 60 seconds, 40
// remain.
void ApprovalManager::issue_operation_grant_at(const std::string& operation_id, const std::string& request_id,
                                               Capability capability, GrantScope scope,
                                               std::uint64_t issued_at) const {
  std::lock_guard lock(state->grants_mutex);
  std::erase_if(state->operation_grants, [&](const OperationGrant& g) {
    return g.operation_id == operation_id && g.request_id == request_id && g.capability == capability;
  });
  state->operation_grants.push_back({std::move(scope), operation_id, request_id, issued_at, capability});
}

bool ApprovalManager::has_matching_operation_grant(const std::string& operation_id, const std::string& request_id,
                                                   Capability capability,
                                                   const std::optional<std::string>& target) const {
  const std::uint64_t now = epoch_millis(state->clock);
  std::lock_guard lock(state->grants_mutex);
  // Lookup also prunes expired grants of every operation. An age exactly at the limit still
  // counts, and a match does not use the grant up.
  std::erase_if(state->operation_grants,
                [&](const OperationGrant& g) { return age_ms(now, g.issued_at) > kOperationGrantMaxAgeMs; });
  return std::any_of(state->operation_grants.begin(), state->operation_grants.end(), [&](const OperationGrant& g) {
    return g.operation_id == operation_id && g.request_id == request_id && g.capability == capability &&
           g.scope.matches(capability, target) && age_ms(now, g.issued_at) <= kOperationGrantMaxAgeMs;
  });
}

void ApprovalManager::clear_operation_grants(const std::string& operation_id) const {
  std::lock_guard lock(state->grants_mutex);
  std::erase_if(state->operation_grants, [&](const OperationGrant& g) { return g.operation_id == operation_id; });
}

}  // namespace permissions
