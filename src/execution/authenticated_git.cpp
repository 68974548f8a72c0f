// Validation and revalidation of authenticated git operations and their environment.
#include "execution/authenticated_git.hpp"

#include <array>

#include "execution/gh_allowlist.hpp"
#include "execution/git_config_rules.hpp"
#include "execution/git_discovery.hpp"
#include "execution/git_environment.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

// Decides whether a git fetch or ls-remote may run with the user's token, and prepares the
// environment it runs in. Validation checks the argument shape and records the repository's
// fingerprint, paths and origin; revalidation discovers the repository again and compares it with
// that record, so it needs the admission from the earlier call. The same admission then pins git
// to that repository. The environment functions take a map by value and return the changed one, so
// they can be chained.
constexpr std::array<std::string_view, 8> kValueFlags{"-C",          "--config-env", "--git-dir",  "--work-tree",
                                                      "--exec-path", "--upload-pack", "--template", "--namespace"};

bool is_forbidden_flag(std::string_view arg) {
  // The prefix test also catches a setting joined to the flag, such as "-ccore.pager=x".
  if (arg == "-c" || arg.starts_with("-c")) return true;
  for (auto flag : kValueFlags) {
    if (arg == flag) return true;
    // The '=' must follow the whole name: "--git-dir=/x" matches, "--git-directory" does not. The
    // size test keeps the index in range.
    if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') return true;
  }
  return false;
}

std::string listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::debug_quoted(items[i]);
  }
  return out + "]";
}

std::string not_github(std::string_view url) {
  return "GIT_REMOTE_NOT_GITHUB: Remote URL '" + std::string(url) + "' is not a valid https://" +
         std::string(kGitHubHost) + " repository";
}

// For targets that go through the remote 'origin'. It needs a repository, an origin and a GitHub
// https URL, in that order, and the first one lacking decides the error.
Result<AuthenticatedGitAdmission> origin_admission(const std::optional<BoundedGitRepository>& repo, const std::string& cwd) {
  if (!repo) return fail("GIT_REPO_INVALID: Cannot find git repository at " + util::lossy_utf8(cwd));
  if (!repo->origin_url) return fail("GIT_REMOTE_UNRESOLVED: Cannot find remote 'origin'");
  if (!is_valid_github_https_url(*repo->origin_url)) return fail(not_github(*repo->origin_url));
  return AuthenticatedGitAdmission{repo->config_fingerprint, repo->git_dir, repo->common_dir, repo->origin_url,
                                   repo->work_tree};
}

// Takes the repository as found, without judging its origin. No repository gives an admission with
// empty fields, and pin_git_repository recognises that by the empty git_dir.
AuthenticatedGitAdmission admission_of(const std::optional<BoundedGitRepository>& repo) {
  if (!repo) return {};
  return {repo->config_fingerprint, repo->git_dir, repo->common_dir, repo->origin_url, repo->work_tree};
}

// Compares the parsed components and rootedness, not the raw text.
bool same_path(const std::string& a, const std::string& b) {
  const auto ca = util::paths::components(a);
  const auto cb = util::paths::components(b);
  return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

// Git applies an http.<url>.* setting only to matching URLs, so the header made with this key is
// not sent to other hosts.
std::string github_key(std::string_view setting) {
  return "http.https://" + std::string(kGitHubHost) + "/." + std::string(setting);
}

}  // namespace

// The subcommand must come first: "git -C dir fetch" gives false here.
bool is_authenticated_git_operation(std::string_view lower_program_name, const std::vector<std::string>& args) {
  return lower_program_name == "git" && !args.empty() && (args[0] == "fetch" || args[0] == "ls-remote");
}

Result<AuthenticatedGitAdmission> validate_authenticated_git_operation(const std::vector<std::string>& args,
                                                                       const std::string& cwd,
                                                                       const std::vector<std::string>& roots) {
  for (const auto& arg : args) {
    if (is_forbidden_flag(arg)) return fail("SECURITY_BLOCKED: Flag '" + arg + "' is forbidden in Git operations");
  }
  // Finding no repository is not yet an error, since ls-remote with a URL can do without one;
  // origin_admission refuses it where it matters.
  auto repo = TRY(discover_repository_bounded(cwd, roots));

  const std::string subcommand = args.empty() ? std::string() : args[0];
  // With no arguments, begin() + 1 would step past the end, so the range becomes end to end.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (subcommand == "fetch") {
    if (rest.empty()) return fail("SECURITY_BLOCKED: 'git fetch' requires explicit target remote 'origin'");
    // Each item is checked before the positions are, so "fetch origin --all" is reported as a
    // flag, not as a bad refspec.
    for (const auto& item : rest) {
      if (!item.empty() && item.front() == '-')
        return fail("SECURITY_BLOCKED: Flags in 'git fetch " + listed(rest) + "' are not permitted in authenticated mode");
    }
    if (rest[0] != "origin") return fail("SECURITY_BLOCKED: 'git fetch' target remote must be 'origin', got '" + rest[0] + "'");
    if (rest.size() > 2) return fail("SECURITY_BLOCKED: 'git fetch' accepts at most 'origin' and a single refspec");
    if (rest.size() == 2 && !is_safe_git_refspec(rest[1]))
      return fail("SECURITY_BLOCKED: Invalid or unsafe refspec '" + rest[1] + "'");
    return origin_admission(repo, cwd);
  }
  if (subcommand == "ls-remote") {
    if (rest.empty()) return fail("SECURITY_BLOCKED: 'git ls-remote' requires explicit target");
    std::string target;
    // Permitted are a lone target, or --tags or --heads followed by one. A lone "--tags" is taken
    // as the target and refused by the last check of this branch.
    if (rest.size() == 1) {
      target = rest[0];
    } else if (rest.size() == 2 && (rest[0] == "--tags" || rest[0] == "--heads")) {
      target = rest[1];
    } else {
      return fail("SECURITY_BLOCKED: 'git ls-remote " + listed(rest) + "' does not match permitted shapes");
    }
    if (target == "origin") return origin_admission(repo, cwd);
    if (target.size() >= 8 && target.starts_with("https://")) {
      if (!is_valid_github_https_url(target)) return fail(not_github(target));
      // The URL itself is the target, so the folder's origin is not checked and the repository may
      // be absent.
      return admission_of(repo);
    }
    return fail("SECURITY_BLOCKED: Invalid ls-remote target '" + target + "'");
  }
  return fail("SECURITY_BLOCKED: Git subcommand '" + subcommand + "' is not permitted in authenticated mode");
}

