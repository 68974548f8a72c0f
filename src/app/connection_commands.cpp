// connect, disconnect and sign_out, and the grant commands that act on the state alone.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands.hpp"
#include "app/connection.hpp"
#include "app/credentials.hpp"

namespace commands {

Result<models::AppViewState> connect(Context& context) {
  auto config = context.state.config();
  if (config.allowed_roots.empty()) return fail(kNoAllowedRoot);
  auto token = credentials::get_token(context.state.secrets(), config.device_id);
  if (!token) return fail(kNotSignedIn);
  auto stop = TRY(context.state.begin_connection());
  // Nothing waits for the task: it runs on the runtime until the connection is stopped.
  auto task = connection::run_connection_task(context, std::move(*token), std::move(stop));
  boost::asio::co_spawn(runtime::executor(*context.runtime), std::move(task), boost::asio::detached);
  return context.state.view();
}

models::AppViewState disconnect(state::AppState& state) {
  state.request_stop();
  return state.view();
}

Result<models::AppViewState> sign_out(state::AppState& state) {
  state.request_stop();
  auto config = state.config();
  credentials::delete_token(state.secrets(), config.device_id);
  TRY(state.update_config([](models::AppConfig& c) { c.github_login.reset(); }));
  return state.view();
}

models::AppViewState revoke_session_grant(Context& context, const std::string& grant_id) {
  context.state.revoke_session_grant(grant_id);
  emit_state(context);
  return context.state.view();
}

models::AppViewState revoke_all_session_grants(Context& context) {
  context.state.revoke_all_session_grants();
  emit_state(context);
  return context.state.view();
}

}  // namespace commands
