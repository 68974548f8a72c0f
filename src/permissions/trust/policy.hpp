// A workspace's trust policy: trust mode, sandbox scope and credential policy, their words, the
// effective policy the permission layer works with, and the views shown to the UI and the Worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "permissions/policies.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace trust {

enum class TrustMode : std::uint8_t { guarded, approve_for_me, full_access };
enum class SandboxScope : std::uint8_t { workspace, allowed_roots, device };
enum class CredentialPolicy : std::uint8_t { local_broker };

std::string_view mode_word(TrustMode mode);
std::string_view scope_word(SandboxScope scope);
std::string_view credential_word(CredentialPolicy policy);
// "Workspace", "AllowedRoots", "Device": part of the scope authority's refusal texts.
std::string_view scope_debug_name(SandboxScope scope);

// Exact words (case-sensitive, no trimming), else "TRUST_POLICY_INVALID: Unknown ... '{}'".
Result<TrustMode> mode_from_db_str(std::string_view text);
Result<SandboxScope> scope_from_db_str(std::string_view text);
Result<CredentialPolicy> credential_from_db_str(std::string_view text);

// One stored row.
struct PersistedTrustPolicy {
  std::string workspace_id;
  std::int64_t updated_at = 0;
  TrustMode mode = TrustMode::guarded;
  SandboxScope sandbox_scope = SandboxScope::workspace;
  CredentialPolicy credential_policy = CredentialPolicy::local_broker;

  bool operator==(const PersistedTrustPolicy&) const = default;
};

struct EffectiveTrustPolicy {
  std::optional<std::string> workspace_id;
  std::optional<std::string> canonical_root;
  TrustMode mode = TrustMode::guarded;
  SandboxScope sandbox_scope = SandboxScope::workspace;
  CredentialPolicy credential_policy = CredentialPolicy::local_broker;

  bool operator==(const EffectiveTrustPolicy&) const = default;

  // Guarded, workspace scope, local broker: the policy of a workspace without a row.
  static EffectiveTrustPolicy default_for(std::string workspace_id, std::string canonical_root);
  static EffectiveTrustPolicy from_persisted(const PersistedTrustPolicy& row, std::string canonical_root);
};

struct WorkspaceTrustView {
  std::string workspace_id;
  std::string workspace_name;
  std::string canonical_root;  // lossy UTF-8
  TrustMode mode = TrustMode::guarded;
  SandboxScope sandbox_scope = SandboxScope::workspace;
  CredentialPolicy credential_policy = CredentialPolicy::local_broker;

  static WorkspaceTrustView from_effective(std::string workspace_id, std::string workspace_name,
                                           std::string_view canonical_root, const EffectiveTrustPolicy& policy);
};

// workspace_id, workspace_name, canonical_root, mode, sandbox_scope, credential_policy.
util::OrderedJson to_json(const WorkspaceTrustView& view);

struct WorkspaceAuthorityView {
  std::string workspace_id;
  std::string workspace_name;
  TrustMode trust_mode = TrustMode::guarded;
  SandboxScope sandbox_scope = SandboxScope::workspace;
  permissions::PolicySetting create_file = permissions::PolicySetting::ask;
  permissions::PolicySetting create_directory = permissions::PolicySetting::ask;
  permissions::PolicySetting run_command = permissions::PolicySetting::ask;

  // The user's policies, not an effect of the trust mode; remote mutation is never allowed.
  static WorkspaceAuthorityView from_effective(std::string workspace_id, std::string workspace_name,
                                               const EffectiveTrustPolicy& policy,
                                               const permissions::PermissionConfig& permissions);
};

// A sorted-key value inside an action's result; remote_mutation_allowed is always false.
util::Json to_json(const WorkspaceAuthorityView& view);

}  // namespace trust
