// Development-state inspection of a workspace directory (git through libgit2, stack tags,
// manifests, instruction documents) and the JSON forms of its records.
#include "harness/dev_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness/dev_state_status.hpp"
#include "harness/libgit2.hpp"
#include "harness/repo_identity.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace harness::dev_state {
namespace {

using util::OrderedJson;

OrderedJson optional_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson string_list(const std::vector<std::string>& values) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns nullopt when the file can't be opened or the stream reports a bad read. An empty file
// yields an empty string: inserting zero characters sets the fail flag of buf, not of in, and only
// in is checked.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// The sort has to come first, since std::unique drops only neighbouring duplicates. The order is
// by bytes, so "Cargo.toml" comes before "go.mod".
void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Any lookup error counts as "does not exist". A successful lookup hands over an owned reference,
// which has to be freed even though only its existence matters.
bool reference_exists(git_repository* repo, const char* name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name) != 0) return false;
  git_reference_free(raw);
  return true;
}

// Prefers what origin/HEAD points to, then falls back to guessing by well-known names. Returns
// nullopt when neither gives a name.
std::optional<std::string> default_branch_of(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "refs/remotes/origin/HEAD") == 0) {
    git::Reference origin_head(raw);
    if (git_reference_type(origin_head.get()) == GIT_REFERENCE_SYMBOLIC) {
      const char* target = git_reference_symbolic_target(origin_head.get());
      constexpr std::string_view kPrefix = "refs/remotes/origin/";
      if (target != nullptr && std::string_view(target).starts_with(kPrefix)) {
        // Only the prefix is cut, so a target ending in "origin/feature/x" gives "feature/x",
        // slash included. The target text belongs to the reference, hence the copy into a string
        // before origin_head goes out of scope.
        return std::string(std::string_view(target).substr(kPrefix.size()));
      }
    }
  }
  // The order decides: "main" wins over "master" even if it exists only on the remote side and
  // "master" is a local branch.
  constexpr std::array<std::pair<const char*, const char*>, 4> kCandidates = {{
      {"refs/heads/main", "main"},
      {"refs/remotes/origin/main", "main"},
      {"refs/heads/master", "master"},
      {"refs/remotes/origin/master", "master"},
  }};
  for (const auto& [ref, name] : kCandidates) {
    if (reference_exists(repo, ref)) return std::string(name);
  }
  return std::nullopt;
}

// Fills the status and the three changed-file fields together. When the listing fails, the count
// stays 0 and the list empty, so those zeros mean something only if the status is not Unknown.
void fill_status(git_repository* repo, GitState& git) {
  auto changed = list_changed_paths(repo);
  if (!changed) {
    git.status = GitWorktreeStatus::unknown("GIT_STATUS_ERROR: " + changed.error());
    return;
  }
  for (const auto& path : *changed) {
    // Counted before the checks below, so the count covers paths that never reach the list. With
    // 250 readable paths the count is 250, the list holds 200 and the truncated flag is set.
    ++git.changed_file_count;
    // An entry without a path, or one that is not UTF-8, is counted but not listed, and does not
    // set the truncated flag by itself.
    if (!path || !util::is_valid_utf8(*path)) continue;
    if (git.changed_files.size() >= kMaxChangedFiles) {
      git.changed_files_truncated = true;
      continue;
    }
    git.changed_files.push_back(*path);
  }
  // Decided by the count and not by the list: a worktree whose only changed path is not UTF-8 is
  // still dirty with an empty list.
  git.status = git.changed_file_count > 0 ? GitWorktreeStatus::dirty() : GitWorktreeStatus::clean();
}

}  // namespace

const char* status_word(const GitWorktreeStatus& status) {
  switch (status.state) {
    case GitWorktreeStatus::State::Clean: return "clean";
    case GitWorktreeStatus::State::Dirty: return "dirty";
    case GitWorktreeStatus::State::Unknown: return "unknown";
  }
  return "unknown";
}

// Unknown leaves the switch to reach the last line, the one form that carries the error text,
// quoted and escaped.
std::string status_text(const GitWorktreeStatus& status) {
  switch (status.state) {
    case GitWorktreeStatus::State::Clean: return "Clean";
    case GitWorktreeStatus::State::Dirty: return "Dirty";
    case GitWorktreeStatus::State::Unknown: break;
  }
  return "Unknown { error: " + util::debug_quoted(status.error) + " }";
}

