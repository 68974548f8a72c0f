// Admission of a request to a registered workspace: by a named workspace id, by a task's
// workspace, or by a path inside a registered root (the deepest root wins). Reads the registry
// and the tasks only; writes nothing.
#pragma once

#include <optional>
#include <string>

#include "operations/executor/host.hpp"
#include "util/json.hpp"

namespace bridge {

// The workspace (with its canonical root) and task a request was admitted to, or none;
// `harness_unavailable` when the harness store, its workspace list or the in-progress task
// could not be read.
using OperationAdmission = operations::executor::Admission;

// From the params' "workspace_id", "task_id", "path_or_workspace_id", "path", "cwd" and "root".
// A "task_id" that names no stored task is not carried (it would name nothing in the journal).
OperationAdmission admit_operation_for_request(const operations::executor::Host& host,
                                               const std::optional<util::Json>& params);

// By path alone (the primitive file and command actions).
OperationAdmission admit_operation(const operations::executor::Host& host, const std::optional<std::string>& path);

}  // namespace bridge
