// The dispatch table: the body of every action, keyed by its action, in action order. Each
// action family plugs its bodies in here; names come from the action table.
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
namespace {

using A = actions::Action;

// Pairs a body with the action it is meant for. The action field is there for the order check at
// compile time; `catalogue()` takes bodies by position and does not look at it.
struct BodyRow {
  A action;
  ActionBody body;
};

// A row's place is its meaning: the row at position i must belong to the action whose index is i.
// A surplus row does not compile, and an action listed twice fails the order check, since one
// index cannot match two positions.
constexpr std::array<BodyRow, kActionCount> kBodies{{
      {A::get_device_info, get_device_info},
      {A::list_directory, list_directory},
      {A::search_files, search_files},
      {A::stat_file, stat_file},
      {A::read_file, read_file},
      {A::create_directory, create_directory},
      {A::create_file, create_file},
      {A::patch_file, patch_file},
      {A::write_file, write_file},
      {A::run_command, run_command},
      {A::list_workspaces, list_workspaces},
      {A::inspect_workspace, inspect_workspace},
      {A::get_workspace_authority, get_workspace_authority},
      {A::register_workspace, register_workspace},
      {A::start_task, start_task},
      {A::get_task_state, get_task_state},
      {A::pause_task, pause_task},
      {A::resume_task, resume_task},
      {A::finish_task, finish_task},
      {A::abandon_task, abandon_task},
      {A::get_task_history, get_task_history},
      {A::list_tasks, list_tasks},
      {A::create_checkpoint, create_checkpoint},
      {A::get_checkpoint, get_checkpoint},
      {A::list_checkpoints, list_checkpoints},
      {A::resume_workspace, resume_workspace},
      {A::remember_memory, remember_memory},
      {A::promote_memory, promote_memory},
      {A::recall_memory, recall_memory},
      {A::search_memories, search_memories},
      {A::forget_memory, forget_memory},
      {A::list_memories, list_memories},
      {A::build_context, build_context},
      {A::get_retention_policy, get_retention_policy},
      {A::set_retention_policy, set_retention_policy},
      {A::plan_retention, plan_retention},
      {A::list_retention_runs, list_retention_runs},
      {A::get_retention_run, get_retention_run},
      {A::execute_retention, execute_retention},
      {A::list_retention_executions, list_retention_executions},
      {A::get_retention_execution, get_retention_execution},
}};

// Compares each row's action index with its position while compiling. If the rows of
// `list_directory` and `search_files` were swapped, position 1 would hold index 2 and the answer
// would be false.
constexpr bool in_action_order() {
  for (std::size_t i = 0; i < kActionCount; ++i) {
    if (actions::index_of(kBodies[i].action) != i) return false;
  }
  return true;
}
// Stops the build on a misplaced row, which would otherwise put one action's name beside another's
// body. Only the action column is compared, so the body beside it must be matched by hand.
static_assert(in_action_order(), "each body sits at its action's number");

}  // namespace

// The table is built on the first call, once even when threads race for it, and then lives until
// the program ends. That is why `find_action` may hand out pointers into it.
const std::array<CatalogueEntry, kActionCount>& catalogue() {
  static const std::array<CatalogueEntry, kActionCount> table = [] {
    std::array<CatalogueEntry, kActionCount> out{};
    // Name and body are joined by position alone, so `descriptors()` has to follow the same index
    // order as `kBodies`.
    for (std::size_t i = 0; i < kActionCount; ++i) out[i] = {actions::descriptors()[i].name, kBodies[i].body};
    return out;
  }();
  return table;
}

// The name is resolved by the action table, and its index then picks the entry directly. The
// pointer refers to the static table, so the caller does not own it.
const CatalogueEntry* find_action(std::string_view name) {
  const auto* d = actions::find(name);
  return d ? &catalogue()[actions::index_of(d->action)] : nullptr;
}

}  // namespace operations::executor
