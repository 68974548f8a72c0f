// The small read-only part of the GitHub command-line tool that may run, and the validators of
// GitHub repository references it and the git checks share. Pure: no file, no network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace execution {

// The host name of the public GitHub web site; compared in ASCII without regard to case.
inline constexpr std::string_view kGitHubHost = "github.com";

bool is_allowed_gh_operation(const std::vector<std::string>& args);
// owner/name, host/owner/name with the GitHub host, or a GitHub URL.
bool is_valid_github_repo_specifier(std::string_view text);
// An https URL of the GitHub host whose path starts with owner and repository.
bool is_valid_github_web_url(std::string_view text);
// An https URL of the GitHub host naming exactly one repository and nothing else.
bool is_valid_github_https_url(std::string_view text);

// The options gh is never given: they would print the token or open a browser.
bool is_gh_token_flag(std::string_view lower_arg);
bool is_gh_web_flag(std::string_view lower_arg);
// An argument of 3 or more bytes, "-" then anything but "-".
bool is_clustered_short_flag(std::string_view arg);
// The arguments that do not begin with "-" (the empty one counts), in order.
std::vector<std::string> gh_positionals(const std::vector<std::string>& args);

}  // namespace execution
