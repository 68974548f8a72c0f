// Session grant and grant scope records.
#include "permissions/grants.hpp"

#include <algorithm>
#include <string_view>

#include "util/ids.hpp"
#include "util/paths.hpp"

namespace permissions {
namespace {

// Capabilities numbered 11 to 40: the workspace, task, checkpoint, memory and retention actions
// after list_workspaces.
bool is_harness_numbered(Capability c) {
  // Both ends count, and so does every index between them. A capability inserted between these two
  // enumerators is therefore covered by filesystem_root_covers and directory_covers with no edit
  // there.
  return index_of(c) >= index_of(Capability::inspect_workspace) &&
         index_of(c) <= index_of(Capability::get_retention_execution);
}

// An explicit list with false as the default: a new capability stays outside device grants until
// it is named here. GrantScope::matches returns this answer as it is, without looking at the
// target.
bool device_covers(Capability c) {
  switch (c) {
    case Capability::get_device_info:
    case Capability::list_workspaces:
    case Capability::get_workspace_authority:
    case Capability::get_task_state:
    case Capability::get_task_history:
    case Capability::list_tasks:
    case Capability::get_checkpoint:
    case Capability::list_checkpoints:
    case Capability::resume_workspace:
    case Capability::recall_memory:
    case Capability::search_memories:
    case Capability::list_memories:
    case Capability::build_context:
    case Capability::get_retention_policy:
    case Capability::plan_retention:
    case Capability::list_retention_runs:
    case Capability::get_retention_run:
    case Capability::list_retention_executions:
    case Capability::get_retention_execution: return true;
    default: return false;
  }
}

// The named capabilities are checked first and the numbered range decides the rest. create_file is
// not named here, while directory_covers does name it.
bool filesystem_root_covers(Capability c) {
  switch (c) {
    case Capability::list_directory:
    case Capability::search_files:
    case Capability::stat_file:
    case Capability::read_file:
    case Capability::create_directory:
    case Capability::run_command: return true;
    default: return is_harness_numbered(c);
  }
}

bool directory_covers(Capability c) {
  return c == Capability::create_directory || c == Capability::create_file || c == Capability::run_command ||
         is_harness_numbered(c);
}

}  // namespace

bool has_parent_component(std::string_view path) {
  auto c = util::paths::components(path);
  // Compares whole components, so "/r/a..b" passes as an ordinary name while "/r/../x" is
  // reported.
  return std::find(c.parts.begin(), c.parts.end(), "..") != c.parts.end();
}

std::string_view scope_tag(GrantScopeKind kind) {
  switch (kind) {
    case GrantScopeKind::device: return "device";
    case GrantScopeKind::filesystem_root: return "filesystem_root";
    case GrantScopeKind::directory: return "directory";
    case GrantScopeKind::exact_path: return "exact_path";
  }
  // Reached only when kind holds a number outside the enumerators, for instance after a cast; the
  // switch above returns for the four named ones.
  return "device";
}

bool same_path(std::string_view a, std::string_view b) {
  auto ca = util::paths::components(a);
  auto cb = util::paths::components(b);
  // The rooted flag must agree as well as the parts, since "/a" and "a" split into the same single
  // part but name different places.
  return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

bool same_scope(const GrantScope& a, const GrantScope& b) {
  if (a.kind != b.kind) return false;
  // The device scope has no path to compare, so two of them are equal whatever their path strings
  // hold.
  if (a.kind == GrantScopeKind::device) return true;
  return same_path(a.path, b.path);
}

bool GrantScope::matches(Capability capability, const std::optional<std::string>& target) const {
  // Decided before any path test, because a device grant is not tied to a target: a missing target
  // or one with ".." makes no difference here.
  if (kind == GrantScopeKind::device) return device_covers(capability);
  // A ".." in the target could climb out of the granted path, which text comparison cannot see.
  if (target && has_parent_component(*target)) return false;
  switch (kind) {
    case GrantScopeKind::device: return false;
    case GrantScopeKind::filesystem_root:
      // A call without a target never matches a scope that has a path. Testing target first also
      // keeps the dereference in lies_under valid.
      return target && filesystem_root_covers(capability) && util::paths::lies_under(*target, path);
    case GrantScopeKind::directory: {
      if (!target || !directory_covers(capability)) return false;
      // The granted directory itself matches for every capability that directory_covers accepts,
      // before the narrower rule for create_file is applied.
      if (same_path(*target, path)) return true;
      // Creating a file is allowed only directly inside the directory. With path "/r", the target
      // "/r/a.txt" matches and "/r/sub/a.txt" does not, while create_directory on "/r/sub/x" goes
      // on to the lies_under test. A target without a parent does not match.
      if (capability == Capability::create_file) {
        auto parent = util::paths::parent(*target);
        return parent && same_path(*parent, path);
      }
      return util::paths::lies_under(*target, path);
    }
    case GrantScopeKind::exact_path:
      // Covers changes to one existing grant path and nothing beneath or beside it: the capability
      // must be patch_file or write_file and the whole path must be equal.
      return target && (capability == Capability::patch_file || capability == Capability::write_file) &&
             same_path(*target, path);
  }
  return false;
}

util::OrderedJson to_json(const GrantScope& scope) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = std::string(scope_tag(scope.kind));
  if (scope.kind != GrantScopeKind::device) out["path"] = scope.path;
  return out;
}

std::uint64_t epoch_millis(const util::Clock& clock) {
  std::int64_t ms = util::now_ms(clock);
  // A negative reading must be caught before the cast, which would wrap it: -1 would become
  // 18446744073709551615, a time far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Leaves approved_constituents unset, and to_json then omits that member altogether.
SessionGrant SessionGrant::make(Capability capability, GrantScope scope, const util::Clock& clock) {
  SessionGrant grant;
  grant.id = util::ids::uuid_v4();
  grant.capability = capability;
  grant.scope = std::move(scope);
  grant.created_at = epoch_millis(clock);
  return grant;
}

SessionGrant SessionGrant::with_constituents(Capability capability, GrantScope scope,
                                             std::vector<Capability> constituents, const util::Clock& clock) {
  SessionGrant grant = make(capability, std::move(scope), clock);
  // Sets the optional even when the list is empty, so to_json writes an empty array here but no
  // member at all for a grant from plain make.
  grant.approved_constituents = std::move(constituents);
  return grant;
}

util::OrderedJson to_json(const SessionGrant& grant) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = grant.id;
  out["capability"] = std::string(snake_name(grant.capability));
  out["scope"] = to_json(grant.scope);
  out["created_at"] = grant.created_at;
  if (grant.approved_constituents) {
    util::OrderedJson list = util::OrderedJson::array();
    for (Capability c : *grant.approved_constituents) list.push_back(std::string(snake_name(c)));
    out["approved_constituents"] = std::move(list);
  }
  return out;
}

}  // namespace permissions
