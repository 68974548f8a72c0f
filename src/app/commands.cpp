// The command handler: exact name match, arguments read in order, one answer per call.
#include "app/commands.hpp"

#include <functional>
#include <map>

#include "app/command_args.hpp"
#include "app/sign_in_commands.hpp"
#include "permissions/pending_approval.hpp"

namespace commands {
namespace {

using Reply = ui_port::Reply;

// Lets a command that yields a view or an error serve as a table body: an error passes through
// unchanged, a view becomes its JSON text.
Result<std::string> answer_view(Result<models::AppViewState> view) { return view_json(TRY(std::move(view))); }

// Main-thread commands: read the arguments, run, answer.
using Body = std::function<Result<std::string>(Context&, const Args&)>;

// The table is built once, on the first call, and shared by later ones, so its bodies capture
// nothing and take the context and arguments as parameters. The two sign-in commands are absent
// because handle() answers them before it looks here.
const std::map<std::string, Body, std::less<>>& main_commands() {
  static const std::map<std::string, Body, std::less<>> table{
      {"get_state", [](Context& c, const Args&) -> Result<std::string> { return view_json(c.state.view()); }},
      {"connect", [](Context& c, const Args&) { return answer_view(connect(c)); }},
      {"disconnect", [](Context& c, const Args&) -> Result<std::string> { return view_json(disconnect(c.state)); }},
      {"sign_out", [](Context& c, const Args&) { return answer_view(sign_out(c.state)); }},
      {"save_settings",
       [](Context& c, const Args& a) -> Result<std::string> {
         // Reads run in order and the first failure returns, so when both keys are missing the
         // error names workerUrl. Swapping the reads would change which error the page sees, and
         // nothing is saved until both have succeeded.
         auto url = TRY(read_string(a, "workerUrl"));
         auto name = TRY(read_string(a, "deviceName"));
         return answer_view(save_settings(c.state, url, name));
       }},
      {"add_allowed_root",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto path = TRY(read_string(a, "path"));
         return answer_view(add_allowed_root(c.state, path));
       }},
      {"remove_allowed_root",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto path = TRY(read_string(a, "path"));
         return answer_view(remove_allowed_root(c.state, path));
       }},
      {"set_permission_policy",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto capability = TRY(read_string(a, "capability"));
         auto policy = TRY(read_string(a, "policy"));
         return answer_view(set_permission_policy(c.state, capability, policy));
       }},
      {"respond_approval",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto id = TRY(read_string(a, "approvalId"));
         auto decision = TRY(read_string(a, "decision"));
         return answer_view(respond_approval(c, id, decision));
       }},
      {"revoke_session_grant",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto id = TRY(read_string(a, "grantId"));
         return view_json(revoke_session_grant(c, id));
       }},
      {"revoke_all_session_grants",
       [](Context& c, const Args&) -> Result<std::string> { return view_json(revoke_all_session_grants(c)); }},
      {"rollback_change",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto id = TRY(read_string(a, "changeId"));
         return answer_view(rollback_change(c, id));
       }},
      {"get_change_history",
       [](Context& c, const Args&) -> Result<std::string> {
         // Starting from an explicit array makes an empty history answer "[]" rather than null.
         util::OrderedJson list = util::OrderedJson::array();
         for (const auto& record : get_change_history(c.state)) list.push_back(mutation::to_json(record));
         return util::compact(list);
       }},
      {"clear_activity_log", [](Context&, const Args&) -> Result<std::string> { return std::string("null"); }},
      {"list_workspace_trust_policies",
       [](Context& c, const Args&) -> Result<std::string> {
         // One error from the listing fails the whole command; no partial list is answered.
         auto views = TRY(list_workspace_trust_policies(c.state));
         util::OrderedJson list = util::OrderedJson::array();
         for (const auto& view : views) list.push_back(trust::to_json(view));
         return util::compact(list);
       }},
      {"set_workspace_trust_policy",
       [](Context& c, const Args& a) -> Result<std::string> {
         auto id = TRY(read_string(a, "workspaceId"));
         // The words listed here guard the unchecked dereferences below: each must also be known
         // to mode_from_db_str or scope_from_db_str. Adding a word to a list alone would let a
         // value through that the conversion may not recognise.
         auto mode = TRY(read_word(a, "mode", {"guarded", "approve_for_me", "full_access"}));
         auto scope = TRY(read_word(a, "sandboxScope", {"workspace", "allowed_roots", "device"}));
         auto view = TRY(set_workspace_trust_policy(c.state, id, *trust::mode_from_db_str(mode),
                                                    *trust::scope_from_db_str(scope)));
         return util::compact(trust::to_json(view));
       }},
  };
  return table;
}

}  // namespace

std::string view_json(const models::AppViewState& view) { return util::compact(models::to_json(view)); }

void emit_state(const state::AppState& state, const ui_port::Emitter& emitter) {
  if (emitter.emit_built) {
    // The builder holds its own copy of the state handle, not the reference passed in, so it can
    // run after this call has returned. The view is taken when the builder runs, so it may show
    // changes made after the emit was requested.
    emitter.emit_built("bridge-state", [state] { return view_json(state.view()); });
  } else if (emitter.emit) {
    // Without emit_built the view is read and serialised right here, on the calling thread. An
    // emitter that has neither function drops the event silently.
    emitter.emit("bridge-state", view_json(state.view()));
  }
}

void emit_state(Context& context) { emit_state(context.state, context.emitter); }

void emit_activity(Context& context, const models::ActivityEvent& event) {
  // Activity goes through plain emit alone; an emitter that offers just emit_built gets state
  // events but no activity.
  if (!context.emitter.emit) return;
  context.emitter.emit("bridge-activity", util::compact(models::to_json(event)));
}

// Each path either answers through `reply` itself or moves it into a spawned sign-in, and then
// returns. Keep that shape when adding a branch: a path that falls through could answer a call
// twice or use a moved-from reply.
void handle(Context& context, const std::string& command, const std::string& args_json, Reply reply) {
  // The two sign-in commands run on the async runtime and read their arguments there.
  if (command == "start_sign_in") {
    spawn_start_sign_in(context, std::move(reply));
    return;
  }
  if (command == "poll_sign_in") {
    Args args = Args::parse(command, args_json);
    auto code = read_string(args, "deviceCode");
    // A missing or non-string deviceCode is answered at once, and no polling is started for it.
    if (!code) {
      reply(fail(code.error()));
      return;
    }
    spawn_poll_sign_in(context, std::move(*code), std::move(reply));
    return;
  }
  const auto& table = main_commands();
  auto it = table.find(command);
  // Names match exactly, so "Get_State" ends here just as an unknown command does, before its
  // arguments are parsed.
  if (it == table.end()) {
    reply(fail("Command " + command + " not found"));
    return;
  }
  // The body runs to its end on the calling thread before the reply is made, so a slow command
  // holds up its caller. Its success text or its error is passed on as it stands.
  reply(it->second(context, Args::parse(command, args_json)));
}

}  // namespace commands
