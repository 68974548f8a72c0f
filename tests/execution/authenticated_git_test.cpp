// Authenticated git: the admitted shapes, the repository checked again just before the run, the
// environments handed to git and gh, and the token scrubbed from what comes back.
#include "execution/authenticated_git.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "execution/runner.hpp"
#include "execution/scrub.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using execution::AuthenticatedGitAdmission;
using execution::Environment;
using execution::scrub_secrets;
using test_support::GitRepo;
using test_support::TempDir;

const std::string kToken = "ghp_0123456789abcdefABCDEF0123456789wxyz";

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error();
}

struct Repositories {
  TempDir tmp;
  fs::path good, no_origin, not_github, plain;
  Repositories() {
    good = tmp.path() / "good";
    GitRepo::init(good).add_remote("origin", "https://github.com/o/r.git");
    no_origin = tmp.path() / "no-origin";
    GitRepo::init(no_origin);
    not_github = tmp.path() / "not-github";
    GitRepo::init(not_github).add_remote("origin", "https://gitlab.com/o/r.git");
    plain = tmp.path() / "plain";
    fs::create_directories(plain);
  }
  std::vector<std::string> roots() const { return {tmp.str()}; }
};

TEST(AuthenticatedGit, ShapesAdmittedAndRefused) {
  Repositories r;
  const std::string kNotGithub = "' is not a valid https://github.com repository";
  const struct {
    std::vector<std::string> args;
    fs::path cwd;
    std::string error;  // empty: admitted
  } cases[] = {
      {{"fetch", "origin"}, r.good, ""},
      {{"fetch", "origin", "main"}, r.good, ""},
      {{"ls-remote", "origin"}, r.good, ""},
      {{"ls-remote", "--tags", "origin"}, r.good, ""},
      {{"ls-remote", "--heads", "https://github.com/o/other"}, r.good, ""},
      {{"ls-remote", "https://github.com/o/other.git"}, r.plain, ""},
      {{"fetch", "origin", "main", "dev"}, r.good, "SECURITY_BLOCKED: 'git fetch' accepts at most 'origin' and a single refspec"},
      {{"fetch"}, r.good, "SECURITY_BLOCKED: 'git fetch' requires explicit target remote 'origin'"},
      {{"fetch", "--all", "origin"}, r.good,
       "SECURITY_BLOCKED: Flags in 'git fetch [\"--all\", \"origin\"]' are not permitted in authenticated mode"},
      {{"fetch", "origin", "-\"x\\"}, r.good,
       "SECURITY_BLOCKED: Flags in 'git fetch [\"origin\", \"-\\\"x\\\\\"]' are not permitted in authenticated mode"},
      {{"fetch", "upstream"}, r.good, "SECURITY_BLOCKED: 'git fetch' target remote must be 'origin', got 'upstream'"},
      {{"fetch", "", "x"}, r.good, "SECURITY_BLOCKED: 'git fetch' target remote must be 'origin', got ''"},
      {{"fetch", "origin", "a..b"}, r.good, "SECURITY_BLOCKED: Invalid or unsafe refspec 'a..b'"},
      {{"fetch", "origin", "main:main"}, r.good, "SECURITY_BLOCKED: Invalid or unsafe refspec 'main:main'"},
      {{"fetch", "origin", "-cfoo"}, r.good, "SECURITY_BLOCKED: Flag '-cfoo' is forbidden in Git operations"},
      {{"-c", "x=y", "fetch", "origin"}, r.good, "SECURITY_BLOCKED: Flag '-c' is forbidden in Git operations"},
      {{"fetch", "--git-dir=/x", "origin"}, r.good, "SECURITY_BLOCKED: Flag '--git-dir=/x' is forbidden in Git operations"},
      {{"ls-remote", "--upload-pack", "x", "origin"}, r.good,
       "SECURITY_BLOCKED: Flag '--upload-pack' is forbidden in Git operations"},
      {{"-C", "/", "fetch"}, r.good, "SECURITY_BLOCKED: Flag '-C' is forbidden in Git operations"},
      // The flag check comes before any look at the repository.
      {{"fetch", "--exec-path=/x"}, r.tmp.path() / "absent",
       "SECURITY_BLOCKED: Flag '--exec-path=/x' is forbidden in Git operations"},
      {{"fetch", "--config-envx", "origin"}, r.good,
       "SECURITY_BLOCKED: Flags in 'git fetch [\"--config-envx\", \"origin\"]' are not permitted in authenticated mode"},
      {{"ls-remote", "--all", "origin"}, r.good,
       "SECURITY_BLOCKED: 'git ls-remote [\"--all\", \"origin\"]' does not match permitted shapes"},
      {{"ls-remote"}, r.good, "SECURITY_BLOCKED: 'git ls-remote' requires explicit target"},
      {{"ls-remote", "git@github.com:o/r.git"}, r.good, "SECURITY_BLOCKED: Invalid ls-remote target 'git@github.com:o/r.git'"},
      {{"ls-remote", "http://github.com/o/r"}, r.good, "SECURITY_BLOCKED: Invalid ls-remote target 'http://github.com/o/r'"},
      {{"ls-remote", "https://gitlab.com/o/r"}, r.good, "GIT_REMOTE_NOT_GITHUB: Remote URL 'https://gitlab.com/o/r" + kNotGithub},
      {{"fetch", "origin"}, r.no_origin, "GIT_REMOTE_UNRESOLVED: Cannot find remote 'origin'"},
      // The configuration scan refuses such an origin before the origin check sees it.
      {{"fetch", "origin"}, r.not_github,
       "SECURITY_BLOCKED: Remote URL 'https://gitlab.com/o/r.git" + kNotGithub + " at line 7"},
      {{"fetch", "origin"}, r.plain, "GIT_REPO_INVALID: Cannot find git repository at " + r.plain.string()},
      {{"ls-remote", "origin"}, r.plain, "GIT_REPO_INVALID: Cannot find git repository at " + r.plain.string()},
      {{"pull", "origin"}, r.good, "SECURITY_BLOCKED: Git subcommand 'pull' is not permitted in authenticated mode"},
      {{}, r.good, "SECURITY_BLOCKED: Git subcommand '' is not permitted in authenticated mode"},
  };
  for (const auto& c : cases) {
    auto admitted = execution::validate_authenticated_git_operation(c.args, c.cwd.string(), r.roots());
    EXPECT_EQ(error_of(admitted), c.error) << testing::PrintToString(c.args);
    if (admitted) {
      EXPECT_TRUE(execution::revalidate_authenticated_git_admission(*admitted, c.cwd.string(), r.roots()))
          << testing::PrintToString(c.args);
    }
  }
}

