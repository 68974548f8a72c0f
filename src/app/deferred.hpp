// Command bodies that belong to parts not yet in this build: the connection task. It answers a
// plain refusal until its part replaces it here.
#pragma once

#include <string>

#include "app/commands.hpp"
#include "runtime/stop_signal.hpp"

namespace commands::deferred {

inline constexpr const char* kConnectUnavailable = "Connecting to the Worker is not available in this build yet";

// Whether `connect` can start a connection task; checked before the connection is claimed.
bool connection_task_available();
// Starts the connection task with the token read at connect and the new stop signal.
void spawn_connection_task(Context& context, std::string token, runtime::StopReceiver stop);

}  // namespace commands::deferred
