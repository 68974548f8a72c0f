// The bridge's handle on the application: the executor's host over the application state, the
// page's events and the runtime, so that dispatch and the session can run real actions.
#pragma once

#include "app/commands.hpp"
#include "bridge/app_handle.hpp"

namespace bridge_host {

// Settings, grants and approvals are read from the state at each call (never cached), the
// "bridge-state" and "bridge-activity" events go to the context's emitter, and each accepted
// operation runs on the context's runtime.
bridge::AppHandle make_app_handle(const commands::Context& context);

}  // namespace bridge_host
