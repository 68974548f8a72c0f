// What every harness action (list_workspaces to get_retention_execution) does before its own work.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harness/store.hpp"
#include "operations/executor/execution.hpp"
#include "operations/executor/permission_step.hpp"
#include "util/json.hpp"

namespace operations::executor {

inline constexpr const char* kHarnessUnavailablePrefix = "HARNESS_STORAGE_UNAVAILABLE: ";

// The harness store, or the reply's error: "HARNESS_STORAGE_UNAVAILABLE: " and the store's text,
// the retention actions the text alone.
Result<std::shared_ptr<harness::HarnessStore>> harness_store_for_action(const Execution& execution,
                                                                        bool retention_action);

// A required identifier of the params, or none (absent, not a text, empty).
std::optional<std::string> required_identifier(const Execution& execution, std::string_view key);

// The registered workspace of a task under `roots`: the task lookup's error, else the workspace
// lookup's.
Result<harness::workspace::WorkspaceRecord> task_workspace(const harness::HarnessStore& store,
                                                           const std::string& task_id,
                                                           const std::vector<std::string>& roots);

// The harness family's wording: no activity for an approval given.
Wording harness_wording(std::string block, std::string waiting, std::optional<std::string> user_denied,
                        std::optional<std::string> timed_out);

// The permission step of an action on one workspace: its canonical root the target, "directory"
// with that root the grant scope, in the harness wording family.
boost::asio::awaitable<PermissionStep> ask_on_workspace(const Execution& execution, permissions::Capability capability,
                                                        const harness::workspace::WorkspaceRecord& workspace,
                                                        Wording wording);

}  // namespace operations::executor
