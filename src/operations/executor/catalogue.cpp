// The dispatch table: one line per action, in capability order. Each action family plugs its
// bodies in here as it is built.
#include "operations/executor/catalogue.hpp"

#include "operations/executor/device.hpp"
#include "operations/executor/files.hpp"

namespace operations::executor {

const std::array<CatalogueEntry, kActionCount>& catalogue() {
  static const std::array<CatalogueEntry, kActionCount> table{{
      {"get_device_info", get_device_info},
      {"list_directory", list_directory},
      {"search_files", search_files},
      {"stat_file", stat_file},
      {"read_file", read_file},
      {"create_directory", nullptr},
      {"create_file", nullptr},
      {"patch_file", nullptr},
      {"write_file", nullptr},
      {"run_command", nullptr},
      {"list_workspaces", nullptr},
      {"inspect_workspace", nullptr},
      {"get_workspace_authority", nullptr},
      {"register_workspace", nullptr},
      {"start_task", nullptr},
      {"get_task_state", nullptr},
      {"pause_task", nullptr},
      {"resume_task", nullptr},
      {"finish_task", nullptr},
      {"abandon_task", nullptr},
      {"get_task_history", nullptr},
      {"list_tasks", nullptr},
      {"create_checkpoint", nullptr},
      {"get_checkpoint", nullptr},
      {"list_checkpoints", nullptr},
      {"resume_workspace", nullptr},
      {"remember_memory", nullptr},
      {"promote_memory", nullptr},
      {"recall_memory", nullptr},
      {"search_memories", nullptr},
      {"forget_memory", nullptr},
      {"list_memories", nullptr},
      {"build_context", nullptr},
      {"get_retention_policy", nullptr},
      {"set_retention_policy", nullptr},
      {"plan_retention", nullptr},
      {"list_retention_runs", nullptr},
      {"get_retention_run", nullptr},
      {"execute_retention", nullptr},
      {"list_retention_executions", nullptr},
      {"get_retention_execution", nullptr},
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
