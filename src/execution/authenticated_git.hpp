// git fetch and git ls-remote with the user's token: the argument shapes admitted, the repository
// checked once after the approval and again just before the run, and the credential added to the
// child environment as a header scoped to the GitHub host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution/child_environment.hpp"
#include "util/result.hpp"

namespace execution {

// What validation saw of the repository; all empty only for ls-remote against a GitHub URL from
// a folder without a repository.
struct AuthenticatedGitAdmission {
  std::string config_fingerprint;
  std::string git_dir;
  std::string common_dir;
  std::optional<std::string> origin_url;
  std::string work_tree;  // the folder holding the `.git` entry, or empty
};

// True for the program name `git` (lower-cased file name) whose first argument is exactly
// "fetch" or "ls-remote".
bool is_authenticated_git_operation(std::string_view lower_program_name, const std::vector<std::string>& args);

Result<AuthenticatedGitAdmission> validate_authenticated_git_operation(const std::vector<std::string>& args,
                                                                       const std::string& cwd,
                                                                       const std::vector<std::string>& roots);
Result<void> revalidate_authenticated_git_admission(const AuthenticatedGitAdmission& admission, const std::string& cwd,
                                                    const std::vector<std::string>& roots);

// git pointed at exactly the repository the checks read (its git directory and work tree), or,
// where they found none, at no repository at all, so git never looks for one of its own: an
// unscanned repository above, beside or in place of the one found is never read.
Environment pin_git_repository(Environment git_environment, const AuthenticatedGitAdmission& admission);

// "AUTHORIZATION: basic " and the Base64 of "x-access-token:" followed by the token.
std::string github_authorization_header(std::string_view token);

// The plain git environment with the token added as the GitHub host's extra header and every
// setting that could run a program, prompt, or send it elsewhere shut off. Without a token the
// environment is returned unchanged.
Environment add_github_authorization(Environment git_environment, const std::optional<std::string>& token);

// build_git_environment of the request's variables with the token added; without a token,
// exactly build_git_environment.
Environment build_authenticated_git_environment(const std::optional<Environment>& request_env,
                                                const std::optional<std::string>& token);

// A gh child's environment: with a token, GH_TOKEN, the two quieting variables and, when a
// throw-away configuration folder was made, GH_CONFIG_DIR; without one, the environment as it is.
Environment add_gh_credentials(Environment strict_environment, const std::optional<std::string>& token,
                               const std::optional<std::string>& config_dir);

}  // namespace execution
