// Session grants and the scopes that grants and approvals cover, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "permissions/capabilities.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace permissions {

enum class GrantScopeKind : std::uint8_t { device, filesystem_root, directory, exact_path };

struct GrantScope {
  GrantScopeKind kind = GrantScopeKind::device;
  std::string path;  // empty and unused for the device scope

  static GrantScope device() { return {}; }
  static GrantScope filesystem_root(std::string p) { return {GrantScopeKind::filesystem_root, std::move(p)}; }
  static GrantScope directory(std::string p) { return {GrantScopeKind::directory, std::move(p)}; }
  static GrantScope exact_path(std::string p) { return {GrantScopeKind::exact_path, std::move(p)}; }

  // Whether a grant of this scope covers `capability` on `target` (paths compared component by
  // component); see the table in grants.cpp.
  bool matches(Capability capability, const std::optional<std::string>& target) const;
};

std::string_view scope_tag(GrantScopeKind kind);

// Same kind and, for the kinds with a path, the same path component by component (a trailing or
// repeated separator and "." components make no difference).
bool same_scope(const GrantScope& a, const GrantScope& b);

// Whether a path has a ".." component, which could climb out of a granted path.
bool has_parent_component(std::string_view path);

// Paths equal component by component ("/r/./a" equals "/r//a/").
bool same_path(std::string_view a, std::string_view b);

// {"type": tag} for the device scope, {"type": tag, "path": path} otherwise.
util::OrderedJson to_json(const GrantScope& scope);

struct SessionGrant {
  std::string id;
  Capability capability = Capability::get_device_info;
  GrantScope scope;
  std::uint64_t created_at = 0;
  std::optional<std::vector<Capability>> approved_constituents;

  // A fresh id, now in milliseconds (0 before the epoch), no constituents.
  static SessionGrant make(Capability capability, GrantScope scope, const util::Clock& clock = util::default_clock());
  static SessionGrant with_constituents(Capability capability, GrantScope scope, std::vector<Capability> constituents,
                                        const util::Clock& clock = util::default_clock());
};

// id, capability, scope, created_at and, only when present, approved_constituents.
util::OrderedJson to_json(const SessionGrant& grant);

// Milliseconds since the epoch, 0 when the clock reads earlier.
std::uint64_t epoch_millis(const util::Clock& clock = util::default_clock());

}  // namespace permissions