OrderedJson to_json(const GitWorktreeStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["state"] = status_word(status);
  if (status.is_unknown()) out["error"] = status.error;
  return out;
}

// Keys come out in the order they are assigned here, and to_compact_json passes that order on to
// the stored text. Moving a line changes the text produced for an equal state.
OrderedJson to_json(const GitState& git) {
  OrderedJson out = OrderedJson::object();
  out["is_repo"] = git.is_repo;
  out["branch"] = optional_json(git.branch);
  out["head"] = optional_json(git.head);
  out["default_branch"] = optional_json(git.default_branch);
  out["status"] = to_json(git.status);
  out["changed_files"] = string_list(git.changed_files);
  out["changed_file_count"] = git.changed_file_count;
  out["changed_files_truncated"] = git.changed_files_truncated;
  out["remote"] = optional_json(git.remote);
  out["repo_fingerprint"] = optional_json(git.repo_fingerprint);
  out["repo_fingerprint_version"] =
      git.repo_fingerprint_version ? OrderedJson(*git.repo_fingerprint_version) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const DevState& state) {
  OrderedJson out = OrderedJson::object();
  out["observed_at"] = state.observed_at;
  out["git"] = to_json(state.git);
  out["stack_tags"] = string_list(state.stack_tags);
  out["instruction_refs"] = string_list(state.instruction_refs);
  out["manifests"] = string_list(state.manifests);
  return out;
}

// The values are matched to the members by position. Branch and head have the same type, as do the
// two flags, so a swapped pair would still compile. Default branch, remote and fingerprint are not
// part of a baseline.
BaselineGitState baseline_of(const GitState& git) {
  return BaselineGitState{git.is_repo,           git.branch,     git.head, git.status, git.changed_files,
                          git.changed_file_count, git.changed_files_truncated};
}

OrderedJson to_json(const BaselineGitState& baseline) {
  OrderedJson out = OrderedJson::object();
  out["is_repo"] = baseline.is_repo;
  out["branch"] = optional_json(baseline.branch);
  out["head"] = optional_json(baseline.head);
  out["status"] = to_json(baseline.status);
  out["changed_files"] = string_list(baseline.changed_files);
  out["changed_file_count"] = baseline.changed_file_count;
  out["changed_files_truncated"] = baseline.changed_files_truncated;
  return out;
}

std::string to_compact_json(const DevState& state) { return util::compact(to_json(state)); }

// Every step after the open is optional: a part that can't be read leaves its field empty and the
// next step still runs. If the root can't be opened as a repository, the default record is
// returned. Its status reads Clean, so is_repo has to be looked at before the status.
GitState inspect_git_state(const std::string& root) {
  GitState git;
  git::Repository repo = git::open_exact(root);
  if (!repo) return git;
  git.is_repo = true;

  git_reference* head_raw = nullptr;
  // Fails in a repository without commits, which leaves both branch and head empty. On a detached
  // HEAD the reference is not a branch, so head is set and branch stays empty.
  if (git_repository_head(&head_raw, repo.get()) == 0) {
    git::Reference head(head_raw);
    if (git_reference_is_branch(head.get())) {
      const char* name = git_reference_shorthand(head.get());
      if (name != nullptr && util::is_valid_utf8(name)) git.branch = std::string(name);
    }
    if (const git_oid* target = git_reference_target(head.get())) git.head = git::oid_hex(*target);
  }

  git.default_branch = default_branch_of(repo.get());

  // The remote goes through the sanitizer before it enters the record, because the record is later
  // written out as JSON.
  if (const auto url = git::origin_url(repo.get()); url && util::is_valid_utf8(*url)) {
    git.remote = sanitize_git_remote_url(*url);
  }

  const std::optional<std::string> root_commit = repo_identity::find_root_commit_sha(root);
  const char* git_dir = git_repository_path(repo.get());
  // A missing git directory is passed as an empty string and a missing root commit as nullopt. The
  // version is set for every repository that opened.
  git.repo_fingerprint = repo_identity::compute_v3_fingerprint(git_dir != nullptr ? git_dir : "", root_commit);
  git.repo_fingerprint_version = repo_identity::kCurrentVersion;

  fill_status(repo.get(), git);
  return git;
}

