// GitHub sign-in through the Worker's device-authorization broker.
#include "app/sign_in_commands.hpp"

#include "app/api.hpp"
#include "app/credentials.hpp"

namespace commands {

// Both commands talk to the Worker with a copy of the settings, so no state lock is held during
// the request and a settings change meanwhile does not reach it. The spawn functions wrap them in
// jobs that own a state handle, the HTTP options and the reply, and so outlive the call that
// queued them.
Result<std::string> start_sign_in(state::AppState& state, const net::HttpOptions& http) {
  const models::AppConfig config = state.config();
  auto flow = TRY(api::start_device_flow(config.worker_url, http));
  return models::answer_json(flow);
}

Result<std::string> poll_sign_in(state::AppState& state, const std::string& device_code, const net::HttpOptions& http) {
  const models::AppConfig config = state.config();
  auto result = TRY(api::poll_device_flow(config.worker_url, device_code, config.device_id, http));

  // The token leaves the record here, whatever the status: the page never sees it.
  std::optional<std::string> token = std::move(result.bridge_token);
  // A moved-from optional still counts as holding a value; the reset is what really empties the
  // field.
  result.bridge_token.reset();

  if (result.status == "authorized") {
    if (!token) return fail(kAuthorizedWithoutToken);
    // The token goes in before the login is saved, so a failed store ends the call with the old
    // login unchanged.
    TRY(credentials::set_token(state.secrets(), config.device_id, *token));
    if (!result.login) return fail(kAuthorizedWithoutLogin);
    TRY(state.update_config([login = *result.login](models::AppConfig& c) { c.github_login = login; }));
  }
  return models::answer_json(result);
}

void spawn_start_sign_in(Context& context, ui_port::Reply reply) {
  runtime::spawn(*context.runtime, [state = context.state, http = context.http, reply = std::move(reply)]() mutable {
    reply(start_sign_in(state, http));
  });
}

void spawn_poll_sign_in(Context& context, std::string device_code, ui_port::Reply reply) {
  runtime::spawn(*context.runtime, [state = context.state, http = context.http, code = std::move(device_code),
                                    reply = std::move(reply)]() mutable { reply(poll_sign_in(state, code, http)); });
}

}  // namespace commands
