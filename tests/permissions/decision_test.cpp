// evaluate_permission as a decision table: each step in order, the answer, and the evidence the
// operation's slot holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "permissions/decision.hpp"
#include "support/temp_dir.hpp"

namespace permissions {
namespace {

namespace fs = std::filesystem;
using trust::TrustMode;
using C = Capability;

// An outcome is written in the form describe() produces, and may end in the mark IN or OUT, which
// the loop swaps for a real path before comparing.
struct Expect {
  std::string outcome;  // "allowed:<source>", "denied:<text>" or "approval:<target>"
  // nullopt does more than expect nothing: the loop then makes no EvidenceSlot at all. A row
  // therefore can't use it to claim that a real slot stayed empty.
  std::optional<AuthorizationEvidence> evidence;
};

// The rows are positional aggregates, so the field order is part of every row. A field added
// before expect shifts what follows it, and each row has to be adjusted with it.
struct Case {
  const char* name;
  Capability capability;
  PolicySetting policy;
  std::optional<TrustMode> mode;  // none: no trust context
  // When false, context_for leaves approval_lifecycle unset, and admission_refuses then has no
  // effect because the hook that reads it is never built.
  bool lifecycle = true;
  bool admission_refuses = false;
  std::vector<SessionGrant> grants = {};
  // Issues a grant for the row's own capability over the directory root before evaluation, so such
  // a row tests when the grant is consulted, not whether its scope fits.
  bool operation_grant = false;
  // "IN" and "OUT" stand for the fixture's two paths, which aren't known until run time. Other
  // text, such as "/ws/a.txt", is passed on as written.
  std::optional<std::string> target = std::nullopt;
  std::optional<std::string> command_line = std::nullopt;
  // The level the request claims. The rows show that it isn't simply copied into the evidence:
  // with "low" claimed, "git status" is recorded as routine, "git push" as high_risk and "make
  // deploy" as unknown.
  std::optional<std::string> risk = std::nullopt;
  Expect expect = {};
};

// Flattens the variant into one string so that a row can hold its answer as text and a mismatch
// prints readably. The last line assumes that only NeedsApproval is left; std::get would throw for
// a further alternative, which needs its own branch here.
std::string describe(const PermissionDecision& d) {
  if (auto* a = std::get_if<Allowed>(&d)) return "allowed:" + a->source;
  if (auto* n = std::get_if<Denied>(&d)) return "denied:" + n->message;
  return "approval:" + std::get<NeedsApproval>(d).approval.target;
}

// The order is base policy, trust mode, risk, decision, source. All five have the same type, so
// two swapped arguments still compile and only show up as a failed row.
AuthorizationEvidence ev(const char* base, const char* mode, const char* risk, const char* decision, const char* source) {
  return {base, mode, risk, decision, source};
}

// Gives each test a fresh directory tree and turns a table row into an OperationContext. The paths
// are built from the canonical temp directory because refusals quote the resolved path; a temp
// directory reached through a symlink would otherwise make the expected texts differ.
class DecisionTable : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  // Members are initialised in declaration order, so tmp has to stay above root, and root above
  // inside.
  std::string root = fs::canonical(tmp.path()).string() + "/ws";
  std::string inside = root + "/a.txt";
  // The sibling "wsx" begins with the same letters as "ws". A check by plain string prefix would
  // take it for the workspace; a check by path component doesn't.
  std::string outside = fs::canonical(tmp.path()).string() + "/wsx/a.txt";
  // Creates the two directories but neither a.txt, so the IN and OUT targets are files that don't
  // exist yet in a parent that does.
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(fs::canonical(tmp.path()) / "wsx");
  }

  OperationContext context_for(const Case& c, std::shared_ptr<EvidenceSlot> slot) const {
    OperationContext ctx;
    ctx.evidence = std::move(slot);
    // Without a mode ctx.trust stays unset. The rows for that state expect "guarded" as the
    // recorded mode and no scope check: an allowed read of OUT still gets "allowed:base_policy".
    if (c.mode) {
      // The default policy brings the workspace sandbox scope with root as its only root; just the
      // mode varies between rows.
      auto policy = trust::EffectiveTrustPolicy::default_for("ws_1", root);
      policy.mode = *c.mode;
      ctx.trust = *trust::OperationTrustContext::make(policy, {});
    }
    if (c.lifecycle) {
      // Copied into a local so that the hook captures a bool by value and holds no reference to
      // the row.
      bool refuse = c.admission_refuses;
      // The id "op-1" is also the one the loop issues the operation grant under, and it appears in
      // the hook's refusal text. Change all of them together.
      ctx.approval_lifecycle = OperationApprovalLifecycle::make(
          "op-1",
          [refuse]() -> Result<void> {
            if (refuse) return fail("OPERATION_TERMINAL: Operation 'op-1' is already cancelled");
            return ok();
          },
          nullptr, nullptr);
    }
    return ctx;
  }
};

