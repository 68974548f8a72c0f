// The trust context of an admitted operation: its workspace's policy and scope authority.
#pragma once

#include <optional>

#include "bridge/admission.hpp"
#include "operations/executor/host.hpp"
#include "permissions/trust/scope.hpp"
#include "util/result.hpp"

namespace bridge {

inline constexpr const char* kTrustStorageUnavailable =
    "TRUST_POLICY_STORAGE_UNAVAILABLE: Harness storage is unavailable";

// None for an admission without workspace; an error text when the policy cannot be read or the
// context cannot be built (the caller then runs the operation without one: Guarded behaviour).
Result<std::optional<trust::OperationTrustContext>> resolve_operation_trust_context(
    const operations::executor::Host& host, const OperationAdmission& admission);

// The activity text that tells the user an operation runs without its workspace's trust.
std::string trust_fail_closed_activity(const std::string& error);

}  // namespace bridge
