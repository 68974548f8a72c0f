// The composite decisions as tables: constituents, refusal texts, scope, trust mode, the composite
// grant rule and the approval they fall back to.
#include <gtest/gtest.h>

#include <filesystem>

#include "permissions/composite.hpp"
#include "support/temp_dir.hpp"

namespace permissions {
namespace {

namespace fs = std::filesystem;
using C = Capability;
using K = ContextSectionKind;
using trust::TrustMode;

// No section list and an empty one are different requests: nullopt yields all seven constituents,
// while an empty vector leaves the two that are needed regardless, inspect_workspace and
// build_context.
TEST(CompositeConstituents, Lists) {
  EXPECT_EQ(get_constituent_capabilities(std::nullopt),
            (std::vector<Capability>{C::read_file, C::inspect_workspace, C::get_task_state, C::get_task_history,
                                     C::get_checkpoint, C::list_memories, C::build_context}));
  EXPECT_EQ(get_constituent_capabilities(std::vector<K>{}), (std::vector<Capability>{C::inspect_workspace, C::build_context}));
  // These two sections add nothing to that minimum.
  EXPECT_EQ(get_constituent_capabilities(std::vector<K>{K::workspace_header, K::dev_state_summary}),
            (std::vector<Capability>{C::inspect_workspace, C::build_context}));
  // The result keeps the relative order of the full list above. That order matters, because a
  // refusal names the first denied constituent.
  EXPECT_EQ(get_constituent_capabilities(std::vector<K>{K::git_drift, K::instruction_docs}),
            (std::vector<Capability>{C::read_file, C::inspect_workspace, C::get_task_state, C::get_checkpoint,
                                     C::build_context}));
  // Archival adds forget_memory at the end, so stage B checks it only when archives is true.
  EXPECT_EQ(get_execute_retention_stage_b_capabilities(false).size(), 5u);
  EXPECT_EQ(get_execute_retention_stage_b_capabilities(true).back(), C::forget_memory);
}

struct Case {
  const char* name;
  // A common signature lets the plain composite functions stand in the table beside lambdas that
  // bind an extra argument, such as the sections or the archival flag.
  std::function<PermissionDecision(const OperationContext&, const PermissionConfig&, const std::vector<SessionGrant>&,
                                   const ApprovalManager&, CompositeRequest)>
      decide;
  // Overrides on top of the defaults. Capabilities not listed keep theirs, so the stage A rows ask
  // without any entry here, as execute_retention asks by default.
  std::vector<std::pair<Capability, PolicySetting>> policies;
  // Without a mode the context carries no trust at all, so neither the scope check nor automatic
  // approval plays a part in that row.
  std::optional<TrustMode> mode;
  // For plan retention, a grant with a constituent list must name every constituent that asks:
  // with plan_retention and list_tasks asking, a list of only list_memories does not cover them,
  // while an empty list does. Resume goes by directory and ignores the list.
  std::vector<SessionGrant> grants;
  std::optional<std::string> target;  // "IN", "OUT" or a literal
  // An approval without a target shows the composite's label instead, for example "approval:Plan
  // Retention".
  std::string expected;               // "allowed:<source>", "denied:<text>", "approval:<target>"
};

// Flattens a decision into one string so that a row can state its outcome, with its source or
// text, as a literal. The last line takes NeedsApproval as the remaining alternative; std::get
// would throw if the decision held anything else.
std::string describe(const PermissionDecision& d) {
  if (auto* a = std::get_if<Allowed>(&d)) return "allowed:" + a->source;
  if (auto* n = std::get_if<Denied>(&d)) return "denied:" + n->message;
  return "approval:" + std::get<NeedsApproval>(d).approval.target;
}

TEST(CompositeDecision, Table) {
  test_support::TempDir tmp;
  // Resolved first, so that a symbolic link in the temporary path cannot make the paths differ
  // from the ones written into the expected texts.
  const std::string base = fs::canonical(tmp.path()).string();
  const std::string root = base + "/ws";
  fs::create_directories(root);
  // The sibling's name starts with the root's, so comparing paths as plain string prefixes would
  // wrongly put /wsx/y inside /ws. The scope row and the resume row for a sibling both rely on
  // this.
  fs::create_directories(base + "/wsx");
  const std::string in = root + "/sub", out = base + "/wsx/y";

  auto build_all = [](const OperationContext& x, const PermissionConfig& p, const std::vector<SessionGrant>& g,
                      const ApprovalManager& a, CompositeRequest r) {
    // nullopt asks for every section, so all seven constituents count, list_memories among them.
    return evaluate_composite_build_context_permission(x, p, g, a, std::move(r), std::nullopt);
  };
  auto build_docs = [](const OperationContext& x, const PermissionConfig& p, const std::vector<SessionGrant>& g,
                       const ApprovalManager& a, CompositeRequest r) {
    // With instruction_docs alone list_memories is not a constituent, so denying it must not
    // refuse the request.
    return evaluate_composite_build_context_permission(x, p, g, a, std::move(r), std::vector<K>{K::instruction_docs});
  };
  auto stage_b = [](bool archives) {
    // The flag is captured by value because the inner lambda outlives the call that made it.
    return [archives](const OperationContext& x, const PermissionConfig& p, const std::vector<SessionGrant>& g,
                      const ApprovalManager& a, CompositeRequest r) {
      return evaluate_composite_execute_retention_stage_b(x, p, g, a, std::move(r), archives);
    };
  };
  const auto ask = PolicySetting::ask;
  const auto deny = PolicySetting::deny;
  const auto allow = PolicySetting::allow;
  // Builds the full refusal sentence, so a row pins both the composite's wording and the
  // constituent it blames.
  auto denied_by = [](const char* composite, const char* sub) {
    return std::string("denied:") + composite + " is denied because sub-capability '" + sub +
           "' is denied by your local desktop policy.";
  };
  const std::string scope_refusal =
      "denied:SCOPE_BOUNDARY: Path '" + out + "' is outside the selected Workspace authority scope";

  // The rows fix an order of precedence. A denied constituent refuses even under full_access. A
  // target outside the scope is refused even when every constituent is allowed. If all are allowed
  // the source is base_policy, even under guarded. Only when something asks do trust mode and
  // session grants count, and if neither covers the request an approval is created. approve_for_me
  // lets plan retention through but not execute retention, which takes full_access or a grant.
  const Case cases[] = {
      {"a denied constituent refuses", build_all, {{C::list_memories, deny}}, TrustMode::full_access, {}, "IN",
       denied_by("Build context", "list_memories")},
      {"a section that does not need it is not refused", build_docs, {{C::list_memories, deny}}, std::nullopt, {},
       std::nullopt, "allowed:base_policy"},
      {"the first denied in constituent order is named", build_all,
       {{C::list_memories, deny}, {C::read_file, deny}, {C::get_task_history, deny}}, std::nullopt, {}, std::nullopt,
       denied_by("Build context", "read_file")},
      {"resume names its refusal", evaluate_composite_resume_permission, {{C::list_tasks, deny}}, std::nullopt, {},
       std::nullopt, denied_by("Resume workspace", "list_tasks")},
      {"all allowed: base policy, no trust or grant looked at", evaluate_composite_plan_retention_permission, {},
       TrustMode::guarded, {}, "IN", "allowed:base_policy"},
      {"all allowed but outside the scope", evaluate_composite_plan_retention_permission, {}, TrustMode::full_access,
       {}, "OUT", scope_refusal},
      {"approve_for_me approves plan retention", evaluate_composite_plan_retention_permission,
       {{C::plan_retention, ask}}, TrustMode::approve_for_me, {}, "IN", "allowed:auto_safe"},
      {"approve_for_me never approves execute retention", evaluate_composite_execute_retention_stage_a, {},
       TrustMode::approve_for_me, {}, "IN", "approval:IN"},
      {"full access approves execute retention", evaluate_composite_execute_retention_stage_a, {},
       TrustMode::full_access, {}, "IN", "allowed:full_access"},
      {"no trust context: asks", evaluate_composite_plan_retention_permission, {{C::plan_retention, ask}},
       std::nullopt, {}, std::nullopt, "approval:Plan Retention"},
      {"grant listing some ask constituents only", evaluate_composite_plan_retention_permission,
       {{C::plan_retention, ask}, {C::list_tasks, ask}}, std::nullopt,
       {SessionGrant::with_constituents(C::plan_retention, GrantScope::device(), {C::list_memories})}, std::nullopt,
       "approval:Plan Retention"},
      {"grant listing nothing covers", evaluate_composite_plan_retention_permission,
       {{C::plan_retention, ask}, {C::list_tasks, ask}}, std::nullopt,
       {SessionGrant::make(C::plan_retention, GrantScope::device())}, std::nullopt, "allowed:session_grant"},
      {"grant listing every ask constituent covers", evaluate_composite_plan_retention_permission,
       {{C::plan_retention, ask}, {C::list_tasks, ask}}, std::nullopt,
       {SessionGrant::with_constituents(C::plan_retention, GrantScope::device(), {C::list_tasks, C::plan_retention})},
       std::nullopt, "allowed:session_grant"},
      {"resume grant by directory, constituents not looked at", evaluate_composite_resume_permission,
       {{C::resume_workspace, ask}}, std::nullopt,
       {SessionGrant::with_constituents(C::resume_workspace, GrantScope::directory(root), {})}, "IN",
       "allowed:session_grant"},
      {"resume grant by directory does not cover a sibling", evaluate_composite_resume_permission,
       {{C::resume_workspace, ask}}, std::nullopt, {SessionGrant::make(C::resume_workspace, GrantScope::directory(root))},
       base + "/wsx", "approval:" + base + "/wsx"},
      {"directory grant needs a target", evaluate_composite_resume_permission, {{C::resume_workspace, ask}},
       std::nullopt, {SessionGrant::make(C::resume_workspace, GrantScope::directory(root))}, std::nullopt,
       "approval:Resume Workspace"},
      {"device grant covers stage A without a target", evaluate_composite_execute_retention_stage_a, {}, std::nullopt,
       {SessionGrant::make(C::execute_retention, GrantScope::device())}, std::nullopt, "allowed:session_grant"},
      {"device grant covers stage B with archival", stage_b(true), {{C::forget_memory, ask}}, std::nullopt,
       {SessionGrant::make(C::execute_retention, GrantScope::device())}, "IN", "allowed:session_grant"},
      {"exact-path grant covers no composite", evaluate_composite_execute_retention_stage_a, {}, std::nullopt,
       {SessionGrant::make(C::execute_retention, GrantScope::exact_path(in))}, "IN", "approval:IN"},
      {"grant of another capability", evaluate_composite_execute_retention_stage_a, {}, std::nullopt,
       {SessionGrant::make(C::plan_retention, GrantScope::device())}, std::nullopt, "approval:Execute Retention"},
      {"stage B without archival never looks at forget_memory", stage_b(false), {{C::forget_memory, deny}},
       std::nullopt, {}, std::nullopt, "allowed:base_policy"},
      {"stage B with archival refuses a denied forget_memory", stage_b(true), {{C::forget_memory, deny}},
       std::nullopt, {}, std::nullopt, denied_by("Execute retention (Stage B)", "forget_memory")},
      {"stage B with archival asks", stage_b(true), {}, std::nullopt, {}, std::nullopt, "approval:Execute Retention"},
      {"stage A names its refusal", evaluate_composite_execute_retention_stage_a, {{C::get_retention_run, deny}},
       std::nullopt, {}, std::nullopt, denied_by("Execute retention (Stage A)", "get_retention_run")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionConfig policies;
    for (auto [cap, policy] : c.policies) policies.set_policy(cap, policy);
    OperationContext context;
    // A fresh slot for each row, so that the check further down would see anything the composite
    // wrote to it.
    context.evidence = EvidenceSlot::make();
    if (c.mode) {
      // The trust policy is rooted at the ws directory, which makes IN inside the scope and OUT
      // outside it; only the mode varies between rows.
      auto policy = trust::EffectiveTrustPolicy::default_for("ws_1", root);
      policy.mode = *c.mode;
      context.trust = *trust::OperationTrustContext::make(policy, {});
    }
    std::optional<std::string> target = c.target;
    // An absent target equals neither placeholder and passes through unchanged, as does a literal
    // path such as the sibling directory.
    if (target == "IN") target = in;
    if (target == "OUT") target = out;
    // A new manager for each row, so no approval or grant carries over from the one before.
    auto approvals = ApprovalManager::make();
    auto decision = c.decide(context, policies, c.grants, approvals, {target, GrantScope::device(), "req-1", "octocat"});
    std::string expected = c.expected;
    // Only this placeholder needs expanding here; the scope refusal was already built with the
    // real path.
    if (expected == "approval:IN") expected = "approval:" + in;
    EXPECT_EQ(describe(decision), expected);
    EXPECT_EQ(context.evidence->read(), std::nullopt);  // composites record no evidence
    // A composite approval says who asked but carries no command line, diff or risk level, so code
    // that shows it must cope with those being absent.
    if (auto* needs = std::get_if<NeedsApproval>(&decision)) {
      EXPECT_EQ(needs->approval.details.requester_login, "octocat");
      EXPECT_EQ(needs->approval.details.command_line, std::nullopt);
      EXPECT_EQ(needs->approval.details.diff_preview, std::nullopt);
      EXPECT_EQ(needs->approval.details.risk_level, std::nullopt);
    }
  }
  (void)allow;
}

}  // namespace
}  // namespace permissions
