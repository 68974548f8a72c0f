// The workspace trust policies in harness.db, on the harness store's own connection and mutex.
#pragma once

#include <string>

#include "harness/store.hpp"
#include "permissions/trust/policy.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace trust {

struct WorkspaceTrustStore {
  harness::SharedConnection connection;
  util::Clock clock = util::default_clock();

  static WorkspaceTrustStore from_harness(const harness::HarnessStore& store,
                                          util::Clock clock = util::default_clock()) {
    return {store.connection, std::move(clock)};
  }

  // The stored policy, or the default one (guarded, workspace, local broker) without a row. The
  // caller names a registered workspace; the registry is not read here.
  Result<EffectiveTrustPolicy> get(const std::string& workspace_id, const std::string& canonical_root) const;
  // Checks that the workspace is registered, then writes the policy (now as updated_at).
  Result<PersistedTrustPolicy> set(const std::string& workspace_id, TrustMode mode, SandboxScope scope) const;
  Result<WorkspaceTrustView> get_view(const std::string& workspace_id, const std::string& workspace_name,
                                      const std::string& canonical_root) const;
};

}  // namespace trust
