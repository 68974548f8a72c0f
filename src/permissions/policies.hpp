// Per-capability policies (the `permissions` member of the settings) and their JSON forms.
#pragma once

#include <array>

#include "permissions/capabilities.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace permissions {

struct PermissionConfig {
  std::array<PolicySetting, kCapabilityCount> policies = defaults();

  PolicySetting policy(Capability capability) const { return policies[index_of(capability)]; }
  void set_policy(Capability capability, PolicySetting policy) { policies[index_of(capability)] = policy; }
  bool operator==(const PermissionConfig&) const = default;

  static std::array<PolicySetting, kCapabilityCount> defaults();
};

// All 41 keys in capability order, each with its policy word.
util::OrderedJson to_json(const PermissionConfig& config);

// An object keyed by snake name (missing keys default, unknown keys skipped, words exact) or an
// array of at most 41 policy words in capability order; anything else fails.
Result<PermissionConfig> permission_config_from_json(const util::OrderedJson& value);

// One policy value: exactly the string "allow", "ask" or "deny".
Result<PolicySetting> policy_from_json(const util::OrderedJson& value);

}  // namespace permissions
