// The dispatch table: one line per action, in capability order. Each action family plugs its
// bodies in here as it is built.
#include "operations/executor/catalogue.hpp"

#include "operations/executor/checkpoints.hpp"
#include "operations/executor/command.hpp"
#include "operations/executor/context.hpp"
#include "operations/executor/device.hpp"
#include "operations/executor/files.hpp"
#include "operations/executor/memory.hpp"
#include "operations/executor/mutation.hpp"
#include "operations/executor/retention.hpp"
#include "operations/executor/tasks.hpp"
#include "operations/executor/workspace.hpp"

namespace operations::executor {

const std::array<CatalogueEntry, kActionCount>& catalogue() {
  static const std::array<CatalogueEntry, kActionCount> table{{
      {"get_device_info", get_device_info},
      {"list_directory", list_directory},
      {"search_files", search_files},
      {"stat_file", stat_file},
      {"read_file", read_file},
      {"create_directory", create_directory},
      {"create_file", create_file},
      {"patch_file", patch_file},
      {"write_file", write_file},
      {"run_command", run_command},
      {"list_workspaces", list_workspaces},
      {"inspect_workspace", inspect_workspace},
      {"get_workspace_authority", get_workspace_authority},
      {"register_workspace", register_workspace},
      {"start_task", start_task},
      {"get_task_state", get_task_state},
      {"pause_task", pause_task},
      {"resume_task", resume_task},
      {"finish_task", finish_task},
      {"abandon_task", abandon_task},
      {"get_task_history", get_task_history},
      {"list_tasks", list_tasks},
      {"create_checkpoint", create_checkpoint},
      {"get_checkpoint", get_checkpoint},
      {"list_checkpoints", list_checkpoints},
      {"resume_workspace", resume_workspace},
      {"remember_memory", remember_memory},
      {"promote_memory", promote_memory},
      {"recall_memory", recall_memory},
      {"search_memories", search_memories},
      {"forget_memory", forget_memory},
      {"list_memories", list_memories},
      {"build_context", build_context},
      {"get_retention_policy", get_retention_policy},
      {"set_retention_policy", set_retention_policy},
      {"plan_retention", plan_retention},
      {"list_retention_runs", list_retention_runs},
      {"get_retention_run", get_retention_run},
      {"execute_retention", execute_retention},
      {"list_retention_executions", list_retention_executions},
      {"get_retention_execution", get_retention_execution},
  }};
  return table;
}

const CatalogueEntry* find_action(std::string_view name) {
  // The names are 9 to 25 bytes long: any other length is unknown without a comparison.
  if (name.size() < 9 || name.size() > 25) return nullptr;
  for (const auto& entry : catalogue()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace operations::executor
