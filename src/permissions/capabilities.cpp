// Capability table: names, labels and default policies in action order.
#include "permissions/capabilities.hpp"

namespace permissions {
namespace {

struct CapabilityInfo {
  std::string_view name;
  std::string_view label;
  PolicySetting default_policy;
};

constexpr PolicySetting kAllow = PolicySetting::allow;
constexpr PolicySetting kAsk = PolicySetting::ask;

constexpr std::array<CapabilityInfo, kCapabilityCount> kTable{{
    {"get_device_info", "Device Info", kAllow},
    {"list_directory", "List Directory", kAllow},
    {"search_files", "Search Files", kAllow},
    {"stat_file", "File Metadata", kAllow},
    {"read_file", "Read Files", kAllow},
    {"create_directory", "Create Directory", kAsk},
    {"create_file", "Create Files", kAsk},
    {"patch_file", "Patch Files", kAsk},
    {"write_file", "Write Files", kAsk},
    {"run_command", "Run Command", kAsk},
    {"list_workspaces", "List Workspaces", kAllow},
    {"inspect_workspace", "Inspect Workspace", kAllow},
    {"get_workspace_authority", "Workspace Authority", kAllow},
    {"register_workspace", "Register Workspace", kAsk},
    {"start_task", "Start Task", kAllow},
    {"get_task_state", "Get Task State", kAllow},
    {"pause_task", "Pause Task", kAllow},
    {"resume_task", "Resume Task", kAllow},
    {"finish_task", "Finish Task", kAllow},
    {"abandon_task", "Abandon Task", kAllow},
    {"get_task_history", "Get Task History", kAllow},
    {"list_tasks", "List Tasks", kAllow},
    {"create_checkpoint", "Create Checkpoint", kAllow},
    {"get_checkpoint", "Get Checkpoint", kAllow},
    {"list_checkpoints", "List Checkpoints", kAllow},
    {"resume_workspace", "Resume Workspace", kAllow},
    {"remember_memory", "Remember Memory", kAsk},
    {"promote_memory", "Promote Memory", kAsk},
    {"recall_memory", "Recall Memory", kAllow},
    {"search_memories", "Search Memories", kAllow},
    {"forget_memory", "Forget Memory", kAsk},
    {"list_memories", "List Memories", kAllow},
    {"build_context", "Build Context", kAllow},
    {"get_retention_policy", "Get Retention Policy", kAllow},
    {"set_retention_policy", "Set Retention Policy", kAsk},
    {"plan_retention", "Plan Retention", kAllow},
    {"list_retention_runs", "List Retention Runs", kAllow},
    {"get_retention_run", "Get Retention Run", kAllow},
    {"execute_retention", "Execute Retention", kAsk},
    {"list_retention_executions", "List Retention Executions", kAllow},
    {"get_retention_execution", "Get Retention Execution", kAllow},
}};

constexpr std::array<Capability, kCapabilityCount> make_all() {
  std::array<Capability, kCapabilityCount> all{};
  for (std::size_t i = 0; i < kCapabilityCount; ++i) all[i] = static_cast<Capability>(i);
  return all;
}

constexpr std::array<Capability, kCapabilityCount> kAll = make_all();

}  // namespace

const std::array<Capability, kCapabilityCount>& all_capabilities() { return kAll; }

std::string_view snake_name(Capability capability) { return kTable[index_of(capability)].name; }
std::string_view display_label(Capability capability) { return kTable[index_of(capability)].label; }
PolicySetting default_policy(Capability capability) { return kTable[index_of(capability)].default_policy; }
bool is_mutation(Capability capability) { return default_policy(capability) == PolicySetting::ask; }

std::optional<Capability> from_action(std::string_view name) {
  for (std::size_t i = 0; i < kCapabilityCount; ++i) {
    if (kTable[i].name == name) return static_cast<Capability>(i);
  }
  return std::nullopt;
}

std::string_view policy_word(PolicySetting policy) {
  switch (policy) {
    case PolicySetting::allow: return "allow";
    case PolicySetting::ask: return "ask";
    case PolicySetting::deny: return "deny";
  }
  return "deny";
}

std::optional<PolicySetting> parse_policy(std::string_view word) {
  if (word == "allow") return PolicySetting::allow;
  if (word == "ask") return PolicySetting::ask;
  if (word == "deny") return PolicySetting::deny;
  return std::nullopt;
}

}  // namespace permissions
