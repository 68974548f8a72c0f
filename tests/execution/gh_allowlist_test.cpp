// The gh allow-list and the GitHub reference validators, as tables.
#include "execution/gh_allowlist.hpp"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// Joins the arguments with single blanks behind "gh", so a failing row prints as the command it
// stands for: {"pr", "list"} gives "gh pr list". An empty argument shows only as a doubled blank,
// and an empty list as plain "gh".
std::string label(const Args& args) {
  std::string out = "gh";
  for (const auto& a : args) out += " " + a;
  return out;
}

// The first two words must form a listed pair in lower case, and a repository, host or URL named
// after them must belong to github.com. A flag without its value is refused (a trailing -R), and
// so is the glued -Rowner/repo, while --repo=owner/repo passes. The value of --label is not
// exempt: a/b passes, a/b/c does not.
TEST(GhAllowList, AcceptsOnlyTheReadOperationsOnTheGitHubHost) {
  // The accepted URL form. The refused URL rows each change one part of it: the scheme, a user
  // name, the port or the host.
  const std::string pr_url = "https://github.com/owner/repo/pull/12";
  struct Case {
    Args args;
    bool allowed;
  };
  const std::vector<Case> cases{
      {{"pr", "list"}, true},
      {{"issue", "view", "12"}, true},
      {{"release", "list"}, true},
      {{"run", "view"}, true},
      {{"repo", "view"}, true},
      {{"auth", "status"}, true},
      {{"pr", "create"}, false},
      {{"auth", "token"}, false},
      {{"api", "user"}, false},
      {{"repo", "clone", "owner/repo"}, false},
      {{}, false},
      {{"pr"}, false},
      {{"PR", "list"}, false},
      {{"pr", "list", "-R", "owner/repo"}, true},
      {{"pr", "list", "--repo", "owner/repo"}, true},
      {{"pr", "list", "--repo=owner/repo"}, true},
      {{"pr", "list", "-R"}, false},
      {{"pr", "list", "-R", ".hidden/repo"}, false},
      {{"pr", "list", "-R", "a/b/c"}, false},
      {{"pr", "list", "-R", "owner/repo.git"}, true},
      {{"pr", "list", "-R", "github.com/owner/repo"}, true},
      {{"pr", "list", "-R", "Owner/REPO"}, true},
      {{"auth", "status", "--hostname", "GITHUB.COM"}, true},
      {{"auth", "status", "--hostname", "example.com"}, false},
      {{"auth", "status", "--hostname"}, false},
      {{"auth", "status", "-h", "github.com"}, true},
      {{"auth", "status", "--hostname=GitHub.com"}, true},
      {{"auth", "status", "--hostname=example.com"}, false},
      {{"pr", "view", pr_url}, true},
      {{"pr", "view", "http://github.com/owner/repo/pull/12"}, false},
      {{"pr", "view", "https://user@github.com/owner/repo/pull/12"}, false},
      {{"pr", "view", "https://github.com:8443/owner/repo/pull/12"}, false},
      {{"pr", "view", "https://example.com/owner/repo/pull/12"}, false},
      {{"issue", "list", "--label", "a/b"}, true},
      {{"issue", "list", "--label", "a/b/c"}, false},
      {{"issue", "list", "--search", "text"}, true},
      {{"pr", "view", "1", "-W"}, false},
      {{"pr", "view", "1", "--web"}, false},
      {{"pr", "view", "1", "--show-token=x"}, false},
      {{"pr", "view", "-t"}, false},
      {{"pr", "list", "-Rowner/repo"}, false},
      {{"pr", "list", "", "x"}, true},
  };
  // EXPECT keeps going after a wrong row, so one run shows every row that differs.
  for (const auto& c : cases) EXPECT_EQ(execution::is_allowed_gh_operation(c.args), c.allowed) << label(c.args);
}

// Each text goes through all three validators, and the columns run from loosest to strictest: in
// this table a text that passes https also passes web, and one that passes web also passes
// specifier.
TEST(GitHubReferences, RepoSpecifiersWebUrlsAndStrictHttpsUrls) {
  struct Case {
    std::string text;
    bool specifier;
    // Needs https, the host github.com in any letter case, no user, and either no port or 443. A
    // longer path, a query or a fragment is still accepted.
    bool web;
    // Also refuses what may follow the repository, even a bare "?", and an owner that starts with
    // a dot.
    bool https;
  };
  const std::vector<Case> cases{
      {"owner/repo", true, false, false},
      {"  owner/repo\t", true, false, false},
      {"owner/r.git.git", true, false, false},
      {"owner/.git", false, false, false},
      {"github.com/owner/repo", true, false, false},
      {"example.com/owner/repo", false, false, false},
      {"own.er/repo", false, false, false},
      {"ówner/répo", true, false, false},
      {"owner/", false, false, false},
      {"/repo", false, false, false},
      {"a/b/c/d", false, false, false},
      {"https://github.com/owner/repo", true, true, true},
      {"https://github.com/owner/repo.git", true, true, true},
      {"https://GitHub.com:443/owner/repo", true, true, true},
      {"https://github.com/owner/repo?x", true, true, false},
      {"https://github.com/owner/repo?", true, true, false},
      {"https://github.com/owner/repo#top", true, true, false},
      {"https://github.com/owner/repo/pull/1", true, true, false},
      {"https://github.com/.x/repo", true, true, false},
      {"https://github.com/a..b/repo", false, false, false},
      {"https://github.com/owner", false, false, false},
      {"https://github.com/owner/.git", false, false, false},
      {"http://github.com/owner/repo", false, false, false},
      {"https://user:pw@github.com/owner/repo", false, false, false},
      {"https://github.com:8443/owner/repo", false, false, false},
      {"https://github.com.evil/owner/repo", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution::is_valid_github_repo_specifier(c.text), c.specifier) << c.text;
    EXPECT_EQ(execution::is_valid_github_web_url(c.text), c.web) << c.text;
    EXPECT_EQ(execution::is_valid_github_https_url(c.text), c.https) << c.text;
  }
}

}  // namespace
