// Changed paths of a work tree. libgit2 1.5 leaks about 20 KB inside every status or diff call
// that loads the repository's submodules all at once (a configuration iterator's regular
// expression is never freed). So the status is listed without submodules, and each gitlink is
// added back from calls that look one submodule up by its path, which do not leak.
#include "harness/dev_state_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "harness/libgit2.hpp"
#include "util/paths.hpp"

namespace harness::dev_state {
namespace {

// Submodules inside submodules are followed this deep at most (a work tree cannot nest itself,
// but links are not followed either).
constexpr int kMaxSubmoduleDepth = 8;

constexpr unsigned kWorkTreeMoved = GIT_SUBMODULE_STATUS_WD_DELETED | GIT_SUBMODULE_STATUS_WD_MODIFIED;

// The status list's order: paths by bytes, or by bytes folded to lower case in a repository
// whose index ignores case.
bool path_before(const std::string& a, const std::string& b, bool ignore_case) {
  if (!ignore_case) return a < b;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// A submodule's entry joins the list at its place, once.
void add_changed(std::vector<ChangedPath>& changed, const std::string& path, bool ignore_case) {
  auto at = changed.begin();
  for (; at != changed.end(); ++at) {
    if (*at && **at == path) return;
    if (*at && path_before(path, **at, ignore_case)) break;
  }
  changed.insert(at, path);
}

// diff.ignoreSubmodules, which decides for every submodule when it holds a known value.
std::optional<git_submodule_ignore_t> configured_ignore_rule(git_repository* repo) {
  static constexpr git_configmap kRules[] = {
      {GIT_CONFIGMAP_FALSE, nullptr, GIT_SUBMODULE_IGNORE_NONE},
      {GIT_CONFIGMAP_TRUE, nullptr, GIT_SUBMODULE_IGNORE_ALL},
      {GIT_CONFIGMAP_STRING, "none", GIT_SUBMODULE_IGNORE_NONE},
      {GIT_CONFIGMAP_STRING, "untracked", GIT_SUBMODULE_IGNORE_UNTRACKED},
      {GIT_CONFIGMAP_STRING, "dirty", GIT_SUBMODULE_IGNORE_DIRTY},
      {GIT_CONFIGMAP_STRING, "all", GIT_SUBMODULE_IGNORE_ALL},
  };
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
  const git::Config config(raw);
  int rule = 0;
  if (git_config_get_mapped(&rule, config.get(), "diff.ignoreSubmodules", kRules, std::size(kRules)) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return static_cast<git_submodule_ignore_t>(rule);
}

Result<std::vector<ChangedPath>> list_changed(git_repository* repo, bool include_untracked, int depth);

// Paths whose gitlink differs between HEAD and the index (added, removed, moved, replaced).
Result<std::vector<std::string>> staged_gitlinks(git_repository* repo, git_index* index) {
  git_tree* tree_raw = nullptr;
  git_reference* head_raw = nullptr;
  int rc = git_repository_head(&head_raw, repo);
  if (rc == 0) {
    git::Reference head(head_raw);
    git_object* peeled = nullptr;
    rc = git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE);
    if (rc != 0) return fail(git::describe_error(rc));
    tree_raw = reinterpret_cast<git_tree*>(peeled);
  } else if (rc != GIT_EUNBORNBRANCH && rc != GIT_ENOTFOUND) {
    return fail(git::describe_error(rc));
  }
  const git::Tree tree(tree_raw);
  git_diff* diff_raw = nullptr;
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  rc = git_diff_tree_to_index(&diff_raw, repo, tree.get(), index, &opts);
  if (rc != 0) return fail(git::describe_error(rc));
  const git::Diff diff(diff_raw);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->old_file.mode != GIT_FILEMODE_COMMIT && delta->new_file.mode != GIT_FILEMODE_COMMIT) continue;
    paths.emplace_back(delta->old_file.path);
  }
  return paths;
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the work tree of the submodule at `path` differs from the superproject's index: its
// folder is gone, its checkout moved, or (under its ignore rule) its own status has a change.
Result<bool> work_tree_changed(git_repository* repo, const char* path,
                               std::optional<git_submodule_ignore_t> configured, int depth) {
  git_submodule* raw = nullptr;
  int rc = git_submodule_lookup(&raw, repo, path);
  if (rc != 0) return fail(git::describe_error(rc));
  const git::Submodule submodule(raw);
  const git_submodule_ignore_t rule = configured.value_or(git_submodule_ignore(submodule.get()));
  if (rule == GIT_SUBMODULE_IGNORE_ALL) return false;

  // Asked without its dirt: the dirty check would list the submodule's own submodules at once.
  unsigned status = 0;
  rc = git_submodule_status(&status, repo, path, GIT_SUBMODULE_IGNORE_DIRTY);
  if (rc != 0) return fail(git::describe_error(rc));
  if ((status & kWorkTreeMoved) != 0) return true;
  if (rule == GIT_SUBMODULE_IGNORE_DIRTY) return false;
  const bool populated = (status & GIT_SUBMODULE_STATUS_IN_WD) != 0 &&
                         (status & GIT_SUBMODULE_STATUS_WD_UNINITIALIZED) == 0;
  const char* workdir = git_repository_workdir(repo);
  if (!populated || workdir == nullptr || depth >= kMaxSubmoduleDepth) return false;
  const std::string folder = util::paths::join(workdir, path);
  if (!is_real_directory(folder)) return false;
  git::Repository inner = git::open_exact(folder);
  if (!inner) return false;
  const auto inner_changed = TRY(list_changed(inner.get(), rule == GIT_SUBMODULE_IGNORE_NONE, depth + 1));
  return !inner_changed.empty();
}

Result<std::vector<ChangedPath>> list_changed(git_repository* repo, bool include_untracked, int depth) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  if (include_untracked) opts.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  int rc = git_status_list_new(&raw, repo, &opts);
  if (rc != 0) return fail(git::describe_error(rc));
  std::vector<ChangedPath> changed;
  {
    git::StatusList list(raw);
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      if (entry == nullptr || (static_cast<unsigned>(entry->status) & kChangedMask) == 0) continue;
      const git_diff_delta* delta = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
      const char* path = delta != nullptr ? delta->old_file.path : nullptr;
      changed.push_back(path != nullptr ? ChangedPath(path) : std::nullopt);
    }
  }

  git_index* index_raw = nullptr;
  rc = git_repository_index(&index_raw, repo);
  if (rc != 0) return fail(git::describe_error(rc));
  const git::Index index(index_raw);
  const bool ignore_case = (git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0;

  const auto staged = TRY(staged_gitlinks(repo, index.get()));
  for (const auto& path : staged) add_changed(changed, path, ignore_case);

  // Copied first: a submodule lookup may read the index again and move its entries.
  std::vector<std::string> gitlinks;
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT && GIT_INDEX_ENTRY_STAGE(entry) == 0) {
      gitlinks.emplace_back(entry->path);
    }
  }
  const auto configured = configured_ignore_rule(repo);
  for (const auto& path : gitlinks) {
    const bool moved = TRY(work_tree_changed(repo, path.c_str(), configured, depth));
    if (moved) add_changed(changed, path, ignore_case);
  }
  return changed;
}

}  // namespace

Result<std::vector<ChangedPath>> list_changed_paths(git_repository* repo) { return list_changed(repo, true, 0); }

}  // namespace harness::dev_state
