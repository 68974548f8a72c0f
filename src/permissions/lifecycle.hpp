// The operation approval lifecycle: the operation id and the coordinator's three hooks that tie
// an approval to the running operation (admission, before a wait, after an approval), and the
// managers that issued the operation's grants, cleared when the operation ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "permissions/approvals.hpp"
#include "permissions/pending_approval.hpp"
#include "util/result.hpp"

namespace permissions {

enum class ApprovalReacquireOutcome : std::uint8_t { proceed, re_ask };

// Which wait a hook is called for. A wait while the operation already runs (a second approval
// in one operation, such as the second stage of a retention execution) lets the coordinator keep
// the operation's running state and slot instead of giving them up.
enum class ApprovalWaitKind : std::uint8_t { before_run, re_ask, while_running };

using AdmissionHook = std::function<Result<void>()>;
using BeforeWaitHook = std::function<boost::asio::awaitable<Result<void>>(PendingApproval, ApprovalWaitKind)>;
using AfterApprovedHook = std::function<boost::asio::awaitable<Result<ApprovalReacquireOutcome>>(
    PendingApproval, std::uint64_t approved_at_ms, ApprovalWaitKind)>;

struct LifecycleShared {
  std::string operation_id;
  AdmissionHook admission;
  BeforeWaitHook before_wait;
  AfterApprovedHook after_approved;
  // Set once the operation was admitted to run (by the admission hook or a proceed after approval).
  std::atomic<bool> running{false};
  std::mutex managers_mutex;
  std::vector<ApprovalManager> grant_managers;
  // The approvals its waits are showing now, so that a cancel can withdraw them at once.
  std::mutex shown_mutex;
  std::vector<std::pair<ApprovalManager, std::string>> shown_approvals;
};

// Cheap to copy: copies share the hooks, the running mark and the list of managers.
struct OperationApprovalLifecycle {
  std::shared_ptr<LifecycleShared> shared;

  static OperationApprovalLifecycle make(std::string operation_id, AdmissionHook admission, BeforeWaitHook before_wait,
                                         AfterApprovedHook after_approved);

  const std::string& operation_id() const { return shared->operation_id; }
  bool is_running() const { return shared->running.load(); }
  void mark_running() const { shared->running.store(true); }
  // Calls the admission hook; a success marks the operation running.
  Result<void> admit() const;
  void register_grant_manager(ApprovalManager manager) const;
  // Clears this operation's grants in every manager that issued one (a manager listed twice is
  // cleared twice).
  void clear_grants() const;
  // A wait shows `approval_id` of `manager` until it forgets it.
  void show_approval(ApprovalManager manager, std::string approval_id) const;
  void forget_approval(const std::string& approval_id) const;
  // Withdraws every approval shown now: each waiting wait ends as withdrawn and its card goes.
  void withdraw_approvals() const;
};

// Clears the lifecycle's operation grants when it goes, also when the operation is dropped early.
struct OperationGrantCleanup {
  OperationApprovalLifecycle lifecycle;
  explicit OperationGrantCleanup(OperationApprovalLifecycle l) : lifecycle(std::move(l)) {}
  OperationGrantCleanup(const OperationGrantCleanup&) = delete;
  OperationGrantCleanup& operator=(const OperationGrantCleanup&) = delete;
  ~OperationGrantCleanup() { lifecycle.clear_grants(); }
};

// Runs `work` (built with a context holding `lifecycle`) and clears the operation's grants when it
// has finished or is dropped.
template <class T>
boost::asio::awaitable<T> with_operation_approval_lifecycle(OperationApprovalLifecycle lifecycle,
                                                            boost::asio::awaitable<T> work) {
  OperationGrantCleanup cleanup(std::move(lifecycle));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    co_return co_await std::move(work);
  }
}

}  // namespace permissions
