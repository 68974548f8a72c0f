// What the bridge needs of the application, handed down by it (the bridge sits below the
// application and cannot reach its state directly): the executor's host (settings, harness store,
// approvals, window notifications, admission and primitive journal), the operation coordinator or
// why it could not open, and the runtime on which each accepted operation runs.
#pragma once

#include <functional>
#include <memory>

#include "operations/coordinator.hpp"
#include "operations/executor/host.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace bridge {

struct AppHandle {
  // Also the bridge's way to the window: `emit_state` ("bridge-state") and `emit_activity`
  // ("bridge-activity") for the session's and dispatch's own notices.
  operations::executor::Host executor;
  // The coordinator, or the operation store's text when it could not open.
  std::function<Result<std::shared_ptr<operations::OperationCoordinator>>()> coordinator;
  std::shared_ptr<runtime::Runtime> runtime;
};

}  // namespace bridge
