// The lifecycle's admission and grant bookkeeping.
#include "permissions/lifecycle.hpp"

#include <algorithm>

namespace permissions {

// The hooks and the id move into one shared block, and the returned value is only a handle to it.
// Each copy of the handle therefore sees the same running mark, grant managers and shown
// approvals.
OperationApprovalLifecycle OperationApprovalLifecycle::make(std::string operation_id, AdmissionHook admission,
                                                            BeforeWaitHook before_wait,
                                                            AfterApprovedHook after_approved) {
  auto shared = std::make_shared<LifecycleShared>();
  shared->operation_id = std::move(operation_id);
  shared->admission = std::move(admission);
  shared->before_wait = std::move(before_wait);
  shared->after_approved = std::move(after_approved);
  return {std::move(shared)};
}

Result<void> OperationApprovalLifecycle::admit() const {
  if (shared->admission) {
    // An empty hook admits the operation at once. When the hook fails, TRY returns its error from
    // admit before mark_running, so is_running is not turned on by a refused admission.
    TRY(shared->admission());
  }
  mark_running();
  return ok();
}

void OperationApprovalLifecycle::register_grant_manager(ApprovalManager manager) const {
  std::lock_guard lock(shared->managers_mutex);
  shared->grant_managers.push_back(std::move(manager));
}

void OperationApprovalLifecycle::clear_grants() const {
  // The list stays locked while each manager's grant lock is taken, in that order.
  std::lock_guard lock(shared->managers_mutex);
  // The list is read but not emptied, so a later call clears the same managers again.
  for (const auto& manager : shared->grant_managers) manager.clear_operation_grants(shared->operation_id);
}

void OperationApprovalLifecycle::show_approval(ApprovalManager manager, std::string approval_id) const {
  std::lock_guard lock(shared->shown_mutex);
  shared->shown_approvals.emplace_back(std::move(manager), std::move(approval_id));
}

// Matches on the id alone, whichever manager it was shown for, and removes every entry with it. An
// id that is not listed changes nothing.
void OperationApprovalLifecycle::forget_approval(const std::string& approval_id) const {
  std::lock_guard lock(shared->shown_mutex);
  std::erase_if(shared->shown_approvals, [&](const auto& shown) { return shown.second == approval_id; });
}

void OperationApprovalLifecycle::withdraw_approvals() const {
  std::vector<std::pair<ApprovalManager, std::string>> shown;
  {
    std::lock_guard lock(shared->shown_mutex);
    // A copy, not a move: entries stay listed until forget_approval removes them. An approval
    // shown after this copy is taken is not withdrawn by this call.
    shown = shared->shown_approvals;
  }
  // Outside the list's lock: the manager takes its own locks, and its waiters resume.
  for (const auto& [manager, id] : shown) manager.cancel(id);
}

}  // namespace permissions