// Read together, the rows pin the precedence. A deny policy beats a grant and full access; the
// scope check beats an operation grant, as "ask outside the scope" has one and is still denied.
// The admission hook can turn an answer that would have been allowed into a denial, whether it
// came from an allow policy or from full access.
TEST_F(DecisionTable, EveryStepWithItsEvidence) {
  // Covers the IN target for create_file, since a.txt lies directly in root. The "session grant"
  // row puts a read_file grant in front of the matching one, so the search has to go past the
  // first entry.
  const auto dir_grant = [&](Capability c) { return SessionGrant::make(c, GrantScope::directory(root)); };
  // The capability's name is spelled out in the text, so it fits only rows that use write_file.
  const std::string deny_text = "Action 'write_file' is denied by your local desktop policy.";
  const std::string scope_text =
      "SCOPE_BOUNDARY: Path '" + outside + "' is outside the selected Workspace authority scope";
  // Some rows differ in one detail that matters. An OUT target is recorded as high_risk under a
  // trust context but as routine without one. The approval's label is the target if there is one,
  // even beside a command line ("git push" shows IN), then the command line ("git status"), then a
  // display name such as "Forget Memory".
  const Case cases[] = {
      {"deny wins over grants and full access", C::write_file, PolicySetting::deny, TrustMode::full_access, true, false,
       {SessionGrant::make(C::write_file, GrantScope::exact_path("/ws/a.txt"))}, true, "/ws/a.txt", {}, {},
       {"denied:" + deny_text, ev("deny", "full_access", "routine", "denied", "base_policy")}},
      {"deny without any context", C::write_file, PolicySetting::deny, std::nullopt, false, false, {}, false, std::nullopt,
       {}, {}, {"denied:" + deny_text, std::nullopt}},
      {"allow outside the scope authority", C::read_file, PolicySetting::allow, TrustMode::guarded, true, false, {},
       false, "OUT", {}, {}, {"denied:" + scope_text, ev("allow", "guarded", "high_risk", "denied", "scope_boundary")}},
      {"allow without a target", C::read_file, PolicySetting::allow, TrustMode::guarded, true, false, {}, false,
       std::nullopt, {}, {}, {"allowed:base_policy", ev("allow", "guarded", "routine", "allowed", "base_policy")}},
      {"allow without a trust context", C::read_file, PolicySetting::allow, std::nullopt, true, false, {}, false, "OUT",
       {}, {}, {"allowed:base_policy", ev("allow", "guarded", "routine", "allowed", "base_policy")}},
      {"allow refused by the admission hook", C::read_file, PolicySetting::allow, TrustMode::guarded, true, true, {},
       false, "IN", {}, {},
       {"denied:OPERATION_LIFECYCLE: OPERATION_TERMINAL: Operation 'op-1' is already cancelled",
        ev("allow", "guarded", "routine", "denied", "operation_lifecycle")}},
      {"ask outside the scope", C::create_file, PolicySetting::ask, TrustMode::full_access, true, false, {}, true, "OUT",
       {}, {}, {"denied:" + scope_text, ev("ask", "full_access", "high_risk", "denied", "scope_boundary")}},
      {"operation grant", C::create_file, PolicySetting::ask, TrustMode::guarded, true, false, {}, true, "IN", {}, {},
       {"allowed:operation_grant", ev("ask", "guarded", "routine", "allowed", "operation_grant")}},
      {"operation grant ignored without a lifecycle", C::create_file, PolicySetting::ask, TrustMode::guarded, false,
       false, {}, true, "IN", {}, {},
       {"approval:IN", ev("ask", "guarded", "routine", "approval_required", "interactive_approval")}},
      {"session grant", C::create_file, PolicySetting::ask, TrustMode::guarded, true, false,
       {dir_grant(C::read_file), dir_grant(C::create_file)}, false, "IN", {}, {},
       {"allowed:session_grant", ev("ask", "guarded", "routine", "allowed", "session_grant")}},
      {"session grant without a trust context", C::create_file, PolicySetting::ask, std::nullopt, false, false,
       {dir_grant(C::create_file)}, false, "IN", {}, {}, {"allowed:session_grant", std::nullopt}},
      {"session grant never covers a command", C::run_command, PolicySetting::ask, TrustMode::guarded, true, false,
       {SessionGrant::make(C::run_command, GrantScope::directory(root))}, false, "IN", "make deploy", "low",
       {"approval:IN", ev("ask", "guarded", "unknown", "approval_required", "interactive_approval")}},
      {"full access approves a never-automatic capability", C::register_workspace, PolicySetting::ask,
       TrustMode::full_access, true, false, {}, false, "IN", {}, {},
       {"allowed:full_access", ev("ask", "full_access", "high_risk", "allowed", "full_access")}},
      {"approve_for_me asks for register_workspace", C::register_workspace, PolicySetting::ask,
       TrustMode::approve_for_me, true, false, {}, false, "IN", {}, {},
       {"approval:IN", ev("ask", "approve_for_me", "high_risk", "approval_required", "interactive_approval")}},
      {"approve_for_me asks for forget_memory", C::forget_memory, PolicySetting::ask, TrustMode::approve_for_me, true,
       false, {}, false, std::nullopt, {}, {},
       {"approval:Forget Memory", ev("ask", "approve_for_me", "high_risk", "approval_required", "interactive_approval")}},
      {"approve_for_me approves a routine capability", C::create_file, PolicySetting::ask, TrustMode::approve_for_me,
       true, false, {}, false, "IN", {}, {},
       {"allowed:auto_safe", ev("ask", "approve_for_me", "routine", "allowed", "auto_safe")}},
      {"approve_for_me approves a routine command", C::run_command, PolicySetting::ask, TrustMode::approve_for_me,
       true, false, {}, false, "IN", "git status", "low",
       {"allowed:auto_safe", ev("ask", "approve_for_me", "routine", "allowed", "auto_safe")}},
      {"approve_for_me asks for a high-risk command", C::run_command, PolicySetting::ask, TrustMode::approve_for_me,
       true, false, {}, false, "IN", "git push", "low",
       {"approval:IN", ev("ask", "approve_for_me", "high_risk", "approval_required", "interactive_approval")}},
      {"guarded asks for a routine command", C::run_command, PolicySetting::ask, TrustMode::guarded, true, false, {},
       false, std::nullopt, "git status", "low",
       {"approval:git status", ev("ask", "guarded", "routine", "approval_required", "interactive_approval")}},
      {"no trust context never approves automatically", C::create_file, PolicySetting::ask, std::nullopt, true, false,
       {}, false, "OUT", {}, {},
       {"approval:OUT", ev("ask", "guarded", "routine", "approval_required", "interactive_approval")}},
      {"full access refused by the admission hook", C::create_file, PolicySetting::ask, TrustMode::full_access, true,
       true, {}, false, "IN", {}, {},
       {"denied:OPERATION_LIFECYCLE: OPERATION_TERMINAL: Operation 'op-1' is already cancelled",
        ev("ask", "full_access", "routine", "denied", "operation_lifecycle")}},
      {"display label without target or command", C::get_device_info, PolicySetting::ask, TrustMode::guarded, true,
       false, {}, false, std::nullopt, {}, {},
       {"approval:Device Info", ev("ask", "guarded", "routine", "approval_required", "interactive_approval")}},
      {"abandon_task risk is unknown", C::abandon_task, PolicySetting::ask, TrustMode::approve_for_me, true, false, {},
       false, std::nullopt, {}, {},
       {"approval:Abandon Task", ev("ask", "approve_for_me", "unknown", "approval_required", "interactive_approval")}},
  };
  // The slot, policies, approval manager and request are built anew for each row, so no grant or
  // pending approval carries over and the rows can be reordered freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional equals neither mark and comes back unchanged, so a row without a target
    // stays without one.
    auto resolve = [&](const std::optional<std::string>& t) -> std::optional<std::string> {
      if (t == "IN") return inside;
      if (t == "OUT") return outside;
      return t;
    };
    auto approvals = ApprovalManager::make();
    // Issued under the same operation id, request id and capability as the evaluated request, and
    // stamped from the manager's own clock rather than a separate time source.
    if (c.operation_grant) {
      approvals.issue_operation_grant_at("op-1", "req-1", c.capability, GrantScope::directory(root),
                                         epoch_millis(approvals.state->clock));
    }
    // Without a slot nothing is recorded and the answer is the same.
    auto slot = c.expect.evidence ? EvidenceSlot::make() : nullptr;
    PermissionConfig policies;
    // Only the row's capability is set; the rest of the configuration keeps its defaults.
    policies.set_policy(c.capability, c.policy);
    PermissionRequest request;
    request.capability = c.capability;
    request.target_path = resolve(c.target);
    // The requested scope is root even for an OUT target, so a scope denial comes from the target
    // path and not from the scope asked for.
    request.scope = GrantScope::directory(root);
    request.request_id = "req-1";
    request.details.requester_login = "octocat";
    request.details.command_line = c.command_line;
    request.details.risk_level = c.risk;
    auto decision = evaluate_permission(context_for(c, slot), policies, c.grants, approvals, request);

    std::string expected = c.expect.outcome;
    // "approval:IN" becomes "approval:" followed by inside. The colon is part of the mark, so text
    // that merely ends in the letters IN is left alone, and it is put back after the cut. A
    // replaced string ends in "/a.txt", so the second mark can't match it again.
    for (auto [mark, path] : {std::pair{":IN", inside}, std::pair{":OUT", outside}}) {
      if (expected.ends_with(mark)) expected = expected.substr(0, expected.size() - std::string(mark).size()) + ":" + path;
    }
    EXPECT_EQ(describe(decision), expected);
    // For a row without a slot both sides are nullopt, so there only the answer is really tested.
    EXPECT_EQ(slot ? slot->read() : std::nullopt, c.expect.evidence);
    // Only an approval is listed for the user.
    EXPECT_EQ(approvals.list_pending().size(), std::holds_alternative<NeedsApproval>(decision) ? 1u : 0u);
  }
}

