// What every harness action (list_workspaces to get_retention_execution) does before its own work.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "harness/store.hpp"
#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

inline constexpr const char* kHarnessUnavailablePrefix = "HARNESS_STORAGE_UNAVAILABLE: ";

// The harness store, or the reply's error: "HARNESS_STORAGE_UNAVAILABLE: " and the store's text,
// the retention actions the text alone.
Result<std::shared_ptr<harness::HarnessStore>> harness_store_for_action(const Execution& execution,
                                                                        bool retention_action);

// A required identifier of the params, or none (absent, not a text, empty).
std::optional<std::string> required_identifier(const Execution& execution, std::string_view key);

}  // namespace operations::executor
