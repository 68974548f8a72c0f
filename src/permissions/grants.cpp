// Session grant and grant scope records.
#include "permissions/grants.hpp"

#include <string_view>

#include "util/ids.hpp"

namespace permissions {
namespace {

// Normal components of a path: separators collapsed, "." dropped (a leading "." kept, as a
// relative path's marker), ".." kept as written.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (start == i) break;
    std::string_view part = path.substr(start, i - start);
    bool leading = first && path.front() != '/';
    first = false;
    if (part == "." && !leading) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::string_view scope_tag(GrantScopeKind kind) {
  switch (kind) {
    case GrantScopeKind::device: return "device";
    case GrantScopeKind::filesystem_root: return "filesystem_root";
    case GrantScopeKind::directory: return "directory";
    case GrantScopeKind::exact_path: return "exact_path";
  }
  return "device";
}

bool same_scope(const GrantScope& a, const GrantScope& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == GrantScopeKind::device) return true;
  return components(a.path) == components(b.path);
}

util::OrderedJson to_json(const GrantScope& scope) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = std::string(scope_tag(scope.kind));
  if (scope.kind != GrantScopeKind::device) out["path"] = scope.path;
  return out;
}

std::uint64_t epoch_millis(const util::Clock& clock) {
  std::int64_t ms = util::now_ms(clock);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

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