TEST(AuthenticatedGit, AdmissionCarriesTheRepositoryOrNothing) {
  Repositories r;
  auto admitted = execution::validate_authenticated_git_operation({"fetch", "origin"}, r.good.string(), r.roots());
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->git_dir, (r.good / ".git").string());
  EXPECT_EQ(admitted->common_dir, (r.good / ".git").string());
  EXPECT_FALSE(admitted->config_fingerprint.empty());
  EXPECT_EQ(admitted->origin_url, "https://github.com/o/r.git");

  auto empty = execution::validate_authenticated_git_operation({"ls-remote", "https://github.com/o/r"}, r.plain.string(),
                                                               r.roots());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->config_fingerprint, "");
  EXPECT_EQ(empty->git_dir, "");
  EXPECT_EQ(empty->origin_url, std::nullopt);
  // A repository made there between the two checks is a change.
  GitRepo::init(r.plain);
  EXPECT_EQ(error_of(execution::revalidate_authenticated_git_admission(*empty, r.plain.string(), r.roots())),
            "SECURITY_BLOCKED: Git repository configuration changed after validation (TOCTOU detected)");
}

// Each change made between validation and revalidation, and the text it produces.
TEST(AuthenticatedGit, RevalidationNamesWhatChangedFingerprintFirst) {
  TempDir tmp;
  const fs::path t = tmp.path();
  const std::vector<std::string> roots{tmp.str()};
  const std::string kConfig = "SECURITY_BLOCKED: Git repository configuration changed after validation (TOCTOU detected)";
  const std::string kLayout = "SECURITY_BLOCKED: Git repository layout changed after validation (TOCTOU detected)";

  // Two git folders without configuration files, and one with an origin. The origin is read from
  // the checked configuration text, so it cannot change while the fingerprint stays.
  fs::create_directories(t / "g1");
  fs::create_directories(t / "g2");
  fs::create_directories(t / "g3");
  ASSERT_TRUE(test_support::write_file(t / "g3/config", "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n"));
  fs::create_directories(t / "work");
  GitRepo repo = GitRepo::init(t / "repo");
  repo.add_remote("origin", "https://github.com/o/r.git");

  const struct {
    std::string name;
    fs::path cwd;
    std::vector<std::string> args;
    std::function<void()> before;
    std::function<void()> between;
    std::string expected;
  } cases[] = {
      {"comment added", t / "repo", {"fetch", "origin"}, [] {},
       [&] { std::ofstream(t / "repo/.git/config", std::ios::app) << "# x\n"; }, kConfig},
      {"origin and config changed", t / "repo", {"fetch", "origin"}, [] {},
       [&] { repo.git({"remote", "set-url", "origin", "https://github.com/o/other.git"}); }, kConfig},
      {"git file re-pointed, no configuration either side", t / "work", {"ls-remote", "https://github.com/o/r"},
       [&] { test_support::write_file(t / "work/.git", "gitdir: ../g1\n"); },
       [&] { test_support::write_file(t / "work/.git", "gitdir: ../g2\n"); }, kLayout},
      {"git file re-pointed to a folder with configuration", t / "work", {"ls-remote", "https://github.com/o/r"},
       [&] { test_support::write_file(t / "work/.git", "gitdir: ../g1\n"); },
       [&] { test_support::write_file(t / "work/.git", "gitdir: ../g3\n"); }, kConfig},
      {"forbidden line added", t / "repo", {"fetch", "origin"}, [] {},
       [&] { std::ofstream(t / "repo/.git/config", std::ios::app) << "[include]\n\tpath = x\n"; },
       "SECURITY_BLOCKED: Section '[include]' is forbidden in repository configuration at line "},
  };
  for (const auto& c : cases) {
    c.before();
    auto admitted = execution::validate_authenticated_git_operation(c.args, c.cwd.string(), roots);
    ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
    ASSERT_TRUE(execution::revalidate_authenticated_git_admission(*admitted, c.cwd.string(), roots)) << c.name;
    c.between();
    const std::string error = error_of(execution::revalidate_authenticated_git_admission(*admitted, c.cwd.string(), roots));
    EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
    EXPECT_FALSE(c.expected.empty());
  }
}

