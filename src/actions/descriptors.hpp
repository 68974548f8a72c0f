// One descriptor per control-plane action, in action order: every property that the permission
// layer, the scheduler, the journal's snapshots, the coordinator, the executor and the hello look
// up by action lives in this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace actions {

// Numbered in action order; the number is the identity and the sort order of an action and of
// its capability.
enum class Action : std::uint8_t {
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

inline constexpr std::size_t kActionCount = 41;

// Which resource key an operation of the action claims from the scheduler.
enum class ClaimKind : std::uint8_t {
  File,       // "file:" + the path, else the admitted root, else "/"
  Directory,  // "directory:" + the path (or "root" when there is no "path"), else the admitted root, else "/"
  Command,    // "command-workspace:" + the admitted root, else the working directory, else "/"
  Workspace,  // "workspace:" + the named workspace id, else the admitted root, else "device"
  Memory,     // "memory-workspace:" + the same workspace part
  Retention,  // "retention-workspace:" + the same workspace part
  Admitted,   // "workspace:" + the admitted root, else "device"; the params are not looked at
};

// What the operation journal keeps of a finished action's result.
enum class SnapshotPolicy : std::uint8_t { BoundedContent, BoundedStreams, MetadataOnly };

// The harness journal entry that a primitive file or command action appends for its workspace.
enum class JournalEntry : std::uint8_t { None, Read, Discovery, Mutation, Execution };

// A place in one of the two fixed lists of advertised names, or none.
inline constexpr std::uint8_t kNotListed = 0xFF;

struct ActionDescriptor {
  Action action;
  // The name on the wire, which is also the capability's name in settings and the window.
  std::string_view name;
  // The capability's label in the window.
  std::string_view label;
  // The capability's default policy is ask (else allow); the same eleven are the mutating
  // capabilities that an approval card marks.
  bool asks_first;
  // The resource the action claims while it runs, held alone (a writer) or shared (a reader).
  ClaimKind claim;
  bool exclusive;
  // How its result is bounded in the journal and the terminal message.
  SnapshotPolicy snapshot;
  // A completed run changed something for certain (side effect "confirmed", else "none"). A rule
  // of its own, not the asking set: starting or finishing a task and taking a checkpoint count
  // without asking, while registering a workspace, pausing or resuming a task and setting a
  // retention policy count as "none".
  bool confirmed_on_success;
  // A failed run left nothing behind for certain (side effect "none", else "possible"). Only the
  // plain reads: any other action may have written before it failed, whether or not success
  // counts as confirmed.
  bool reads_only;
  // A cancel reaches it while it runs, at its mutation commit boundary: the three file writes.
  // A running command is stopped through its process group instead; other actions run on.
  bool commit_boundary;
  // The harness journal entry it appends when admitted to a workspace (the primitive actions).
  JournalEntry journal;
  // Its place in the hello's list and in get_device_info's list of capabilities. Both lists are
  // fixed texts that the Worker reads as they are, so neither follows the catalogue's order nor
  // the other: the hello names get_workspace_authority, device info the first three workspace
  // actions instead.
  std::uint8_t hello_place;
  std::uint8_t device_info_place;
};

// Every action in action order; descriptors()[i].action is Action(i).
const std::array<ActionDescriptor, kActionCount>& descriptors();

constexpr std::size_t index_of(Action action) { return static_cast<std::size_t>(action); }
const ActionDescriptor& descriptor(Action action);

// Exact, case-sensitive; null for a name that no action has (the empty name too).
const ActionDescriptor* find(std::string_view name);

// The names in the order that each fixed list announces them.
const std::vector<std::string_view>& hello_names();
const std::vector<std::string_view>& device_info_names();

}  // namespace actions
