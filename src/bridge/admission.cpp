// Admission: which registered workspace and task a request belongs to.
#include "bridge/admission.hpp"

#include <memory>
#include <vector>

#include "harness/store.hpp"
#include "permissions/trust/resolve.hpp"
#include "util/paths.hpp"

namespace bridge {
namespace {

using harness::workspace::WorkspaceRecord;
using operations::executor::Host;

constexpr std::string_view kTaskNotFound = "TASK_NOT_FOUND:";

std::optional<std::string> string_param(const std::optional<util::Json>& params, const char* key, bool allow_empty) {
  if (!params || !params->is_object()) return std::nullopt;
  auto it = params->find(key);
  if (it == params->end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty() && !allow_empty) return std::nullopt;
  return text;
}

struct Registry {
  std::shared_ptr<harness::HarnessStore> store;
  std::vector<WorkspaceRecord> workspaces;  // most recently seen first
};

std::optional<Registry> read_registry(const Host& host) {
  if (!host.harness_store) return std::nullopt;
  auto store = host.harness_store();
  if (!store || !*store) return std::nullopt;
  const auto roots = host.settings ? host.settings().allowed_roots : std::vector<std::string>{};
  auto listed = (*store)->list_workspaces(roots);
  if (!listed) return std::nullopt;
  return Registry{std::move(*store), std::move(*listed)};
}

OperationAdmission unavailable() {
  OperationAdmission admission;
  admission.harness_unavailable = true;
  return admission;
}

const WorkspaceRecord* listed_with_id(const Registry& registry, const std::string& id) {
  for (const auto& w : registry.workspaces) {
    if (w.workspace_id == id) return &w;
  }
  return nullptr;
}

// The deepest registered root holding the path; of two equally long roots the less recently seen.
// The path is resolved as the scope authority resolves it, so the workspace that decides and
// journals a change is the one where the file lands ("<a>/b/../bc/new.txt" is in a, not in b);
// a path that cannot be resolved that way is in no workspace.
const WorkspaceRecord* deepest_holding(const Registry& registry, const std::string& path) {
  const auto resolved = trust::resolve_like_authority(path);
  if (!resolved) return nullptr;
  const WorkspaceRecord* best = nullptr;
  for (const auto& w : registry.workspaces) {
    if (!util::paths::lies_under(*resolved, w.canonical_root)) continue;
    if (best == nullptr || w.canonical_root.size() >= best->canonical_root.size()) best = &w;
  }
  return best;
}

// The task a request names: none named, or named with its id (none when no such task is stored).
using RequestTask = std::optional<std::optional<std::string>>;

// The workspace with its in-progress task; a task named by the request takes that task's place.
OperationAdmission admitted_to(const Registry& registry, const WorkspaceRecord& workspace,
                               const RequestTask& request_task) {
  auto active = registry.store->get_active_task_for_workspace(workspace.workspace_id);
  if (!active) return unavailable();
  OperationAdmission admission;
  admission.workspace_id = workspace.workspace_id;
  admission.workspace_root = workspace.canonical_root;
  if (request_task) {
    admission.task_id = *request_task;
  } else if (*active) {
    admission.task_id = (*active)->task_id;
  }
  return admission;
}

OperationAdmission admitted_nowhere(const RequestTask& request_task) {
  OperationAdmission admission;
  if (request_task) admission.task_id = *request_task;
  return admission;
}

OperationAdmission admitted_by_path(const Registry& registry, const std::optional<std::string>& path,
                                    const RequestTask& request_task) {
  const WorkspaceRecord* found = path ? deepest_holding(registry, *path) : nullptr;
  if (found == nullptr) return admitted_nowhere(request_task);
  return admitted_to(registry, *found, request_task);
}

}  // namespace

OperationAdmission admit_operation(const Host& host, const std::optional<std::string>& path) {
  auto registry = read_registry(host);
  if (!registry) return unavailable();
  return admitted_by_path(*registry, path, RequestTask{});
}

OperationAdmission admit_operation_for_request(const Host& host, const std::optional<util::Json>& params) {
  auto registry = read_registry(host);
  if (!registry) return unavailable();

  const auto named_workspace = string_param(params, "workspace_id", false);
  const auto task_param = string_param(params, "task_id", false);
  const auto path_or_id = string_param(params, "path_or_workspace_id", false);

  std::optional<std::string> named;
  if (named_workspace) named = named_workspace;
  RequestTask request_task;
  if (task_param) {
    request_task.emplace(*task_param);
    auto task = registry->store->get_task(*task_param);
    if (task && !named) named = task->workspace_id;
    // A task that is not stored is carried as none, not replaced by the workspace's own: the
    // journal's reference to it would fail, and the action itself answers that it does not exist.
    if (!task && task.error().starts_with(kTaskNotFound)) request_task.emplace(std::nullopt);
  }
  const bool path_names_workspace = !named && path_or_id && listed_with_id(*registry, *path_or_id) != nullptr;
  if (path_names_workspace) named = path_or_id;

  if (named) {
    // A named workspace that is not registered admits nothing: no fall-back to a path.
    const WorkspaceRecord* workspace = listed_with_id(*registry, *named);
    if (workspace == nullptr) return admitted_nowhere(request_task);
    return admitted_to(*registry, *workspace, request_task);
  }

  std::optional<std::string> path = path_or_id;
  for (const char* key : {"path", "cwd", "root"}) {
    if (path) break;
    path = string_param(params, key, true);
  }
  return admitted_by_path(*registry, path, request_task);
}

}  // namespace bridge