Environment plain_git() {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_CONFIG_SYSTEM", "/dev/null"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CONFIG_COUNT", "1"}};
}

TEST(AuthenticatedGit, EnvironmentMaps) {
  EXPECT_EQ(execution::add_github_authorization(plain_git(), std::nullopt), plain_git());

  const std::string header = "AUTHORIZATION: basic " + util::base64_encode("x-access-token:" + kToken);
  EXPECT_EQ(header.size(), 21 + 4 * ((kToken.size() + 15 + 2) / 3));
  const Environment expected{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/home/u"},
      {"GIT_CONFIG_COUNT", "9"},
      {"GIT_CONFIG_KEY_0", "http.https://github.com/.extraheader"},
      {"GIT_CONFIG_VALUE_0", header},
      {"GIT_CONFIG_KEY_1", "core.hooksPath"},
      {"GIT_CONFIG_VALUE_1", "/dev/null"},
      {"GIT_CONFIG_KEY_2", "fetch.recurseSubmodules"},
      {"GIT_CONFIG_VALUE_2", "false"},
      {"GIT_CONFIG_KEY_3", "submodule.recurse"},
      {"GIT_CONFIG_VALUE_3", "false"},
      {"GIT_CONFIG_KEY_4", "core.askPass"},
      {"GIT_CONFIG_VALUE_4", "/usr/bin/false"},
      {"GIT_CONFIG_KEY_5", "credential.helper"},
      {"GIT_CONFIG_VALUE_5", ""},
      {"GIT_CONFIG_KEY_6", "http.https://github.com/.sslVerify"},
      {"GIT_CONFIG_VALUE_6", "true"},
      {"GIT_CONFIG_KEY_7", "http.https://github.com/.proxy"},
      {"GIT_CONFIG_VALUE_7", ""},
      {"GIT_CONFIG_KEY_8", "remote.origin.proxy"},
      {"GIT_CONFIG_VALUE_8", ""},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_SYSTEM", "/dev/null"},
      {"GIT_ALLOW_PROTOCOL", "https"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", "/usr/bin/false"},
  };
  EXPECT_EQ(execution::add_github_authorization(plain_git(), kToken), expected);

  const Environment strict{{"PATH", "/usr/bin"}, {"GH_TOKEN", "from-the-request"}};
  EXPECT_EQ(execution::add_gh_credentials(strict, std::nullopt, "/tmp/x"), strict);
  EXPECT_EQ(execution::add_gh_credentials(strict, kToken, std::nullopt),
            (Environment{{"PATH", "/usr/bin"}, {"GH_TOKEN", kToken}, {"GH_NO_UPDATE_NOTIFIER", "1"}, {"GH_PROMPT_DISABLED", "1"}}));
  EXPECT_EQ(execution::add_gh_credentials(strict, kToken, "/tmp/vorlanthe_gh_x"),
            (Environment{{"PATH", "/usr/bin"},
                         {"GH_TOKEN", kToken},
                         {"GH_NO_UPDATE_NOTIFIER", "1"},
                         {"GH_PROMPT_DISABLED", "1"},
                         {"GH_CONFIG_DIR", "/tmp/vorlanthe_gh_x"}}));
}

// Runs a program with exactly `env` and answers its standard output.
std::string run_with(const std::vector<std::string>& argv_text, const Environment& env, const std::string& cwd) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(AuthenticatedGit, GitReadsTheHeaderAndItsListingComesBackScrubbed) {
  TempDir tmp;
  GitRepo::init(tmp.path() / "r").add_remote("origin", "https://github.com/o/r.git");
  const Environment env = execution::add_github_authorization(plain_git(), kToken);
  const std::string listing = run_with({"/usr/bin/git", "config", "--list"}, env, (tmp.path() / "r").string());
  ASSERT_NE(listing.find("http.https://github.com/.extraheader=AUTHORIZATION: basic "), std::string::npos) << listing;
  EXPECT_NE(listing.find("core.hookspath=/dev/null"), std::string::npos) << listing;
  const std::string scrubbed = scrub_secrets(listing, {kToken});
  EXPECT_NE(scrubbed.find("http.https://github.com/.extraheader=AUTHORIZATION: basic [REDACTED_GITHUB_AUTH_HEADER]\n"),
            std::string::npos)
      << scrubbed;
  EXPECT_EQ(scrubbed.find(util::base64_encode(kToken)), std::string::npos);
  EXPECT_EQ(scrubbed.find(util::base64_encode("x-access-token:" + kToken)), std::string::npos);
}

TEST(Scrub, EachFormLeavesItsMarker) {
  const std::string header = util::base64_encode("x-access-token:" + kToken);
  const std::string b64 = util::base64_encode(kToken);
  const struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  } cases[] = {
      {"a " + kToken + " b " + kToken, {kToken}, "a [REDACTED_GITHUB_TOKEN] b [REDACTED_GITHUB_TOKEN]"},
      {"h=" + header + ";b=" + b64 + ";t=" + kToken, {kToken},
       "h=[REDACTED_GITHUB_AUTH_HEADER];b=[REDACTED_GITHUB_TOKEN_BASE64];t=[REDACTED_GITHUB_TOKEN]"},
      {"x 12345678 y", {"12345678"}, "x [REDACTED_GITHUB_TOKEN] y"},
      {"x 1234567 y", {"1234567"}, "x 1234567 y"},
      {"x 12345678 y", {" \n12345678\t"}, "x [REDACTED_GITHUB_TOKEN] y"},
      {"aaaaaaaaaaaaaaaaaa", {"aaaaaaaa"}, "[REDACTED_GITHUB_TOKEN][REDACTED_GITHUB_TOKEN]aa"},
      {"nothing here", {kToken}, "nothing here"},
      {"t=" + kToken, {}, "t=" + kToken},
      {"one 11111111 two 22222222", {"11111111", "22222222"}, "one [REDACTED_GITHUB_TOKEN] two [REDACTED_GITHUB_TOKEN]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_secrets(c.text, c.secrets), c.expected) << c.text;
  }
  EXPECT_EQ(execution::encode_base64(""), "");
  EXPECT_EQ(execution::encode_base64("ab"), "YWI=");
}

TEST(Scrub, ATokenCutByTheOutputCapIsRemovedAsWell) {
  const std::string header = util::base64_encode("x-access-token:" + kToken);
  const std::string b64 = util::base64_encode(kToken);
  const std::string notice(execution::kStdoutTruncatedNotice);
  // The runner keeps the first 500,000 bytes and appends its notice.
  const auto cut_output = [&](const std::string& before, const std::string& form, std::size_t kept) {
    std::string bytes = before + std::string(execution::kOutputCap - before.size() - kept, 'x') + form;
    return bytes.substr(0, execution::kOutputCap) + notice;
  };
  const struct {
    std::string form;
    std::size_t kept;
    std::string marker;
  } cases[] = {
      {kToken, 1, ""},
      {kToken, 3, ""},
      {kToken, 4, "[REDACTED_GITHUB_TOKEN]"},
      {kToken, 20, "[REDACTED_GITHUB_TOKEN]"},
      {kToken, kToken.size() - 1, "[REDACTED_GITHUB_TOKEN]"},
      {kToken, kToken.size(), "[REDACTED_GITHUB_TOKEN]"},
      {b64, 30, "[REDACTED_GITHUB_TOKEN_BASE64]"},
      {header, 40, "[REDACTED_GITHUB_AUTH_HEADER]"},
  };
  for (const auto& c : cases) {
    const std::string text = cut_output("early " + kToken + " ", c.form + "tail", c.kept);
    const std::string scrubbed = execution::scrub_command_output(text, {kToken});
    const std::string kept_piece = c.form.substr(0, c.kept);
    EXPECT_TRUE(scrubbed.starts_with("early [REDACTED_GITHUB_TOKEN] x")) << c.kept;
    const std::string expected_end = (c.marker.empty() ? kept_piece : c.marker) + notice;
    EXPECT_TRUE(scrubbed.ends_with(expected_end)) << c.form << " " << c.kept << ": ..." << scrubbed.substr(scrubbed.size() - 120);
    EXPECT_EQ(scrubbed.find(kToken.substr(0, 8)), std::string::npos);
  }
  // Without the notice the end of the text is left as it is.
  EXPECT_EQ(execution::scrub_command_output("end " + kToken.substr(0, 12), {kToken}), "end " + kToken.substr(0, 12));
}

}  // namespace

