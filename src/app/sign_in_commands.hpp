// The two sign-in commands. Each takes one copy of the settings at its start, keeps no state
// between calls and is run on the async runtime, never on the window's thread.
#pragma once

#include <string>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr const char* kAuthorizedWithoutToken = "Worker authorized without a bridge token";
inline constexpr const char* kAuthorizedWithoutLogin = "Worker authorized without GitHub login";

// The DeviceFlow as compact JSON, or the failure text.
Result<std::string> start_sign_in(state::AppState& state, const net::HttpOptions& http = {});

// The PollResult as compact JSON without the bridge token, or the failure text. "authorized"
// stores the token under the device id and saves the login in the settings.
Result<std::string> poll_sign_in(state::AppState& state, const std::string& device_code,
                                 const net::HttpOptions& http = {});

// The page's entry points: each runs its command as a job on the context's runtime and replies
// from there.
void spawn_start_sign_in(Context& context, ui_port::Reply reply);
void spawn_poll_sign_in(Context& context, std::string device_code, ui_port::Reply reply);

}  // namespace commands
