// The GitHub token lookup: its form, its sources in order, the hosts file's lines and a fake gh of
// the test's own in a trusted folder it controls.
#include "execution/github_token.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/program_root.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using execution::GitHubCredentialBroker;
using execution::TokenLookup;
using test_support::ProgramRoot;
using test_support::TempDir;

const std::string kToken = "ghp_0123456789abcdefABCDEF0123456789wxyz";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TokenLookup lookup_with(std::map<std::string, std::string> variables, std::optional<std::string> home = std::nullopt) {
  TokenLookup lookup;
  lookup.variable = [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  lookup.home = std::move(home);
  return lookup;
}

TEST(TokenFormat, BoundsWhiteSpaceAndControls) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(9, 'a'), false},
      {std::string(10, 'a'), true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"", false},
      {"abcde\tfghij", false},
      {"abcde fghij", false},
      {"abcde\u00a0fghij", false},  // no-break space
      {"abcde\u0085fghij", false},  // next line: white space and a C1 control
      {"abcde\u2028fghij", false},  // line separator
      {"abcde\u3000fghij", false},  // ideographic space
      {"abcde\u0080fghij", false},  // C1 control
      {std::string("abcde\0fghij", 11), false},
      {"abcde\x1f" "fghij", false},
      {"abcde\x7f" "fghij", false},
      {"abcde\xff" "fghij", false},  // not UTF-8
      {"ghp_\u00e9t\u00e9_token", true},
      {"gho_a-b.c/d+e=f%", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitHubCredentialBroker::is_valid_token_format(c.text), c.valid) << c.text.size() << " bytes: " << c.text;
  }
}

TEST(TokenSources, EnvironmentVariablesTrimmedAndCheckedInOrder) {
  const struct {
    std::map<std::string, std::string> variables;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"GH_TOKEN", kToken}, {"GITHUB_TOKEN", "other_token_value"}}, kToken},
      {{{"GH_TOKEN", "  " + kToken + " \n"}}, kToken},
      {{{"GH_TOKEN", "\u3000" + kToken + "\u0085"}}, kToken},
      {{{"GH_TOKEN", "123456789"}, {"GITHUB_TOKEN", kToken}}, kToken},
      {{{"GH_TOKEN", "has a space inside"}, {"GITHUB_TOKEN", kToken}}, kToken},
      {{{"GH_TOKEN", "bad\xff" "bytes_here"}, {"GITHUB_TOKEN", kToken}}, kToken},
      {{{"GITHUB_TOKEN", "\t" + kToken}}, kToken},
      {{{"GH_TOKEN", ""}, {"GITHUB_TOKEN", "short"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup_with(c.variables)), c.expected);
  }
}

TEST(HostsFile, LinesOfTheGitHubSection) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"github.com:\n    oauth_token: " + kToken + "\n    user: me\n", kToken},
      {"github.com:\r\n  oauth_token: " + kToken + "\r\n", kToken},
      {"enterprise.example:\n    oauth_token: other_host_token\ngithub.com:\n    user: me\n    oauth_token: " + kToken +
           "\n",
       kToken},
      {"enterprise.example:\n    oauth_token: other_host_token\n", std::nullopt},
      {"GITHUB.COM:\n  oauth_token: " + kToken + "\n", kToken},
      {"github.com:::\n  oauth_token: " + kToken + "\n", kToken},
      // With a blank after the colon the line is no header: the section state stays closed.
      {"github.com: \n  oauth_token: " + kToken + "\n", std::nullopt},
      // ... or stays open, and a key line at column 0 does not close it.
      {"github.com:\nenterprise.example: \n  oauth_token: " + kToken + "\n", kToken},
      {"github.com:\n  oauth_token: \"" + kToken + "\"\n", kToken},
      {"github.com:\n  oauth_token: '" + kToken + "'\n", kToken},
      {"github.com:\n  oauth_token: \"'" + kToken + "'\"\n", kToken},
      {"github.com:\n  token: " + kToken + "\n", kToken},
      {"github.com:\n  oauth_token:\n  token: " + kToken + "\n", kToken},
      {"github.com:\n  oauth_token: \"\"\n  token: " + kToken + "\n", kToken},
      {"github.com:\n  oauth_token: short\n  token: " + kToken + "\n", std::nullopt},
      {"github.com:\n\toauth_token: " + kToken, kToken},
      // A host nested under another top-level key is not a host section.
      {"hosts:\n  github.com:\n    oauth_token: " + kToken + "\n", std::nullopt},
      {"github.com:\n  user: me\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution::token_from_hosts_file(c.text), c.expected) << c.text;
  }
}

