// respond_approval: hands the user's answer to the waiting action and keeps the session grant.
#include "app/commands.hpp"
#include "permissions/pending_approval.hpp"

namespace commands {

Result<models::AppViewState> respond_approval(Context& context, const std::string& approval_id,
                                              const std::string& decision) {
  auto parsed = permissions::parse_decision(decision);
  if (!parsed) return fail("Invalid approval decision '" + decision + "'");
  auto answered = TRY(context.state.approvals().respond(approval_id, *parsed));
  // A command is approved one command line at a time: allow_session approves just this one.
  if (*parsed == permissions::ApprovalDecision::allow_session &&
      answered.capability != permissions::Capability::run_command) {
    context.state.add_session_grant(permissions::SessionGrant::make(answered.capability, answered.scope));
  }
  emit_state(context);
  return context.state.view();
}

}  // namespace commands
