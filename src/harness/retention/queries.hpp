// Reading the audit trail back: one run with its actions, the runs of a workspace, one execution
// with its actions and the executions of a workspace. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness/retention/records.hpp"
#include "util/result.hpp"

namespace harness::governance {

using Roots = std::vector<std::string>;

Result<std::optional<RetentionRunDetails>> get_retention_run(sqlite3* db, const std::string& run_id,
                                                             const Roots& roots);
// limit: absent 50, 0 gives 1, at most 200.
Result<std::vector<RetentionRunRecord>> list_retention_runs(sqlite3* db, const std::string& workspace_id,
                                                            std::optional<std::uint64_t> limit, const Roots& roots);
Result<RetentionExecutionDetails> get_retention_execution(sqlite3* db, const std::string& workspace_id,
                                                          const std::string& execution_id, const Roots& roots);
// limit: 0 gives 50, at most 100.
Result<std::vector<RetentionExecutionRecord>> list_retention_executions(sqlite3* db, const std::string& workspace_id,
                                                                        std::uint64_t limit, const Roots& roots);

// The execution of a plan, if there is one (execution answers it again instead of executing);
// its summary text is left unread, for the caller to check in its own order.
struct StoredExecution {
  RetentionExecutionRecord record;
  std::string summary_json;
};
Result<std::optional<StoredExecution>> find_execution_of_plan(sqlite3* db, const std::string& plan_run_id);

}  // namespace harness::governance
