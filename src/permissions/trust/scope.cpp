// Building scope authorities and checking paths against them.
#include "permissions/trust/scope.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "harness/workspace_access.hpp"
#include "permissions/grants.hpp"
#include "permissions/trust/resolve.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace trust {
namespace {

// Turns an effective trust policy into a set of canonical root directories and judges requested
// paths against it. OperationTrustContext::make calls from_effective, which sends workspace and
// configured roots through canonical_directory; authorize_path later resolves the requested path
// with resolve_like_authority, so the containment test compares two resolved forms. Bad
// configuration comes back as a SCOPE_CONFIG_INVALID text, a refused path as a ScopeBoundaryError
// that carries the authority's scope. The roots are fixed when the authority is built, whereas a
// path is resolved again on each check.
ScopeBoundaryError refusal(const ScopeAuthority& authority, std::string message, const std::string& path) {
  return {"SCOPE_BOUNDARY", std::move(message), util::lossy_utf8(path), authority.scope};
}

}  // namespace

Result<std::string> canonical_directory(const std::string& path) {
  auto resolved = harness::workspace::resolve_path(path);
  if (!resolved) {
    return fail("SCOPE_CONFIG_INVALID: Directory '" + util::lossy_utf8(path) + "' cannot be resolved: " +
                resolved.error());
  }
  struct stat st {};
  // Resolving a path does not tell a file from a directory, so the type is tested separately. A
  // directory that vanished after it was resolved ends in the same error.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("SCOPE_CONFIG_INVALID: '" + util::lossy_utf8(*resolved) + "' is not a directory");
  }
  return *resolved;
}

Result<ScopeAuthority> ScopeAuthority::from_effective(const EffectiveTrustPolicy& policy,
                                                      const std::vector<std::string>& allowed_roots) {
  switch (policy.sandbox_scope) {
    case SandboxScope::workspace: {
      // Only this scope needs canonical_root; a policy without one can still build the other two.
      if (!policy.canonical_root) {
        return fail("SCOPE_CONFIG_INVALID: Workspace scope requires a registered workspace root");
      }
      auto root = TRY(canonical_directory(*policy.canonical_root));
      return ScopeAuthority{{root}, root, SandboxScope::workspace};
    }
    case SandboxScope::allowed_roots: return ScopeAuthority::allowed_roots(allowed_roots);
    case SandboxScope::device: return device();
  }
  return device();
}

Result<ScopeAuthority> ScopeAuthority::allowed_roots(const std::vector<std::string>& roots) {
  if (roots.empty()) return fail("SCOPE_CONFIG_INVALID: AllowedRoots scope requires at least one configured root");
  ScopeAuthority authority{{}, std::nullopt, SandboxScope::allowed_roots};
  for (const auto& configured : roots) {
    // One directory that cannot be resolved fails the whole list, so an authority is never built
    // from part of the configuration.
    auto root = TRY(canonical_directory(configured));
    // Duplicates are looked for after canonicalisation, so a link and its target count as one
    // root: with /b linking to /a, the list /a, /b, /c becomes /a, /c.
    bool seen = std::any_of(authority.roots.begin(), authority.roots.end(),
                            [&](const std::string& r) { return permissions::same_path(r, root); });
    if (!seen) authority.roots.push_back(root);
  }
  return authority;
}

// authorize_path returns before it compares roots in this scope; the "/" entry matters to
// effective_execution_roots, which hands it out.
ScopeAuthority ScopeAuthority::device() { return {{"/"}, std::nullopt, SandboxScope::device}; }

Result<std::string> resolve_like_authority(const std::string& path) {
  // Canonicalising reads links and nothing else; a stat of the path would follow them and look
  // up whatever lies outside the roots before the check could refuse it.
  if (auto canonical = harness::workspace::resolve_path(path)) return std::move(*canonical);
  // Walk up to the nearest ancestor that resolves; the missing names go back on as plain names.
  const std::string no_ancestor = "Path '" + util::lossy_utf8(path) + "' has no resolvable existing ancestor";
  std::string current = path;
  std::vector<std::string> missing;
  // Each round moves one name from current to missing, last name first. For /w/new/a.txt, where
  // only /w exists and links to /data/w, missing holds a.txt, new; the reverse walk then builds
  // /data/w/new/a.txt.
  while (true) {
    auto name = util::paths::file_name(current);
    if (!name) return fail(no_ancestor);
    missing.push_back(*name);
    auto parent = util::paths::parent(current);
    if (!parent) return fail(no_ancestor);
    current = *parent;
    if (auto canonical = harness::workspace::resolve_path(current)) {
      std::string resolved = std::move(*canonical);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = util::paths::join(resolved, *it);
      return resolved;
    }
  }
}

std::expected<void, ScopeBoundaryError> ScopeAuthority::authorize_path(const std::string& path) const {
  const std::string shown = util::lossy_utf8(path);
  if (!util::paths::is_absolute(path)) {
    return std::unexpected(refusal(*this, "Relative path '" + shown + "' must be resolved before scope authorization", path));
  }
  // A NUL byte would make every system call see a shorter path than the one checked here.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(refusal(
        *this, "Path '" + shown + "' cannot be canonicalized: file name contained an unexpected NUL byte", path));
  }

  auto resolved = resolve_like_authority(path);
  if (!resolved) return std::unexpected(refusal(*this, resolved.error(), path));

  // Device scope skips only the containment test: a relative path, a NUL byte or an unresolvable
  // path has already been refused above.
  if (scope == SandboxScope::device) return {};
  for (const auto& root : roots) {
    if (util::paths::lies_under(*resolved, root)) return {};
  }
  // This refusal reports the resolved path, unlike the earlier ones, so a link that leads out of
  // the roots shows its target.
  return std::unexpected(refusal(*this,
                                 "Path '" + util::lossy_utf8(*resolved) + "' is outside the selected " +
                                     std::string(scope_debug_name(scope)) + " authority scope",
                                 *resolved));
}

Result<OperationTrustContext> OperationTrustContext::make(EffectiveTrustPolicy policy,
                                                          const std::vector<std::string>& allowed_roots) {
  // The authority must be built first, because the next line moves policy away.
  auto authority = TRY(ScopeAuthority::from_effective(policy, allowed_roots));
  return OperationTrustContext{std::move(authority), std::move(policy)};
}

std::vector<std::string> effective_execution_roots(const std::optional<OperationTrustContext>& context,
                                                   const std::vector<std::string>& configured_roots) {
  if (!context) return configured_roots;
  std::vector<std::string> roots;
  roots.reserve(context->authority.roots.size());
  for (const auto& root : context->authority.roots) roots.push_back(util::lossy_utf8(root));
  return roots;
}

}  // namespace trust
