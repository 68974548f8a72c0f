// The action table: one row per action, in action order, one column per property.
#include "actions/descriptors.hpp"

#include <algorithm>

namespace actions {
namespace {

using A = Action;
using J = JournalEntry;
// The default policy column is a plain bool, and so are claim mode, confirmed on success, reads
// only and commit boundary. These names make a row readable, but the compiler can't tell kAsk from
// kAlone, since both are true: a value in the wrong column still builds.
constexpr bool kAsk = true;
constexpr bool kAllow = false;
// For the claim mode column. It is set apart from reads only: get_device_info reads only yet
// claims alone, while resume_workspace shares its claim without being marked as reading only.
constexpr bool kAlone = true;
constexpr bool kShared = false;
// Short forms of the ClaimKind values, so that a row of the table fits on one line.
constexpr ClaimKind File = ClaimKind::File;
constexpr ClaimKind Directory = ClaimKind::Directory;
constexpr ClaimKind Command = ClaimKind::Command;
constexpr ClaimKind Workspace = ClaimKind::Workspace;
constexpr ClaimKind Memory = ClaimKind::Memory;
constexpr ClaimKind Retention = ClaimKind::Retention;
// Used by get_device_info and get_workspace_authority, both of them together with kAlone.
constexpr ClaimKind Admitted = ClaimKind::Admitted;
// Short forms of the snapshot policies. This one is held by read_file and build_context alone; the
// other rows take one of the two below.
constexpr SnapshotPolicy Content = SnapshotPolicy::BoundedContent;
constexpr SnapshotPolicy Streams = SnapshotPolicy::BoundedStreams;
// No row with this policy is marked as reading only, not even list_tasks or get_checkpoint. Take
// that property from its column, not from how an action's name sounds.
constexpr SnapshotPolicy Metadata = SnapshotPolicy::MetadataOnly;
// Marks a row as absent from a list. It belongs in the two place columns at the end of a row,
// where listed_by skips it.
constexpr std::uint8_t kNo = kNotListed;

// Columns: action, name, label, default policy, claim kind, claim mode, snapshot, confirmed on
// success, reads only, commit boundary, journal entry, place in the hello, place in device info.
constexpr std::array<ActionDescriptor, kActionCount> kTable{{
    {A::get_device_info,             "get_device_info",           "Device Info",               kAllow, Admitted,  kAlone,  Streams,  false, true,  false, J::None,       4,   4},
    {A::list_directory,              "list_directory",            "List Directory",            kAllow, Directory, kShared, Streams,  false, true,  false, J::Discovery,  1,   1},
    {A::search_files,                "search_files",              "Search Files",              kAllow, Directory, kShared, Streams,  false, true,  false, J::Discovery,  2,   2},
    {A::stat_file,                   "stat_file",                 "File Metadata",             kAllow, File,      kShared, Streams,  false, true,  false, J::Discovery,  3,   3},
    {A::read_file,                   "read_file",                 "Read Files",                kAllow, File,      kShared, Content,  false, true,  false, J::Read,       0,   0},
    {A::create_directory,            "create_directory",          "Create Directory",          kAsk,   Directory, kAlone,  Streams,  true,  false, false, J::Mutation,   6,   5},
    {A::create_file,                 "create_file",               "Create Files",              kAsk,   File,      kAlone,  Streams,  true,  false, true,  J::Mutation,   7,   6},
    {A::patch_file,                  "patch_file",                "Patch Files",               kAsk,   File,      kAlone,  Streams,  true,  false, true,  J::Mutation,   8,   7},
    {A::write_file,                  "write_file",                "Write Files",               kAsk,   File,      kAlone,  Streams,  true,  false, true,  J::Mutation,   9,   8},
    {A::run_command,                 "run_command",               "Run Command",               kAsk,   Command,   kAlone,  Streams,  true,  false, false, J::Execution,  10,  9},
    {A::list_workspaces,             "list_workspaces",           "List Workspaces",           kAllow, Workspace, kShared, Streams,  false, true,  false, J::None,       kNo, 10},
    {A::inspect_workspace,           "inspect_workspace",         "Inspect Workspace",         kAllow, Workspace, kShared, Streams,  false, true,  false, J::None,       kNo, 11},
    {A::get_workspace_authority,     "get_workspace_authority",   "Workspace Authority",       kAllow, Admitted,  kAlone,  Streams,  false, true,  false, J::None,       5,   kNo},
    {A::register_workspace,          "register_workspace",        "Register Workspace",        kAsk,   Workspace, kAlone,  Metadata, false, false, false, J::None,       kNo, 12},
    {A::start_task,                  "start_task",                "Start Task",                kAllow, Workspace, kAlone,  Streams,  true,  false, false, J::None,       kNo, kNo},
    {A::get_task_state,              "get_task_state",            "Get Task State",            kAllow, Workspace, kShared, Streams,  false, true,  false, J::None,       kNo, kNo},
    {A::pause_task,                  "pause_task",                "Pause Task",                kAllow, Workspace, kAlone,  Metadata, false, false, false, J::None,       kNo, kNo},
    {A::resume_task,                 "resume_task",               "Resume Task",               kAllow, Workspace, kAlone,  Metadata, false, false, false, J::None,       kNo, kNo},
    {A::finish_task,                 "finish_task",               "Finish Task",               kAllow, Workspace, kAlone,  Streams,  true,  false, false, J::None,       kNo, kNo},
    {A::abandon_task,                "abandon_task",              "Abandon Task",              kAllow, Workspace, kAlone,  Streams,  true,  false, false, J::None,       kNo, kNo},
    {A::get_task_history,            "get_task_history",          "Get Task History",          kAllow, Workspace, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::list_tasks,                  "list_tasks",                "List Tasks",                kAllow, Workspace, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::create_checkpoint,           "create_checkpoint",         "Create Checkpoint",         kAllow, Workspace, kAlone,  Streams,  true,  false, false, J::None,       kNo, kNo},
    {A::get_checkpoint,              "get_checkpoint",            "Get Checkpoint",            kAllow, Workspace, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::list_checkpoints,            "list_checkpoints",          "List Checkpoints",          kAllow, Workspace, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::resume_workspace,            "resume_workspace",          "Resume Workspace",          kAllow, Workspace, kShared, Streams,  true,  false, false, J::None,       kNo, kNo},
    {A::remember_memory,             "remember_memory",           "Remember Memory",           kAsk,   Memory,    kAlone,  Metadata, true,  false, false, J::None,       kNo, kNo},
    {A::promote_memory,              "promote_memory",            "Promote Memory",            kAsk,   Memory,    kAlone,  Metadata, true,  false, false, J::None,       kNo, kNo},
    {A::recall_memory,               "recall_memory",             "Recall Memory",             kAllow, Memory,    kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::search_memories,             "search_memories",           "Search Memories",           kAllow, Memory,    kShared, Streams,  false, true,  false, J::None,       kNo, kNo},
    {A::forget_memory,               "forget_memory",             "Forget Memory",             kAsk,   Memory,    kAlone,  Metadata, true,  false, false, J::None,       kNo, kNo},
    {A::list_memories,               "list_memories",             "List Memories",             kAllow, Memory,    kShared, Streams,  false, true,  false, J::None,       kNo, kNo},
    {A::build_context,               "build_context",             "Build Context",             kAllow, Memory,    kShared, Content,  false, true,  false, J::None,       kNo, kNo},
    {A::get_retention_policy,        "get_retention_policy",      "Get Retention Policy",      kAllow, Retention, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::set_retention_policy,        "set_retention_policy",      "Set Retention Policy",      kAsk,   Retention, kAlone,  Metadata, false, false, false, J::None,       kNo, kNo},
    {A::plan_retention,              "plan_retention",            "Plan Retention",            kAllow, Retention, kShared, Streams,  false, true,  false, J::None,       kNo, kNo},
    {A::list_retention_runs,         "list_retention_runs",       "List Retention Runs",       kAllow, Retention, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::get_retention_run,           "get_retention_run",         "Get Retention Run",         kAllow, Retention, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::execute_retention,           "execute_retention",         "Execute Retention",         kAsk,   Retention, kAlone,  Streams,  true,  false, false, J::None,       kNo, kNo},
    {A::list_retention_executions,   "list_retention_executions", "List Retention Executions", kAllow, Retention, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
    {A::get_retention_execution,     "get_retention_execution",   "Get Retention Execution",   kAllow, Retention, kShared, Metadata, false, false, false, J::None,       kNo, kNo},
}};

// Runs while compiling and compares each row's position with its action's number. If search_files
// and stat_file changed places, row 2 would hold action 3 and the result would be false. A
// repeated action fails too, as one number can't equal two positions.
constexpr bool in_action_order() {
  for (std::size_t i = 0; i < kActionCount; ++i) {
    if (index_of(kTable[i].action) != i) return false;
  }
  return true;
}
// descriptor() indexes the table by action number without searching, so a row out of order would
// hand out another action's policy and claims. This stops the build instead. A new action
// therefore needs its row at the matching position, not just anywhere in the table.
static_assert(in_action_order(), "each row sits at its action's number");

// Both bounds come from the table itself, so they follow when an action is added or renamed. At
// present they are 9, from names such as "read_file", and 25, from "list_retention_executions".
constexpr std::size_t kShortestName = std::ranges::min(kTable, {}, [](const auto& d) { return d.name.size(); }).name.size();
constexpr std::size_t kLongestName = std::ranges::max(kTable, {}, [](const auto& d) { return d.name.size(); }).name.size();

// Builds one of the two name lists. The argument is a pointer to the member that holds the place,
// so the same loop serves both columns. Within a column the places must be distinct and run from 0
// without a gap: a repeated place would overwrite the earlier name, and a gap would stay in the
// list as an empty name.
std::vector<std::string_view> listed_by(std::uint8_t ActionDescriptor::*place) {
  std::vector<std::string_view> names;
  for (const auto& d : kTable) {
    // Has to come before the resize, or the marker would be taken for a real place and stretch the
    // list.
    if (d.*place == kNotListed) continue;
    // Rows come in action order, not in list order, so the list grows to whatever place turns up.
    // For the hello, get_device_info comes first with place 4 and makes five slots, of which
    // read_file later fills slot 0. Slot 5 stays empty until get_workspace_authority, well after
    // run_command has taken slot 10.
    if (names.size() <= d.*place) names.resize(d.*place + 1);
    names[d.*place] = d.name;
  }
  return names;
}

}  // namespace

const std::array<ActionDescriptor, kActionCount>& descriptors() { return kTable; }

// Constant time, with no bounds check: the action must be one of the enumerators that have a row.
// The reference points into the static table and stays valid for the whole run.
const ActionDescriptor& descriptor(Action action) { return kTable[index_of(action)]; }

// Looks an action up by its exact name, case included. Gives null for an unknown or empty name, so
// callers must test the result; otherwise the pointer is into the static table and is not theirs
// to free.
const ActionDescriptor* find(std::string_view name) {
  // Any other length is no action's, without a comparison.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // Names are not sorted in the table, so this is a linear scan, and the first match wins.
  for (const auto& d : kTable) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Eleven names, places 0 to 10, starting with "read_file".
const std::vector<std::string_view>& hello_names() {
  // Built on the first call and kept; the language makes this initialization safe when several
  // threads arrive at once. The views refer to the names in the table, so nothing here expires
  // before the program ends.
  static const std::vector<std::string_view> names = listed_by(&ActionDescriptor::hello_place);
  return names;
}

// Thirteen names, places 0 to 12. The order differs from the hello's: get_workspace_authority is
// left out, so create_directory moves from 6 to 5, and three workspace actions follow run_command.
const std::vector<std::string_view>& device_info_names() {
  static const std::vector<std::string_view> names = listed_by(&ActionDescriptor::device_info_place);
  return names;
}

}  // namespace actions
