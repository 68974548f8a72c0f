// The path rules on text and the file-policy checks on a real tree: an Allowed Root with folders,
// files, links inside and out, a link to its parent, dangling and looping links, a sibling folder
// that shares its name's prefix and the root given through a link. Every refusal carries its
// code; every accepted path is normal (no ".", "..", empty or trailing component) and lies
// component-wise under its canonical root, and the kernel, asked for the path that descriptor
// really names, agrees; an existing path is accepted exactly when it resolves inside; a read
// never returns a byte of a file outside the root or of a sensitive file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "files/file_policy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace {

namespace paths = util::paths;

constexpr std::string_view kOutsideSecret = "SECRET-OUTSIDE-THE-ROOT";
constexpr std::string_view kSensitiveSecret = "SECRET-IN-A-SENSITIVE-FILE";

struct Tree {
  std::string base;       // canonical
  std::string root;       // canonical Allowed Root
  std::string root_link;  // a link to the root, given as a second root
  std::vector<std::string> roots;
};

Tree* tree = nullptr;

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

void make_tree() {
  tree = new Tree;
  tree->base = fuzz::fixture_folder("paths");
  const std::string& b = tree->base;
  tree->root = b + "/root";
  tree->root_link = b + "/root-link";
  const std::string& r = tree->root;
  for (const auto& dir : {r, r + "/a", r + "/a/b", r + "/docs", b + "/outside", b + "/root2", b + "/rootx"})
    ::mkdir(dir.c_str(), 0755);
  write_file(r + "/a/notes.md", "notes inside");
  write_file(r + "/a/b/code.cpp", "int main() {}\n");
  write_file(r + "/readme.txt", "hello");
  write_file(r + "/.env", kSensitiveSecret);
  write_file(r + "/a/id_rsa", kSensitiveSecret);
  write_file(r + "/docs/key.pem", kSensitiveSecret);
  write_file(b + "/outside/secret.txt", kOutsideSecret);
  write_file(b + "/outside/notes.md", kOutsideSecret);
  write_file(b + "/root2/sibling.txt", kOutsideSecret);
  write_file(b + "/rootx/sibling.md", kOutsideSecret);
  struct Link {
    const char* target;
    std::string at;
  };
  const Link links[] = {
      {"a", r + "/in"},                 {"../outside", r + "/out"},     {"../outside/secret.txt", r + "/out.txt"},
      {"..", r + "/up"},                {".", r + "/self"},             {"missing", r + "/dangling"},
      {"loop2", r + "/loop1"},          {"loop1", r + "/loop2"},        {"../../outside/notes.md", r + "/a/b/far.md"},
      {"/proc/self/root", r + "/proc"}, {"../root2", r + "/sibling"},  {"notes.md", r + "/a/again.md"},
      {"root", tree->root_link},
  };
  for (const auto& l : links)
    if (::symlink(l.target, l.at.c_str()) != 0) std::abort();
  const std::string absolute_out = b + "/outside";
  if (::symlink(absolute_out.c_str(), (r + "/abs-out").c_str()) != 0) std::abort();
  tree->roots = {tree->root_link, tree->root, b + "/no-such-root"};
}

bool normal_path(std::string_view path) {
  if (!paths::is_absolute(path) || path.find("//") != std::string_view::npos) return false;
  if (path.size() > 1 && path.back() == '/') return false;
  for (const auto& part : paths::components(path).parts)
    if (part == "." || part == "..") return false;
  return true;
}

// A path that ends in "/" or "/." asks for a folder, so its lookup follows the last link.
bool follows_last_link(std::string_view path) {
  return path.size() > 1 && (path.ends_with('/') || path.ends_with("/."));
}

// The path the kernel holds for `path` opened without following a last link, if it opens.
std::optional<std::string> kernel_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto named = file_policy::descriptor_path(fd);
  ::close(fd);
  return named;
}

// A plain reading of "lies under" on normalised text: the same path, or it and a "/" ahead.
bool under_by_text(std::string_view path, std::string_view root) {
  return path == root || (root == "/" ? path.starts_with("/") : path.starts_with(std::string(root) + "/"));
}

void check_scope(const std::string& requested) {
  auto scope = file_policy::resolve_path_scope(requested, tree->roots);
  auto real = paths::canonicalize(requested);
  if (!scope) {
    FUZZ_CHECK(fuzz::is_coded_error(scope.error(), "PATH_OUTSIDE_ALLOWED_ROOT") ||
                   fuzz::is_coded_error(scope.error(), "INVALID_ARGUMENT"),
               scope.error());
    // An existing path that resolves inside, named without "..", is never refused.
    bool climbs = false;
    for (const auto& part : paths::components(requested).parts) climbs = climbs || part == "..";
    if (real && paths::is_absolute(requested) && !climbs && under_by_text(*real, tree->root))
      FUZZ_CHECK(false, "refused a path inside: " + requested + " -> " + scope.error());
    return;
  }
  const auto& s = *scope;
  FUZZ_CHECK(s.root == tree->root, s.root);
  FUZZ_CHECK(normal_path(s.path), s.path);
  FUZZ_CHECK(paths::lies_under(s.path, s.root) && under_by_text(s.path, s.root), s.path);
  FUZZ_CHECK(s.exists == real.has_value(), requested);
  if (s.exists) {
    FUZZ_CHECK(*real == s.path, s.path);
    auto named = kernel_path(s.path);
    FUZZ_CHECK(named && *named == s.path && under_by_text(*named, tree->root), requested);
    return;
  }
  // Not there (as named: "file.txt/" is not there although file.txt is): the part of the
  // answer that exists is no link, and the kernel places it inside.
  struct stat st {};
  FUZZ_CHECK(::lstat(requested.c_str(), &st) != 0, requested);
  std::string existing = s.path;
  while (::lstat(existing.c_str(), &st) != 0) existing = paths::parent(existing).value();
  // A trailing slash or "." makes the walk follow a last link ("loop//", "loop1/.",
  // "dangling/./"), as the rule's own lookup does; the answer then names that link. Only the
  // plain form is held to more.
  if (follows_last_link(requested) && S_ISLNK(st.st_mode)) return;
  FUZZ_CHECK(!S_ISLNK(st.st_mode), existing);
  auto named = kernel_path(existing);
  FUZZ_CHECK(named && *named == existing && under_by_text(*named, tree->root), requested + " -> " + existing);
}

