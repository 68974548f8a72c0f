// Command bodies that belong to parts not yet in this build: GitHub sign-in (with its HTTP
// client) and the connection task. Each answers a plain refusal until its part replaces it here.
#pragma once

#include <string>

#include "app/commands.hpp"
#include "app/stop_signal.hpp"

namespace commands::deferred {

inline constexpr const char* kSignInUnavailable = "Sign-in with GitHub is not available in this build yet";
inline constexpr const char* kConnectUnavailable = "Connecting to the Worker is not available in this build yet";

// start_sign_in: answers a DeviceFlow (later, from the async runtime).
void start_sign_in(Context& context, ui_port::Reply reply);
// poll_sign_in with its `deviceCode`: answers a PollResult without the token.
void poll_sign_in(Context& context, std::string device_code, ui_port::Reply reply);

// Whether `connect` can start a connection task; checked before the connection is claimed.
bool connection_task_available();
// Starts the connection task with the token read at connect and the new stop signal.
void spawn_connection_task(Context& context, std::string token, state::StopReceiver stop);

}  // namespace commands::deferred
