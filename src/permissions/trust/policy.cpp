// Trust policy words, the effective policy and the two views.
#include "permissions/trust/policy.hpp"

#include "util/enum_words.hpp"
#include "util/text.hpp"

namespace trust {
namespace {

// Indexed by the enumerator's number, so the order must follow TrustMode. mode_word and
// mode_from_db_str share this array, which keeps writing and reading in step; after a word is
// renamed, text stored with the old one no longer parses.
constexpr std::string_view kModeWords[] = {"guarded", "approve_for_me", "full_access"};
constexpr std::string_view kScopeWords[] = {"workspace", "allowed_roots", "device"};
// Must keep the same order as kScopeWords, since both are indexed by the same SandboxScope number.
// These names are only written out here, and scope_from_db_str does not accept them as a separate
// set.
constexpr std::string_view kScopeDebugNames[] = {"Workspace", "AllowedRoots", "Device"};

}  // namespace

// The number is used as an index without a range check, so a new enumerator needs its word in the
// array before it can be passed here. scope_word and scope_debug_name work the same way.
std::string_view mode_word(TrustMode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }
std::string_view scope_word(SandboxScope scope) { return kScopeWords[static_cast<std::size_t>(scope)]; }
// The argument is ignored because one word stands for every value. A second credential policy
// would need a change here and in credential_from_db_str.
std::string_view credential_word(CredentialPolicy) { return "local_broker"; }
std::string_view scope_debug_name(SandboxScope scope) { return kScopeDebugNames[static_cast<std::size_t>(scope)]; }

// An unknown word is an error and does not fall back to some default mode, so the caller has to
// deal with text it cannot read.
Result<TrustMode> mode_from_db_str(std::string_view text) {
  if (auto mode = util::enum_from_word<TrustMode>(kModeWords, text)) return *mode;
  return fail("TRUST_POLICY_INVALID: Unknown trust mode '" + std::string(text) + "'");
}

Result<SandboxScope> scope_from_db_str(std::string_view text) {
  if (auto scope = util::enum_from_word<SandboxScope>(kScopeWords, text)) return *scope;
  return fail("TRUST_POLICY_INVALID: Unknown sandbox scope '" + std::string(text) + "'");
}

Result<CredentialPolicy> credential_from_db_str(std::string_view text) {
  // An exact comparison: a different letter case or a surrounding space is refused.
  if (text == "local_broker") return CredentialPolicy::local_broker;
  return fail("TRUST_POLICY_INVALID: Unknown credential policy '" + std::string(text) + "'");
}

// Sets only the id and the root; mode, scope and credential policy keep the initial values that
// EffectiveTrustPolicy gives them.
EffectiveTrustPolicy EffectiveTrustPolicy::default_for(std::string workspace_id, std::string canonical_root) {
  EffectiveTrustPolicy policy;
  policy.workspace_id = std::move(workspace_id);
  policy.canonical_root = std::move(canonical_root);
  return policy;
}

// The root comes from the caller and not from the row, while the id and the three policy values
// are copied from the row. A new policy field must be copied here too, or it stays at its initial
// value.
EffectiveTrustPolicy EffectiveTrustPolicy::from_persisted(const PersistedTrustPolicy& row, std::string canonical_root) {
  EffectiveTrustPolicy policy;
  policy.workspace_id = row.workspace_id;
  policy.canonical_root = std::move(canonical_root);
  policy.mode = row.mode;
  policy.sandbox_scope = row.sandbox_scope;
  policy.credential_policy = row.credential_policy;
  return policy;
}

WorkspaceTrustView WorkspaceTrustView::from_effective(std::string workspace_id, std::string workspace_name,
                                                      std::string_view canonical_root,
                                                      const EffectiveTrustPolicy& policy) {
  // The values are matched to the view's members by position. Id and name are both strings, so
  // swapping them would still compile. The root goes through lossy_utf8 because JSON text must be
  // valid UTF-8; for a path with other bytes the view is for display and may differ from the real
  // path.
  return {std::move(workspace_id), std::move(workspace_name), util::lossy_utf8(canonical_root), policy.mode,
          policy.sandbox_scope, policy.credential_policy};
}

util::OrderedJson to_json(const WorkspaceTrustView& view) {
  util::OrderedJson out = util::OrderedJson::object();
  out["workspace_id"] = view.workspace_id;
  out["workspace_name"] = view.workspace_name;
  out["canonical_root"] = view.canonical_root;
  out["mode"] = std::string(mode_word(view.mode));
  out["sandbox_scope"] = std::string(scope_word(view.sandbox_scope));
  out["credential_policy"] = std::string(credential_word(view.credential_policy));
  return out;
}

WorkspaceAuthorityView WorkspaceAuthorityView::from_effective(std::string workspace_id, std::string workspace_name,
                                                              const EffectiveTrustPolicy& policy,
                                                              const permissions::PermissionConfig& permissions) {
  using permissions::Capability;
  // Filled by position as well, and the last three values share one type: their order must stay
  // create_file, create_directory, run_command, since the compiler would accept any other.
  return {std::move(workspace_id),
          std::move(workspace_name),
          policy.mode,
          policy.sandbox_scope,
          permissions.policy(Capability::create_file),
          permissions.policy(Capability::create_directory),
          permissions.policy(Capability::run_command)};
}

util::Json to_json(const WorkspaceAuthorityView& view) {
  util::Json permissions = util::Json::object();
  // The local variable permissions does not hide the namespace here, because a name before :: is
  // looked up only among namespaces and types.
  permissions["create_file"] = std::string(permissions::policy_word(view.create_file));
  permissions["create_directory"] = std::string(permissions::policy_word(view.create_directory));
  permissions["run_command"] = std::string(permissions::policy_word(view.run_command));
  util::Json out = util::Json::object();
  out["workspace_id"] = view.workspace_id;
  out["workspace_name"] = view.workspace_name;
  out["trust_mode"] = std::string(mode_word(view.trust_mode));
  out["sandbox_scope"] = std::string(scope_word(view.sandbox_scope));
  // Moved in only after its three members are set; the local object is not used again.
  out["permissions"] = std::move(permissions);
  // A constant, not taken from the view: it is false in every trust mode, full_access included.
  out["remote_mutation_allowed"] = false;
  return out;
}

}  // namespace trust
