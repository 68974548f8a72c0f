// Retention execution: one stored plan carried out at most once, inside one immediate transaction
// that re-checks everything the plan rests on before it archives memories and writes tombstones,
// execution rows and one journal event. Nothing is deleted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "harness/retention/records.hpp"
#include "util/result.hpp"

namespace harness::governance {

// Test seam: called with the name of each write step just before it runs ("header",
// "action:<seq>", "summary", "journal", "commit"); an error ends the execution there as a failed
// write would. Null in production.
using ExecutionFaultHook = std::function<Result<void>(std::string_view step)>;

Result<RetentionExecutionRecord> execute_retention(sqlite3* db, const std::string& workspace_id,
                                                   const std::string& plan_run_id,
                                                   const std::string& authenticated_account,
                                                   const std::optional<std::string>& client_label,
                                                   const std::string& request_id,
                                                   const std::vector<std::string>& roots,
                                                   const ExecutionFaultHook& fault_hook = nullptr);

// Whether the plan holds an eligible memory that was a candidate or superseded when planned.
Result<bool> plan_requires_memory_archival(sqlite3* db, const std::string& workspace_id,
                                           const std::string& plan_run_id);

}  // namespace harness::governance