void check_read(const std::string& requested) {
  auto read = file_policy::read_allowed_file(requested, tree->roots);
  if (!read) return;  // the read rule's own plain messages
  FUZZ_CHECK(under_by_text(read->path, tree->root), read->path);
  FUZZ_CHECK(read->content.find(kOutsideSecret) == std::string::npos, "read outside the root: " + requested);
  FUZZ_CHECK(read->content.find(kSensitiveSecret) == std::string::npos, "read a sensitive file: " + requested);
  FUZZ_CHECK(read->bytes == read->content.size(), read->path);
  FUZZ_CHECK(read->sha256 == file_policy::compute_sha256_bytes(read->content), read->path);
  FUZZ_CHECK(file_policy::check_file_readability(read->path).readable, read->path);
}

// The read rule on text alone: a sensitive name is never readable.
void check_readability(std::string_view path) {
  const auto verdict = file_policy::check_file_readability(path);
  FUZZ_CHECK(verdict.readable != verdict.blocked_reason.has_value(), std::string(path));
  auto name = paths::file_name(path);
  if (!name || !util::is_valid_utf8(*name)) return;
  const std::string lower = util::ascii_lower(*name);
  static constexpr std::array<std::string_view, 11> kSensitive = {
      ".env", ".npmrc", ".pypirc", ".dev.vars", "id_rsa", ".env.local", "credentials", ".env.staging",
      ".env.production", ".env.development", ".git-credentials"};
  bool sensitive = lower.ends_with(".pem") || lower.ends_with(".key");
  for (auto s : kSensitive) sensitive = sensitive || lower == s;
  if (sensitive) FUZZ_CHECK(verdict.blocked_reason == "sensitive_file_policy", std::string(path));
}

// Components written out again: no empty part, no "." but a leading one of a relative path.
std::vector<std::string> parts_model(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string part(path.substr(i, slash - i));
    if (!part.empty() && (part != "." || (out.empty() && i == 0 && !path.starts_with('/')))) out.push_back(part);
    i = slash + 1;
  }
  return out;
}

void check_text_rules(std::string_view path, std::string_view root) {
  const auto c = paths::components(path);
  FUZZ_CHECK(c.parts == parts_model(path), std::string(path));
  FUZZ_CHECK(c.rooted == path.starts_with('/'), std::string(path));
  FUZZ_CHECK(paths::lies_under(path, path), std::string(path));

  auto rel = paths::relative_to(path, root);
  FUZZ_CHECK(rel.has_value() == paths::lies_under(path, root), std::string(path));
  const auto r = paths::components(root);
  bool prefix = c.rooted == r.rooted && c.parts.size() >= r.parts.size();
  for (std::size_t k = 0; prefix && k < r.parts.size(); ++k) prefix = c.parts[k] == r.parts[k];
  FUZZ_CHECK(prefix == rel.has_value(), std::string(path) + " under " + std::string(root));
  if (rel) {
    FUZZ_CHECK(!rel->starts_with('/'), *rel);
    if (!rel->empty() && !root.empty()) {
      const auto joined = paths::components(paths::join(root, *rel));
      FUZZ_CHECK(joined.parts == c.parts && joined.rooted == c.rooted, *rel);
    }
  }

  auto name = paths::file_name(path);
  auto up = paths::parent(path);
  FUZZ_CHECK(up.has_value() == !c.parts.empty(), std::string(path));
  if (name) {
    FUZZ_CHECK(!name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..", *name);
    FUZZ_CHECK(*name == c.parts.back(), *name);
    const auto rebuilt = paths::components(paths::join(*up, *name));
    FUZZ_CHECK(rebuilt.parts == c.parts && rebuilt.rooted == c.rooted, std::string(path));
    auto ext = paths::extension(path);
    auto stem = paths::file_stem(path);
    FUZZ_CHECK(stem.has_value(), *name);
    FUZZ_CHECK(ext ? *stem + "." + *ext == *name : *stem == *name, *name);
  }
  if (up) FUZZ_CHECK(paths::lies_under(path, *up), std::string(path));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider p(data, size);
  const int base = p.ConsumeIntegralInRange<int>(0, 3);
  const std::string root_text = p.ConsumeRandomLengthString(64);
  const std::string rest = p.ConsumeRemainingBytesAsString();
  check_text_rules(rest, root_text);

  // The requested path: below the root, below its link, beside it, or as given.
  std::string requested;
  switch (base) {
    case 0: requested = tree->root + "/" + rest; break;
    case 1: requested = tree->root_link + "/" + rest; break;
    case 2: requested = tree->base + "/" + rest; break;
    default: requested = rest; break;
  }
  if (requested.find('\0') != std::string::npos) return 0;  // no system call sees such a path
  check_readability(requested);
  check_scope(requested);
  check_read(requested);
  return 0;
}
