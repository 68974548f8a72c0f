// In-memory slots and resource claims of running operations (at most four at once).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace operations::scheduler {

inline constexpr std::size_t kMaxRunningOperations = 4;
inline constexpr std::string_view kQueueReasonDeviceLimit = "device_concurrency_limit";
inline constexpr std::string_view kQueueReasonResourceLocked = "resource_locked";

struct ResourceClaim {
  std::string resource_key;
  bool exclusive = false;
  bool operator==(const ResourceClaim&) const = default;
};

struct QueuedResource {
  std::string operation_id;
  std::string resource_key;
  bool exclusive = false;
  std::string queue_reason;
  std::optional<std::string> blocked_by_operation_id;
};

struct ScheduleDecision {
  bool run_now = false;
  // Set when queued.
  std::string queue_reason;
  std::optional<std::string> blocked_by_operation_id;
  std::string resource_key;
};

// No locking, no waking: the coordinator holds its mutex around each call and wakes every
// waiter after a release.
struct OperationScheduler {
  std::unordered_map<std::string, ResourceClaim> running_claims;
  std::vector<QueuedResource> queue_entries;

  ScheduleDecision try_acquire(const std::string& operation_id, const ResourceClaim& claim);
  // Drops the running claim and every queue entry of the operation; true when it was running.
  bool release(const std::string& operation_id);
  std::optional<std::string> conflicting_running_operation(const ResourceClaim& claim) const;
};

// The claim of an action, from its params and the admitted workspace's canonical root.
ResourceClaim derive_resource_claim(std::string_view action, const util::Json& params,
                                    const std::optional<std::string>& workspace_root);
// The same for params read with the field-ordered strict reader.
ResourceClaim derive_resource_claim(std::string_view action, const util::OrderedJson& params,
                                    const std::optional<std::string>& workspace_root);

// Canonical path when it exists, else a lexical normalisation ("." dropped, ".." pops);
// invalid UTF-8 replaced.
std::string canonical_resource_path(std::string_view path);

}  // namespace operations::scheduler
