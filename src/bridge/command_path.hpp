// The older command path: a "command" message runs its action at once in a task of its own, with
// no journal row, scheduler slot or approval hooks, and is answered by the executor's reply alone.
// It shares with the durable path only the admission, to find the workspace's trust context.
#pragma once

#include "bridge/app_handle.hpp"
#include "bridge/outbound.hpp"
#include "util/json.hpp"

namespace bridge {

// Reads request_id, action and params, admits the params, resolves the trust context (a failure is
// told to the window and the action runs without one) and starts the task; returns at once. The
// reply goes on `outbound`, and is lost when its session has ended meanwhile.
void handle_command_message(const AppHandle& app, const util::OrderedJson& message, const Outbound& outbound);

}  // namespace bridge