Result<void> revalidate_authenticated_git_admission(const AuthenticatedGitAdmission& admission, const std::string& cwd,
                                                    const std::vector<std::string>& roots) {
  auto repo = TRY(discover_repository_bounded(cwd, roots));
  // A repository that has since vanished gives empty fields, which differ from those recorded. If
  // there was none either time, the fields are equal and the check passes.
  const AuthenticatedGitAdmission now = admission_of(repo);
  if (now.config_fingerprint != admission.config_fingerprint)
    return fail("SECURITY_BLOCKED: Git repository configuration changed after validation (TOCTOU detected)");
  if (!same_path(now.git_dir, admission.git_dir) || !same_path(now.common_dir, admission.common_dir) ||
      !same_path(now.work_tree, admission.work_tree))
    return fail("SECURITY_BLOCKED: Git repository layout changed after validation (TOCTOU detected)");
  // Compares optionals, so an origin added or removed counts as a change just as an edited URL
  // does.
  if (now.origin_url != admission.origin_url)
    return fail("SECURITY_BLOCKED: Git repository origin remote changed after validation (TOCTOU detected)");
  return ok();
}

Environment pin_git_repository(Environment env, const AuthenticatedGitAdmission& admission) {
  if (admission.git_dir.empty()) {
    // Never a git directory, so git runs outside any repository.
    env["GIT_DIR"] = "/dev/null";
    // A work tree already set in the given environment would otherwise still be passed to git.
    env.erase("GIT_WORK_TREE");
  } else {
    env["GIT_DIR"] = admission.git_dir;
    env["GIT_WORK_TREE"] = admission.work_tree;
  }
  return env;
}

std::string github_authorization_header(std::string_view token) {
  return "AUTHORIZATION: basic " + util::base64_encode("x-access-token:" + std::string(token));
}

Environment add_github_authorization(Environment env, const std::optional<std::string>& token) {
  // Without a token none of the settings below are applied.
  if (!token) return env;
  // Git treats these pairs like -c options, which take precedence over its configuration files.
  // The empty credential.helper clears the helpers configured so far, and the empty proxy values
  // turn proxying off. The declared size must match the list: one entry too few would leave a pair
  // with an empty key.
  const std::array<std::pair<std::string, std::string>, 9> pairs{{
      {github_key("extraheader"), github_authorization_header(*token)},
      {"core.hooksPath", "/dev/null"},
      {"fetch.recurseSubmodules", "false"},
      {"submodule.recurse", "false"},
      {"core.askPass", "/usr/bin/false"},
      {"credential.helper", ""},
      {github_key("sslVerify"), "true"},
      {github_key("proxy"), ""},
      {"remote.origin.proxy", ""},
  }};
  // Git reads exactly this many numbered pairs, here 0 to 8. Numbered variables already in the
  // environment are overwritten at those indices, and higher ones are ignored.
  env["GIT_CONFIG_COUNT"] = std::to_string(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    env["GIT_CONFIG_KEY_" + std::to_string(i)] = pairs[i].first;
    env["GIT_CONFIG_VALUE_" + std::to_string(i)] = pairs[i].second;
  }
  // Leaves out the user's and the system's configuration; the repository's own is still read.
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_SYSTEM"] = "/dev/null";
  env["GIT_ALLOW_PROTOCOL"] = "https";
  // With the terminal prompt off and an askpass program that just fails, a refused token ends in
  // an error instead of a child waiting for input.
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_ASKPASS"] = "/usr/bin/false";
  return env;
}

Environment build_authenticated_git_environment(const std::optional<Environment>& request_env,
                                                const std::optional<std::string>& token) {
  // The token settings go on last, so they overwrite variables of the same name that came from the
  // request.
  return add_github_authorization(build_git_environment(request_env), token);
}

Environment add_gh_credentials(Environment env, const std::optional<std::string>& token,
                               const std::optional<std::string>& config_dir) {
  // The configuration folder is ignored too when there is no token.
  if (!token) return env;
  env["GH_TOKEN"] = *token;
  env["GH_NO_UPDATE_NOTIFIER"] = "1";
  env["GH_PROMPT_DISABLED"] = "1";
  if (config_dir) env["GH_CONFIG_DIR"] = util::lossy_utf8(*config_dir);
  return env;
}

}  // namespace execution
