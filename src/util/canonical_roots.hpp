// The Allowed Roots once resolved. Only resolving the configured roots makes one, so a function
// that takes it knows every root is a canonical path and has nothing left to look up; resolving
// again is then a visible choice of the caller (the roots as they are now, after a wait).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::paths {

class CanonicalRoots {
 public:
  // Each configured root canonicalised, in order; roots that do not canonicalise are left out.
  static CanonicalRoots resolve(const std::vector<std::string>& configured);

  // No root was configured at all (not merely none that resolves).
  bool none_configured() const { return none_configured_; }
  bool empty() const { return paths_.empty(); }
  const std::vector<std::string>& paths() const { return paths_; }
  std::vector<std::string>::const_iterator begin() const { return paths_.begin(); }
  std::vector<std::string>::const_iterator end() const { return paths_.end(); }

  // The first root that holds `canonical_path` (whole components), if any.
  std::optional<std::string> holding(std::string_view canonical_path) const;

  friend bool operator==(const CanonicalRoots& roots, const std::vector<std::string>& paths) {
    return roots.paths_ == paths;
  }

 private:
  CanonicalRoots(std::vector<std::string> paths, bool none_configured)
      : paths_(std::move(paths)), none_configured_(none_configured) {}

  std::vector<std::string> paths_;
  bool none_configured_ = true;
};

}  // namespace util::paths