// Runs with an empty context and a default configuration, which is enough to reach NeedsApproval
// for run_command: its default policy is to ask, and no trust mode or grant can answer in the
// user's place.
TEST_F(DecisionTable, ApprovalCarriesTheRequestDetails) {
  auto approvals = ApprovalManager::make(util::fixed_clock(4242));
  PermissionRequest request;
  request.capability = C::run_command;
  // The byte 0xff can't occur in valid UTF-8. The slash after it also ends the hex escape; a digit
  // or a letter from a to f there would be read as part of it.
  request.target_path = std::string("/r/\xff/cwd");
  request.scope = GrantScope::directory("/r");
  request.request_id = "req-9";
  // Filled by position, in the member order that the pending approval's JSON also follows. The
  // numbers all differ, so a shifted field shows up: 10, 20 and 30 are binary size, mtime and
  // inode, and 60 is the timeout.
  request.details = {"octocat", "diff", 1, 2, 3, "git status", "/usr/bin/git", "abc", 10, 20, 30, "/r", "low", 60};
  auto decision = evaluate_permission({}, PermissionConfig{}, {}, approvals, request);
  auto* needs = std::get_if<NeedsApproval>(&decision);
  // Has to be an ASSERT, because needs is dereferenced right after it.
  ASSERT_NE(needs, nullptr);
  const auto& a = needs->approval;
  EXPECT_EQ(a.target, "/r/\xef\xbf\xbd/cwd");  // invalid UTF-8 shown as U+FFFD
  EXPECT_EQ(a.tool_name, "run_command");
  EXPECT_TRUE(a.is_mutation);
  EXPECT_EQ(a.created_at, 4242u);
  EXPECT_EQ(a.details.command_line, "git status");
  EXPECT_EQ(a.details.binary_inode, 30u);
  EXPECT_EQ(a.details.timeout_secs, 60u);
  EXPECT_EQ(a.details.requester_login, "octocat");
  // Ties the returned approval to the one the manager lists. at(0) throws on an empty list instead
  // of reading past its end.
  EXPECT_EQ(approvals.list_pending().at(0).approval_id, a.approval_id);
}

}  // namespace
}  // namespace permissions
