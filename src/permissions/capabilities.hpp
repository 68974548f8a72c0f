// The capability of every control-plane action: its name, display label and default policy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "actions/descriptors.hpp"

namespace permissions {

// One capability per action, numbered as the actions; the number is the identity and the sort
// order of a capability.
using Capability = actions::Action;

inline constexpr std::size_t kCapabilityCount = actions::kActionCount;

enum class PolicySetting : std::uint8_t { allow, ask, deny };

// Every capability in order.
const std::array<Capability, kCapabilityCount>& all_capabilities();

using actions::index_of;

// The snake name, which is also the action's name.
std::string_view snake_name(Capability capability);
std::string_view display_label(Capability capability);
PolicySetting default_policy(Capability capability);
// The eleven mutating capabilities are exactly those that default to ask.
bool is_mutation(Capability capability);

// Exact, case-sensitive lookup by snake name; no trimming, no aliases.
std::optional<Capability> from_action(std::string_view name);

std::string_view policy_word(PolicySetting policy);
// Exactly "allow", "ask" or "deny".
std::optional<PolicySetting> parse_policy(std::string_view word);

}  // namespace permissions