// A fake gh in a folder the test owns, named as the only trusted folder. It records its
// arguments and process id beside itself.
struct FakeGh {
  ProgramRoot bin;
  std::string path;
  explicit FakeGh(const std::string& body) {
    path = bin.path("gh");
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\necho $$ > \"$(dirname \"$0\")/pid\"\n"
                        << body;
    fs::permissions(path, fs::perms(0755));
  }
  bool ran() const { return fs::exists(bin.root / "args"); }
  TokenLookup lookup(std::optional<std::string> home = std::nullopt) const {
    TokenLookup l = lookup_with({}, std::move(home));
    l.trusted_dirs = {bin.str()};
    l.gh_timeout = test_support::kEventWait;  // a gh that answers may take long to start on a busy machine
    return l;
  }
};

TEST(TokenSources, HostsFileBeforeGhAndAnInvalidValueFallsThroughToGh) {
  TempDir home;
  FakeGh gh("echo gh_token_from_the_tool\n");
  ASSERT_TRUE(test_support::write_file(home.file(".config/gh/hosts.yml"), "github.com:\n  oauth_token: " + kToken + "\n"));
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(gh.lookup(home.str())), kToken);
  EXPECT_FALSE(gh.ran());

  ASSERT_TRUE(test_support::write_file(home.file(".config/gh/hosts.yml"), "github.com:\n  oauth_token: bad value\n"));
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(gh.lookup(home.str())), "gh_token_from_the_tool");
  EXPECT_EQ(read_all(gh.bin.root / "args"), "auth token --hostname github.com\n");
}

TEST(TokenSources, HostsFileAsALinkCountsAndAsAFolderOrNonUtf8DoesNot) {
  TempDir home;
  ASSERT_TRUE(test_support::write_file(home.file("real.yml"), "github.com:\n  oauth_token: " + kToken + "\n"));
  fs::create_directories(home.file(".config/gh"));
  fs::create_symlink(home.file("real.yml"), home.file(".config/gh/hosts.yml"));
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup_with({}, home.str())), kToken);

  fs::remove(home.file(".config/gh/hosts.yml"));
  ASSERT_TRUE(test_support::write_file(home.file(".config/gh/hosts.yml"),
                                       "github.com:\n  oauth_token: " + kToken + "\n# \xff\n"));
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup_with({}, home.str())), std::nullopt);

  fs::remove(home.file(".config/gh/hosts.yml"));
  fs::create_directories(home.file(".config/gh/hosts.yml"));
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup_with({}, home.str())), std::nullopt);
}

TEST(TokenSources, GhAuthTokenOnlyCountsWithExitZeroAndAValidToken) {
  const struct {
    std::string body;
    std::optional<std::string> expected;
  } cases[] = {
      {"printf '  " + kToken + "\\n'\n", kToken},
      {"echo " + kToken + "\nexit 1\n", std::nullopt},
      {"echo short\n", std::nullopt},
      {"echo 'two words here'\n", std::nullopt},
      // Invalid UTF-8 is replaced, not refused.
      {"printf '" + kToken + "\\377\\n'\n", kToken + "\ufffd"},
      {"exit 0\n", std::nullopt},
      {"echo " + kToken + " >&2\n", std::nullopt},  // standard error is not read
      {"kill -9 $$\n", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeGh gh(c.body);
    EXPECT_EQ(GitHubCredentialBroker::resolve_token(gh.lookup()), c.expected) << c.body;
    EXPECT_TRUE(gh.ran()) << c.body;
  }
}

// A trusted folder's gh that is a link to another program is not run for the token.
TEST(TokenSources, GhThatLinksToAnotherProgramIsNotRun) {
  FakeGh gh("echo " + kToken + "\n");
  fs::rename(gh.path, gh.bin.path("tool"));
  fs::create_symlink(gh.bin.path("tool"), gh.path);
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(gh.lookup()), std::nullopt);
  EXPECT_FALSE(gh.ran());
}