namespace {

// Thousands of outputs with the token's forms at random places, some cut by the cap as the runner
// cuts them: none of the forms survives whole, and no beginning of one is left at the cut.
TEST(Scrub, NoFormSurvivesInRandomOutputs) {
  std::mt19937 random(20261216);
  const std::string token_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  const std::string filler_chars = " \n#!~-.:";  // in neither the token's nor Base64's alphabet
  const std::string notice(execution::kStdoutTruncatedNotice);
  const auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string token;
    for (std::size_t n = pick(8, round % 10 == 0 ? 512 : 60); n > 0; --n) token += token_chars[pick(0, token_chars.size() - 1)];
    const std::string forms[] = {token, util::base64_encode(token), util::base64_encode("x-access-token:" + token)};
    std::string text;
    for (std::size_t n = pick(0, 6); n > 0; --n) {
      for (std::size_t f = pick(0, 40); f > 0; --f) text += filler_chars[pick(0, filler_chars.size() - 1)];
      text += forms[pick(0, 2)];
    }
    const bool cut = pick(0, 1) == 1 && !text.empty();
    if (cut) text = text.substr(0, pick(0, text.size() - 1)) + notice;
    const std::string scrubbed = execution::scrub_command_output(text, {token});
    for (const auto& form : forms) ASSERT_EQ(scrubbed.find(form), std::string::npos) << round;
    if (!cut) continue;
    const std::string kept = scrubbed.substr(0, scrubbed.size() - notice.size());
    for (const auto& form : forms) {
      for (std::size_t length = execution::kMinCutPieceBytes; length < form.size() && length <= kept.size(); ++length) {
        ASSERT_FALSE(kept.ends_with(std::string_view(form).substr(0, length))) << round << " length " << length;
      }
    }
  }
}

}  // namespace
