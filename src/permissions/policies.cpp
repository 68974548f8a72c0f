// Reading and writing the per-capability policy record.
#include "permissions/policies.hpp"

#include <string>

namespace permissions {
namespace {

// The reader's description of an unexpected JSON value, in the wording the settings reader uses.
std::string describe(const util::OrderedJson& value) {
  // The value's stored type picks the wording. Signed and unsigned integers are separate types in
  // the JSON library, and each is read at its own type so that values above the signed 64-bit
  // range print correctly.
  switch (value.type()) {
    case util::OrderedJson::value_t::null: return "null";
    case util::OrderedJson::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case util::OrderedJson::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case util::OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    // Goes through the JSON writer because std::to_string would print six fixed decimals, turning
    // 1.5 into 1.500000.
    case util::OrderedJson::value_t::number_float: return "floating point `" + util::compact(util::OrderedJson(value)) + "`";
    case util::OrderedJson::value_t::string: return "string " + util::compact(util::OrderedJson(value));
    case util::OrderedJson::value_t::array: return "sequence";
    case util::OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::array<PolicySetting, kCapabilityCount> PermissionConfig::defaults() {
  std::array<PolicySetting, kCapabilityCount> out{};
  // Each default is placed by index_of, the same index that policy and set_policy use, so the
  // result does not depend on the order in which all_capabilities lists them.
  for (Capability c : all_capabilities()) out[index_of(c)] = default_policy(c);
  return out;
}

util::OrderedJson to_json(const PermissionConfig& config) {
  util::OrderedJson out = util::OrderedJson::object();
  for (Capability c : all_capabilities()) out[std::string(snake_name(c))] = std::string(policy_word(config.policy(c)));
  return out;
}

Result<PolicySetting> policy_from_json(const util::OrderedJson& value) {
  if (!value.is_string()) return fail("invalid type: " + describe(value) + ", expected a policy word");
  // get_ref throws when the value is not a string, so the type check above has to come first.
  const auto& word = value.get_ref<const std::string&>();
  if (auto policy = parse_policy(word)) return *policy;
  return fail("unknown variant `" + word + "`, expected one of `allow`, `ask`, `deny`");
}

Result<PermissionConfig> permission_config_from_json(const util::OrderedJson& value) {
  // Starts from the defaults, and input only overwrites them: {"run_command": "deny"} changes one
  // policy and leaves the others at their default.
  PermissionConfig config;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto capability = from_action(it.key());
      // The value under an unknown key is not examined either, so even a number there does not
      // fail the read.
      if (!capability) continue;  // unknown keys are dropped, not kept
      // One bad value fails the whole read; the entries already set are discarded with the local
      // config.
      auto policy = TRY(policy_from_json(it.value()));
      config.set_policy(*capability, policy);
    }
    return config;
  }
  if (value.is_array()) {
    // Keeps policies[i] below within the array. The 41 in the message is plain text and must be
    // changed by hand together with kCapabilityCount.
    if (value.size() > kCapabilityCount) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected at most 41 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto policy = TRY(policy_from_json(value[i]));
      // The position in the input is the capability's index: ["deny"] sets index 0 only, and the
      // remaining ones keep their defaults.
      config.policies[i] = policy;
    }
    return config;
  }
  return fail("invalid type: " + describe(value) + ", expected struct PermissionConfig");
}

}  // namespace permissions
