// The capability of every control-plane action: its name, display label and default policy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace permissions {

// Numbered in action order; the number is the identity and the sort order of a capability.
enum class Capability : std::uint8_t {
  get_device_info,
  list_directory,
  search_files,
  stat_file,
  read_file,
  create_directory,
  create_file,
  patch_file,
  write_file,
  run_command,
  list_workspaces,
  inspect_workspace,
  get_workspace_authority,
  register_workspace,
  start_task,
  get_task_state,
  pause_task,
  resume_task,
  finish_task,
  abandon_task,
  get_task_history,
  list_tasks,
  create_checkpoint,
  get_checkpoint,
  list_checkpoints,
  resume_workspace,
  remember_memory,
  promote_memory,
  recall_memory,
  search_memories,
  forget_memory,
  list_memories,
  build_context,
  get_retention_policy,
  set_retention_policy,
  plan_retention,
  list_retention_runs,
  get_retention_run,
  execute_retention,
  list_retention_executions,
  get_retention_execution,
};

inline constexpr std::size_t kCapabilityCount = 41;

enum class PolicySetting : std::uint8_t { allow, ask, deny };

// Every capability in order.
const std::array<Capability, kCapabilityCount>& all_capabilities();

constexpr std::size_t index_of(Capability capability) { return static_cast<std::size_t>(capability); }

// The snake name, which is also the action's name.
std::string_view snake_name(Capability capability);
std::string_view display_label(Capability capability);
PolicySetting default_policy(Capability capability);
// The eleven mutating capabilities are exactly those that default to ask.
bool is_mutation(Capability capability);

// Exact, case-sensitive lookup by snake name; no trimming, no aliases.
std::optional<Capability> from_action(std::string_view name);

std::string_view policy_word(PolicySetting policy);
// Exactly "allow", "ask" or "deny".
std::optional<PolicySetting> parse_policy(std::string_view word);

}  // namespace permissions
