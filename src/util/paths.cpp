// Component-wise path rules on text, and realpath canonicalisation.
#include "util/paths.hpp"

#include <climits>
#include <cstdlib>

namespace util::paths {

Components components(std::string_view path) {
  Components out;
  out.rooted = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  // The bound includes `path.size()` so that an empty path or a trailing slash yields one last
  // empty part, which is dropped. For "/a//b/" the parts are "", "a", "", "b", "", leaving a and
  // b.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty()) {
      // A leading "." of a relative path is kept, as it names the current folder.
      if (part != "." || (first && !out.rooted)) out.parts.emplace_back(part);
      first = false;
    }
    if (slash == path.size()) break;
    i = slash + 1;
  }
  return out;
}

namespace {

// Rebuilds text from the first `count` parts, which must not exceed the number held. With none
// left, a rooted path gives "/" and a relative one gives "".
std::string assemble(const Components& c, std::size_t count) {
  std::string out = c.rooted ? "/" : "";
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out.push_back('/');
    out += c.parts[k];
  }
  return out;
}

bool is_normal(const std::string& part) { return part != "." && part != ".."; }

}  // namespace

std::optional<std::string> file_name(std::string_view path) {
  auto c = components(path);
  if (c.parts.empty() || !is_normal(c.parts.back())) return std::nullopt;
  return c.parts.back();
}

std::optional<std::string> parent(std::string_view path) {
  auto c = components(path);
  if (c.parts.empty()) return std::nullopt;
  return assemble(c, c.parts.size() - 1);
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // Uses the same test as `extension`, so the two always agree on where a name splits: "a.tar.gz"
  // gives "a.tar" and "gz".
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::string join(std::string_view base, std::string_view rest) {
  // The empty-base case also protects `out.back()` below, which is undefined on an empty string.
  if (is_absolute(rest) || base.empty()) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += rest;
  return out;
}

std::optional<std::string> relative_to(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  // The size test keeps `p.parts[k]` within bounds in the loop. For "/a/b/c" and root "/a", one
  // part matches and the remaining two give "b/c".
  if (p.rooted != r.rooted || p.parts.size() < r.parts.size()) return std::nullopt;
  for (std::size_t k = 0; k < r.parts.size(); ++k)
    if (p.parts[k] != r.parts[k]) return std::nullopt;
  std::string out;
  for (std::size_t k = r.parts.size(); k < p.parts.size(); ++k) {
    if (!out.empty()) out.push_back('/');
    out += p.parts[k];
  }
  return out;
}

bool lies_under(std::string_view path, std::string_view root) { return relative_to(path, root).has_value(); }

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> canonicalize(std::string_view path) {
  std::string text(path);
  // An embedded NUL would end the C string early, and `realpath` would then resolve a shorter path
  // than the one given.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer `realpath` allocates the result itself, so it must be copied and then
  // released with `free`.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace util::paths
