// The live-reference protection graph: every memory, task, checkpoint and journal event that the
// workspace's active memories and in-progress or paused tasks still reach. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "util/result.hpp"

namespace harness::governance {

struct MemoryMeta {
  std::string memory_id;
  std::string lifecycle_state;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> task_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::int64_t> source_event_seq;
  std::optional<std::string> supersedes_memory_id;
};

struct TaskMeta {
  std::string task_id;
  std::string status;
  std::string created_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> latest_checkpoint_id;
};

struct CheckpointMeta {
  std::string checkpoint_id;
  std::string task_id;
  std::string created_at;
  std::int64_t journal_event_seq = 0;
};

struct EventMeta {
  std::int64_t event_seq = 0;
  std::string event_id;
  std::optional<std::string> task_id;
  std::string timestamp;
};

// The four lists of one workspace, in the orders planning evaluates them.
struct WorkspaceRecordMetas {
  std::vector<MemoryMeta> memories;
  std::vector<TaskMeta> tasks;
  std::vector<CheckpointMeta> checkpoints;
  std::vector<EventMeta> events;
};

struct LiveReferenceProtectionGraph {
  std::unordered_set<std::string> protected_memory_ids;
  std::unordered_set<std::string> protected_task_ids;
  std::unordered_set<std::string> protected_checkpoint_ids;
  std::unordered_set<std::int64_t> protected_event_seqs;
};

Result<WorkspaceRecordMetas> load_record_metas(sqlite3* db, const std::string& workspace_id);

// The graph over lists already loaded (planning shares its lists with the graph).
LiveReferenceProtectionGraph compute_protection_graph(const WorkspaceRecordMetas& metas);

Result<LiveReferenceProtectionGraph> compute_live_reference_protection_graph_in_tx(sqlite3* db,
                                                                                    const std::string& workspace_id);

}  // namespace harness::governance
