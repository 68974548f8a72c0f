// The web UI's command surface: the 18 commands, their arguments, answers and events.
#pragma once

#include <string>
#include <vector>

#include "app/connection.hpp"
#include "app/models.hpp"
#include "app/state.hpp"
#include "app/ui_port.hpp"
#include "files/change_record.hpp"
#include "net/http_client.hpp"
#include "permissions/trust/policy.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace commands {

// Texts of the commands' own checks.
inline constexpr const char* kDeviceNameRequired = "Device name is required";
inline constexpr const char* kFolderUnresolved = "Folder does not exist or cannot be resolved";
inline constexpr const char* kRootNotDirectory = "Allowed Root must be a directory";
inline constexpr const char* kNoAllowedRoot = "Add at least one Allowed Root before connecting";
inline constexpr const char* kNotSignedIn = "Sign in with GitHub before connecting";

// What every command runs with: the shared state and the way to push events to the page.
struct Context {
  state::AppState state;
  ui_port::Emitter emitter;
  // Runs the sign-in commands (and later the connection task) off the window's thread.
  std::shared_ptr<runtime::Runtime> runtime = runtime::make_runtime();
  // How the sign-in requests reach the Worker; tests add their own certificate authority.
  net::HttpOptions http{};
  // Back-off and session settings of the connection task; tests shorten them and add their CA.
  connection::Options connection{};
};

// Runs one call: matches the name exactly, reads the arguments in order, runs the command and
// answers exactly once through `reply` (later, for the async commands).
void handle(Context& context, const std::string& command, const std::string& args_json, ui_port::Reply reply);

// The view as the page receives it (compact JSON).
std::string view_json(const models::AppViewState& view);

// Events: failures to send are ignored.
// The view goes out built by the emitter's own `emit_built` when it has one (the shell builds it
// as it reaches the page), else built here.
void emit_state(Context& context);
void emit_state(const state::AppState& state, const ui_port::Emitter& emitter);
void emit_activity(Context& context, const models::ActivityEvent& event);

// Settings commands.
Result<models::AppViewState> save_settings(state::AppState& state, const std::string& worker_url,
                                           const std::string& device_name);
Result<models::AppViewState> add_allowed_root(state::AppState& state, const std::string& path);
Result<models::AppViewState> remove_allowed_root(state::AppState& state, const std::string& path);
Result<models::AppViewState> set_permission_policy(state::AppState& state, const std::string& capability,
                                                   const std::string& policy);

// Connection commands.
Result<models::AppViewState> connect(Context& context);
models::AppViewState disconnect(state::AppState& state);
Result<models::AppViewState> sign_out(state::AppState& state);

// Approval and grant commands (each emits "bridge-state"). `decision` is matched after ASCII
// lower-casing; an allow_session answer adds a session grant, except for run_command.
Result<models::AppViewState> respond_approval(Context& context, const std::string& approval_id,
                                              const std::string& decision);
models::AppViewState revoke_session_grant(Context& context, const std::string& grant_id);
models::AppViewState revoke_all_session_grants(Context& context);

// Change-history commands. rollback_change undoes one recorded change under the configured roots,
// emits its "rollback" activity, then "bridge-state", and answers the view; a refusal emits
// nothing. get_change_history never fails: the recorded changes newest first, or none.
Result<models::AppViewState> rollback_change(Context& context, const std::string& change_id);
std::vector<mutation::ChangeRecord> get_change_history(state::AppState& state);

// Workspace trust commands (no event): every registered workspace's view, in the registry's order;
// and setting one workspace's policy, answered with its view read back.
Result<std::vector<trust::WorkspaceTrustView>> list_workspace_trust_policies(state::AppState& state);
Result<trust::WorkspaceTrustView> set_workspace_trust_policy(state::AppState& state, const std::string& workspace_id,
                                                             trust::TrustMode mode, trust::SandboxScope scope);

}  // namespace commands