// Where scripts/test unpacked Debian's own gh (never installed): VORLANTHE_DEBIAN_GH, else the
// user's cache folder.
std::optional<fs::path> debian_gh() {
  fs::path gh;
  if (const char* set = std::getenv("VORLANTHE_DEBIAN_GH")) {
    gh = set;
  } else if (const char* home = std::getenv("HOME")) {
    gh = fs::path(home) / ".cache/vorlanthe/debian-gh/usr/bin/gh";
  }
  if (gh.empty() || ::access(gh.c_str(), X_OK) != 0) return std::nullopt;
  return gh;
}

// The real gh, copied into a trusted folder the test owns, answers `gh auth token` from its own
// hosts file, which it reads as YAML: a file the line subset cannot read (a quoted host key) still
// yields the token through the tool, and gh without a login yields none.
TEST(TokenSources, DebiansGhAnswersAuthTokenFromItsHostsFile) {
  const auto source = debian_gh();
  if (!source) GTEST_SKIP() << "Debian's gh is not unpacked here: run scripts/setup";
  ProgramRoot bin;
  const std::string gh = bin.install("gh", source->string());
  TempDir config;
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"GH_CONFIG_DIR", "GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GH_HOST"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  ::setenv("GH_CONFIG_DIR", config.str().c_str(), 1);
  TokenLookup lookup = lookup_with({});
  lookup.trusted_dirs = {bin.str()};
  lookup.gh_timeout = test_support::kEventWait;

  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup), std::nullopt);  // not logged in
  const std::string hosts = "\"github.com\":\n    oauth_token: \"" + kToken + "\"\n    user: octocat\n";
  EXPECT_EQ(execution::token_from_hosts_file(hosts), std::nullopt);
  ASSERT_TRUE(test_support::write_file(config.file("hosts.yml"), hosts));
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup), kToken);

  for (const auto& s : saved) {
    if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
    else ::unsetenv(s.name.c_str());
  }
}

TEST(TokenSources, HangingGhIsKilledAtTheBound) {
  // It prints a token first, then never exits: the token does not count, and the child is gone.
  FakeGh gh("echo " + kToken + "\nexec sleep 600\n");
  auto lookup = gh.lookup();
  lookup.gh_timeout = std::chrono::seconds(5);  // long enough for the script to print on a busy machine
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  const pid_t pid = std::stoi(read_all(gh.bin.root / "pid"));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(TokenSources, GhThatExitsWhileItsChildHoldsTheOutputOpenStillAnswers) {
  FakeGh gh("echo " + kToken + "\n(sleep 600 &)\nexit 0\n");
  auto lookup = gh.lookup();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup), kToken);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

TEST(TokenSources, GhInsideARootOrTheHomeFolderIsNeverRun) {
  FakeGh gh("echo " + kToken + "\n");
  {
    auto lookup = gh.lookup();
    lookup.roots = {gh.bin.root.parent_path().string()};
    EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup), std::nullopt);
  }
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(gh.lookup(gh.bin.root.parent_path().string())), std::nullopt);
  EXPECT_FALSE(gh.ran());
  // Outside both, it is asked.
  auto lookup = gh.lookup("/nonexistent-home");
  lookup.roots = {"/nonexistent-root"};
  EXPECT_EQ(GitHubCredentialBroker::resolve_token(lookup), kToken);
}

TEST(CredentialTool, OnlyCanonicalRegularFilesOutsideRootsAndHome) {
  ProgramRoot bin;
  const std::string gh = bin.install("gh");
  fs::create_symlink(gh, bin.path("gh-link"));
  fs::create_directories(bin.root / "sub");
  const std::string parent = bin.root.parent_path().string();
  const struct {
    std::string path;
    std::vector<std::string> roots;
    std::optional<std::string> home;
    bool trusted;
  } cases[] = {
      {gh, {}, std::nullopt, true},
      {gh, {"/nonexistent", "/usr"}, "/nonexistent-home", true},
      {gh, {bin.str()}, std::nullopt, false},
      {gh, {"/nonexistent", parent}, std::nullopt, false},
      {gh, {}, parent, false},
      {gh, {}, bin.str() + "/sub/..", false},  // the home folder compared in canonical form too
      {bin.path("gh-link"), {}, std::nullopt, false},
      {bin.str() + "/sub/../gh", {}, std::nullopt, false},
      {bin.path("sub"), {}, std::nullopt, false},
      {bin.path("missing"), {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution::is_trusted_credential_tool(c.path, c.roots, c.home), c.trusted) << c.path;
  }
}

}  // namespace
