// Resolving the configured roots once, and finding the root that holds a canonical path.
#include "util/canonical_roots.hpp"

#include "util/paths.hpp"

namespace util::paths {

CanonicalRoots CanonicalRoots::resolve(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& r : configured)
    if (auto c = canonicalize(r)) out.push_back(std::move(*c));
  return CanonicalRoots(std::move(out), configured.empty());
}

std::optional<std::string> CanonicalRoots::holding(std::string_view canonical_path) const {
  for (const auto& r : paths_)
    if (lies_under(canonical_path, r)) return r;
  return std::nullopt;
}

}  // namespace util::paths
