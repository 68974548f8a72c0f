// Capabilities read their names, labels and default policies from the action table.
#include "permissions/capabilities.hpp"

namespace permissions {
namespace {

// Casts each index to the enum at compile time, which gives valid capabilities only while the
// actions are numbered from 0 to kCapabilityCount - 1 without gaps.
constexpr std::array<Capability, kCapabilityCount> make_all() {
  std::array<Capability, kCapabilityCount> all{};
  for (std::size_t i = 0; i < kCapabilityCount; ++i) all[i] = static_cast<Capability>(i);
  return all;
}

constexpr std::array<Capability, kCapabilityCount> kAll = make_all();

}  // namespace

const std::array<Capability, kCapabilityCount>& all_capabilities() { return kAll; }

std::string_view snake_name(Capability capability) { return actions::descriptor(capability).name; }
std::string_view display_label(Capability capability) { return actions::descriptor(capability).label; }
PolicySetting default_policy(Capability capability) {
  // A default is ask or allow; deny can come only from a configured policy.
  return actions::descriptor(capability).asks_first ? PolicySetting::ask : PolicySetting::allow;
}
// Judged by the default policy, not the configured one, so a capability the user has set to allow
// keeps its answer here.
bool is_mutation(Capability capability) { return default_policy(capability) == PolicySetting::ask; }

std::optional<Capability> from_action(std::string_view name) {
  if (const auto* d = actions::find(name)) return d->action;
  return std::nullopt;
}

std::string_view policy_word(PolicySetting policy) {
  switch (policy) {
    case PolicySetting::allow: return "allow";
    case PolicySetting::ask: return "ask";
    case PolicySetting::deny: return "deny";
  }
  // Reached only by a value outside the three enumerators, which then reads as the strictest word.
  return "deny";
}

std::optional<PolicySetting> parse_policy(std::string_view word) {
  if (word == "allow") return PolicySetting::allow;
  if (word == "ask") return PolicySetting::ask;
  if (word == "deny") return PolicySetting::deny;
  // An unknown word gives no policy at all, unlike the deny fallback of policy_word, so the caller
  // has to choose what it means.
  return std::nullopt;
}

}  // namespace permissions
