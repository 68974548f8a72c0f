// Scope authority: the canonical directories an operation may act under, built from its
// workspace's sandbox scope; and the operation trust context (authority plus effective policy).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "permissions/trust/policy.hpp"
#include "util/result.hpp"

namespace trust {

struct ScopeBoundaryError {
  std::string code = "SCOPE_BOUNDARY";
  std::string message;
  std::string path;  // lossy UTF-8
  SandboxScope scope = SandboxScope::workspace;

  // "{code}: {message}"
  std::string to_string() const { return code + ": " + message; }
};

// The canonical form of a directory (a link to a directory counts), else a SCOPE_CONFIG_INVALID text.
Result<std::string> canonical_directory(const std::string& path);

struct ScopeAuthority {
  std::vector<std::string> roots;  // canonical, in the order given, without duplicates
  std::optional<std::string> canonical_workspace_root;  // the workspace scope's one root
  SandboxScope scope = SandboxScope::device;

  static Result<ScopeAuthority> from_effective(const EffectiveTrustPolicy& policy,
                                               const std::vector<std::string>& allowed_roots);
  static Result<ScopeAuthority> allowed_roots(const std::vector<std::string>& roots);
  static ScopeAuthority device();

  // Nothing when `path` lies inside the scope once resolved (existing part canonicalised, the
  // missing tail appended as plain names); the caller keeps working with its own path.
  std::expected<void, ScopeBoundaryError> authorize_path(const std::string& path) const;
};

struct OperationTrustContext {
  ScopeAuthority authority;
  EffectiveTrustPolicy policy;

  static Result<OperationTrustContext> make(EffectiveTrustPolicy policy, const std::vector<std::string>& allowed_roots);
};

// Inside a trust context its authority's roots as text; outside one the configured roots unchanged.
std::vector<std::string> effective_execution_roots(const std::optional<OperationTrustContext>& context,
                                                   const std::vector<std::string>& configured_roots);

}  // namespace trust
