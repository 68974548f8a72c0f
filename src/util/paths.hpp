// Path rules on path text (never std::filesystem for policy decisions). Paths split into
// components: repeated slashes and "." components (but a leading one) are ignored, a trailing
// slash does not make a component, ".." is kept as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util::paths {

struct Components {
  bool rooted = false;             // starts with "/"
  std::vector<std::string> parts;  // "." only as the first part of a relative path
};
Components components(std::string_view path);

// Last normal component: "/a/b/" -> "b", "/" -> none, "a/.." -> none, "." -> none.
std::optional<std::string> file_name(std::string_view path);
// Path without its last component: "/a/b/" -> "/a", "/a" -> "/", "/" -> none, "a" -> "", "" -> none.
std::optional<std::string> parent(std::string_view path);
// Extension of the file name after its last dot: "a.tar.gz" -> "gz", "a." -> "", none for
// ".bashrc" or no dot.
std::optional<std::string> extension(std::string_view path);
// File name without its extension: "a.tar.gz" -> "a.tar", ".bashrc" -> ".bashrc".
std::optional<std::string> file_stem(std::string_view path);
// Joins: an absolute `rest` replaces `base`; otherwise one "/" between them.
std::string join(std::string_view base, std::string_view rest);
// Component-wise "starts with": "/a/bc" does not lie under "/a/b"; a path lies under itself;
// "/a/b/" lies under "/a/b". A relative path never lies under an absolute root, nor the reverse.
bool lies_under(std::string_view path, std::string_view root);
// The rest of `path` below `root` ("" for the root itself), none when it does not lie under it.
std::optional<std::string> relative_to(std::string_view path, std::string_view root);
bool is_absolute(std::string_view path);
// Canonical form (realpath: every link resolved, must exist).
std::optional<std::string> canonicalize(std::string_view path);

}  // namespace util::paths