// Looks only at entries directly under the root, not in subfolders. Tags may be added twice on the
// way, because the final sort_unique removes repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> inspect_stack_and_manifests(const std::string& root) {
  std::vector<std::string> tags;
  std::vector<std::string> manifests;
  const auto at = [&](const char* name) { return util::paths::join(root, name); };
  const bool shell_folder = is_dir(at(kShellFrameworkFolder));

  if (is_file(at("Cargo.toml"))) {
    manifests.emplace_back("Cargo.toml");
    tags.emplace_back("rust");
  }
  if (is_file(at("package.json"))) {
    manifests.emplace_back("package.json");
    tags.emplace_back("javascript");
    tags.emplace_back("node");
    const std::optional<std::string> content = read_file(at("package.json"));
    if (content && util::is_valid_utf8(*content)) {
      const std::string& text = *content;
      // The text is searched, not parsed as JSON. "typescript" matches anywhere, also inside a
      // longer package name, while the quoted names below need the whole string: "react-dom" alone
      // does not give the react tag.
      if (text.find("typescript") != std::string::npos || is_file(at("tsconfig.json"))) tags.emplace_back("typescript");
      if (text.find("\"react\"") != std::string::npos) tags.emplace_back("react");
      if (text.find("\"vue\"") != std::string::npos) tags.emplace_back("vue");
      if (text.find("\"svelte\"") != std::string::npos) tags.emplace_back("svelte");
      if (text.find(kShellFrameworkScope) != std::string::npos || shell_folder) tags.emplace_back(kShellFrameworkTag);
    }
  } else if (is_file(at("tsconfig.json"))) {
    manifests.emplace_back("tsconfig.json");
    tags.emplace_back("typescript");
  }
  // The flag gives one tag however many files are found: pyproject.toml and requirements.txt make
  // two manifests and a single "python".
  bool python = false;
  for (const char* name : {"pyproject.toml", "requirements.txt", "Pipfile"}) {
    if (is_file(at(name))) {
      manifests.emplace_back(name);
      python = true;
    }
  }
  if (python) tags.emplace_back("python");
  if (is_file(at("go.mod"))) {
    manifests.emplace_back("go.mod");
    tags.emplace_back("go");
  }
  bool worker = false;
  for (const char* name : {"wrangler.jsonc", "wrangler.toml"}) {
    if (is_file(at(name))) {
      manifests.emplace_back(name);
      worker = true;
    }
  }
  if (worker) tags.emplace_back("cloudflare-worker");
  // Repeats the check made under package.json so that the folder alone is enough for the tag.
  if (shell_folder) tags.emplace_back(kShellFrameworkTag);

  sort_unique(tags);
  sort_unique(manifests);
  return {std::move(tags), std::move(manifests)};
}

// The result follows the array's order, so reordering the array changes the snapshots.
std::vector<std::string> inspect_instruction_refs(const std::string& root) {
  static constexpr std::array<const char*, 7> kDocuments = {
      "README.md", "README", "AGENTS.md", "CLAUDE.md", "CONTRIBUTING.md", "HARNESS.md", "ARCHITECTURE.md",
  };
  std::vector<std::string> refs;
  for (const char* name : kDocuments) {
    if (is_file(util::paths::join(root, name))) refs.emplace_back(name);
  }
  return refs;
}

// The time is taken before the inspection starts. The parts are read one after another, so a
// change made meanwhile can show in one part and not in another.
DevState inspect_dev_state(const std::string& root, const util::Clock& clock) {
  DevState state;
  state.observed_at = static_cast<std::uint64_t>(util::unix_seconds(clock));
  state.git = inspect_git_state(root);
  auto [tags, manifests] = inspect_stack_and_manifests(root);
  state.stack_tags = std::move(tags);
  state.manifests = std::move(manifests);
  state.instruction_refs = inspect_instruction_refs(root);
  return state;
}

std::string sanitize_git_remote_url(std::string_view url) {
  const std::string trimmed = util::trim(url);
  if (auto parsed = util::url::parse(trimmed)) {
    // Without credentials the trimmed text is returned as written, not the parser's normalised
    // form.
    if (parsed->username.empty() && parsed->password.empty()) return trimmed;
    parsed->username.clear();
    parsed->password.clear();
    return parsed->href();
  }
  const std::size_t at = trimmed.find('@');
  if (at != std::string::npos) {
    const std::size_t scheme_end = trimmed.find("://");
    if (scheme_end != std::string::npos && scheme_end < at) {
      return trimmed.substr(0, scheme_end) + "://" + trimmed.substr(at + 1);
    }
  }
  return trimmed;
}

}  // namespace harness::dev_state
