// The specification's path rules, on path text (never std::filesystem for policy decisions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util::paths {

// Last normal component: "/a/b/" -> "b", "/" -> none, "a/.." -> none.
std::optional<std::string> file_name(std::string_view path);
// Path without its last component: "/a/b/" -> "/a", "/a" -> "/", "/" -> none, "a" -> "".
std::optional<std::string> parent(std::string_view path);
// Extension of the file name after its last dot, none for ".bashrc" or no dot.
std::optional<std::string> extension(std::string_view path);
// File name without its extension.
std::optional<std::string> file_stem(std::string_view path);
// Joins: an absolute `rest` replaces `base`.
std::string join(std::string_view base, std::string_view rest);
// Component-wise "starts with": "/a/bc" does not lie under "/a/b"; a path lies under itself.
bool lies_under(std::string_view path, std::string_view root);
bool is_absolute(std::string_view path);
// Canonical form (realpath: every link resolved, must exist).
std::optional<std::string> canonicalize(std::string_view path);

}  // namespace util::paths
