// Retention planning: every memory, task, checkpoint and journal event of a workspace judged
// against the effective policy at one evaluation time, frozen by the plan hash and stored as a run
// of mode "plan". Changes no evidence and journals nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness/retention/records.hpp"
#include "util/result.hpp"

namespace harness::governance {

Result<RetentionPlanResponse> plan_retention(sqlite3* db, const std::string& workspace_id,
                                             const std::optional<std::string>& evaluated_at,
                                             const std::string& authenticated_account,
                                             const std::optional<std::string>& client_label,
                                             const std::optional<std::string>& request_id,
                                             const std::vector<std::string>& roots);

}  // namespace harness::governance
