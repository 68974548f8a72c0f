// The lifecycle's admission and grant bookkeeping.
#include "permissions/lifecycle.hpp"

namespace permissions {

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
    if (auto admitted = shared->admission(); !admitted) return admitted;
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
  for (const auto& manager : shared->grant_managers) manager.clear_operation_grants(shared->operation_id);
}

}  // namespace permissions
