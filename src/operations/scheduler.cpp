// Slot and claim decisions. The one precedence rule: a waiting writer holds back new readers.
#include "operations/scheduler.hpp"

#include <algorithm>
#include <array>

#include "actions/descriptors.hpp"
#include "operations/model.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace operations::scheduler {
namespace {

// Decides whether an operation may start now or must wait, from the claims of the running
// operations and the queue entries left by earlier tries. derive_resource_claim turns an action
// and its params into a key and a mode; try_acquire checks that claim and either records it as
// running or queues it with a reason. Nothing here starts a queued operation: it has to call
// try_acquire again after a release. Two claims clash only when their keys are equal as text and
// at least one is exclusive.
bool conflicts(const ResourceClaim& a, const std::string& key, bool exclusive) {
  return a.resource_key == key && (a.exclusive || exclusive);
}

// blocked_by is copied into the entry first and moved into the decision afterwards; the other
// order would store a moved-from id in the queue.
ScheduleDecision queued(OperationScheduler& s, const std::string& operation_id, const ResourceClaim& claim,
                        std::string_view reason, std::optional<std::string> blocked_by) {
  s.queue_entries.push_back(QueuedResource{operation_id, claim.resource_key, claim.exclusive, std::string(reason),
                                           blocked_by});
  return ScheduleDecision{false, std::string(reason), std::move(blocked_by), claim.resource_key};
}

void drop_queue_entries(OperationScheduler& s, const std::string& operation_id) {
  std::erase_if(s.queue_entries, [&](const QueuedResource& q) { return q.operation_id == operation_id; });
}

using actions::ClaimKind;

// A member of the wrong type counts as missing, so a path of 5 gives no value here, while
// has_member still reports it as present.
std::optional<std::string> string_member(const util::Json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_member(const util::Json& params, const char* name) {
  return params.is_object() && params.contains(name);
}

}  // namespace

ScheduleDecision OperationScheduler::try_acquire(const std::string& operation_id, const ResourceClaim& claim) {
  // A repeated call by a running operation is granted without looking at the new claim; the first
  // claim stays in force and no second slot is taken.
  if (running_claims.contains(operation_id)) return ScheduleDecision{true, {}, std::nullopt, {}};
  // Must come before the scan, or a waiting writer that now asks to read would be blocked by its
  // own old entry. It also keeps retries from piling up; a retry that fails again goes to the end
  // of the queue.
  drop_queue_entries(*this, operation_id);
  if (!claim.exclusive) {
    // Say A reads a key, B waits to write it and C asks to read it: C is queued behind B, though A
    // alone would let it in. Otherwise a steady flow of readers could keep B out. Writers skip
    // this scan, so two waiting writers do not block each other.
    for (const auto& entry : queue_entries) {
      if (entry.exclusive && entry.resource_key == claim.resource_key) {
        return queued(*this, operation_id, claim, kQueueReasonResourceLocked, entry.operation_id);
      }
    }
  }
  // Tested before the slot limit, so when both apply the answer names the operation in the way;
  // the limit has no single blocker to name.
  if (auto holder = conflicting_running_operation(claim)) {
    return queued(*this, operation_id, claim, kQueueReasonResourceLocked, std::move(holder));
  }
  if (running_claims.size() >= kMaxRunningOperations) {
    return queued(*this, operation_id, claim, kQueueReasonDeviceLimit, std::nullopt);
  }
  running_claims.emplace(operation_id, claim);
  return ScheduleDecision{true, {}, std::nullopt, {}};
}

// Also serves an operation that gives up while still queued, and then returns false. A writer's
// entry left behind would go on holding back readers of its key.
bool OperationScheduler::release(const std::string& operation_id) {
  drop_queue_entries(*this, operation_id);
  return running_claims.erase(operation_id) > 0;
}

// When several readers hold the key, the one returned depends on the map's iteration order.
std::optional<std::string> OperationScheduler::conflicting_running_operation(const ResourceClaim& claim) const {
  for (const auto& [operation_id, held] : running_claims) {
    if (conflicts(held, claim.resource_key, claim.exclusive)) return operation_id;
  }
  return std::nullopt;
}

std::string canonical_resource_path(std::string_view path) {
  if (auto canonical = util::paths::canonicalize(path)) return util::lossy_utf8(*canonical);
  // Not there yet: normalise the text alone, links left unresolved.
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The bound includes path.size(), so the text after a trailing slash is seen as an empty part
  // and skipped; pos then passes the end. "/a/./b/../c" leaves the parts a and c, giving "/a/c".
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // With nothing left to pop the part is simply dropped, so "/../a" gives "/a".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return util::lossy_utf8(out);
}

ResourceClaim derive_resource_claim(std::string_view action, const util::Json& params,
                                    const std::optional<std::string>& workspace_root) {
  // A name that no action has claims as get_device_info does: the admitted workspace, alone.
  const auto* row = actions::find(action);
  const ClaimKind kind = row ? row->claim : ClaimKind::Admitted;
  const bool exclusive = row ? row->exclusive : true;
  const auto path = string_member(params, "path");
  // Param, root and fallback all pass through the same normalisation, so one place named in
  // different ways gives one key.
  auto path_or_root = [&](std::optional<std::string> first) {
    if (first) return canonical_resource_path(*first);
    if (workspace_root) return canonical_resource_path(*workspace_root);
    return canonical_resource_path("/");
  };
  auto workspace_part = [&] {
    if (auto id = string_member(params, "workspace_id")) return *id;
    if (workspace_root) return *workspace_root;
    return std::string("device");
  };
  switch (kind) {
    case ClaimKind::File: return {"file:" + path_or_root(path), exclusive};
    case ClaimKind::Directory: {
      auto first = path;
      // root is consulted only when path is missing altogether; a path that is not a string falls
      // through to the workspace root.
      if (!first && !has_member(params, "path")) first = string_member(params, "root");
      return {"directory:" + path_or_root(first), exclusive};
    }
    case ClaimKind::Command: {
      // The workspace root wins over cwd, so commands in /w/a and /w/b under the root /w share the
      // key command-workspace:/w.
      std::optional<std::string> first = workspace_root;
      if (!first) first = string_member(params, "cwd");
      return {"command-workspace:" + path_or_root(first), exclusive};
    }
    case ClaimKind::Workspace: return {"workspace:" + workspace_part(), exclusive};
    case ClaimKind::Memory: return {"memory-workspace:" + workspace_part(), exclusive};
    case ClaimKind::Retention: return {"retention-workspace:" + workspace_part(), exclusive};
    case ClaimKind::Admitted:
      return {"workspace:" + (workspace_root ? *workspace_root : std::string("device")), exclusive};
  }
  // Reached only by a kind outside the cases above, which gets an exclusive claim.
  return {"workspace:device", true};
}

ResourceClaim derive_resource_claim(std::string_view action, const util::OrderedJson& params,
                                    const std::optional<std::string>& workspace_root) {
  return derive_resource_claim(action, model::to_sorted_json(params), workspace_root);
}

}  // namespace operations::scheduler
