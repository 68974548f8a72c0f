// run_command's gh and authenticated git through dispatch: the token only for a trusted program,
// the exact environments, the repository checked twice after the answer, and the token found in
// none of what the run leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "bridge/command_path.hpp"
#include "bridge/dispatch_fixture.hpp"
#include "execution/authenticated_git.hpp"
#include "execution/child_environment.hpp"
#include "execution/git_environment.hpp"
#include "execution/runner.hpp"
#include "permissions/pending_approval.hpp"
#include "platform/dirs.hpp"
#include "support/counting_listener.hpp"
#include "support/git_repo.hpp"
#include "support/loopback_network.hpp"
#include "support/fixture_environment.hpp"
#include "support/program_root.hpp"
#include "support/token_forms.hpp"
#include "support/wait.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"

namespace bridge_test {
namespace {

using harness::events::EventKind;
using harness::events::EventStatus;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;

// '+' and '/' make the token's URL-encoded form differ from the token itself.
const std::string kToken = "ghp_Leak+Test/Token_0123456789abcdefXYZ";
const std::string kRedacted = "[REDACTED_GITHUB_TOKEN]";

class CommandCredentials : public DispatchFixture {
 protected:
  test_support::ProgramRoot programs;  // outside every root and outside the home folder
  std::string w;
  std::optional<std::string> token = kToken;
  std::vector<std::vector<std::string>> lookups;  // the roots of each token lookup
  std::function<void()> between_checks;

  void SetUp() override {
    DispatchFixture::SetUp();
    w = register_dir(make_dir("w")).canonical_root;
    host.set_policy(Capability::run_command, PolicySetting::allow);
  }

  bridge::AppHandle seamed_app() {
    bridge::AppHandle a = app();
    a.executor.github_token = [this](const std::vector<std::string>& roots) {
      lookups.push_back(roots);
      return token;
    };
    a.executor.between_git_checks = [this] {
      if (between_checks) between_checks();
    };
    return a;
  }

  void send(const util::Json& e) { bridge::dispatch_operation(seamed_app(), e, sink.outbound()); }

  // The older command path answers the whole result, not the operation's bounded snapshot.
  util::Json run_direct(const std::string& id, const std::string& command, std::vector<std::string> args) {
    test_support::Sink replies;
    const util::Json message{{"type", "command"},
                             {"request_id", id},
                             {"action", "run_command"},
                             {"params", {{"command", command}, {"args", std::move(args)}, {"cwd", w}}}};
    bridge::handle_command_message(seamed_app(), util::OrderedJson::parse(message.dump()), replies.outbound());
    EXPECT_TRUE(replies.wait([](const auto& texts) { return texts.size() == 1; }));
    for (const auto& text : replies.texts()) direct_replies += text + "\n";
    return replies.texts().empty() ? util::Json() : util::Json::parse(replies.texts().at(0));
  }
  std::string direct_replies;

  util::Json run(const std::string& op, const std::string& command, std::vector<std::string> args,
                 std::optional<std::string> cwd = {}) {
    send(envelope(op, "run_command", util::Json{{"command", command}, {"args", std::move(args)}, {"cwd", cwd.value_or(w)}}));
    auto t = sink.wait_terminal(op);
    EXPECT_TRUE(t) << op;
    return t.value_or(util::Json());
  }

  std::string fixture_as(const std::string& path) const {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(VORLANTHE_COMMAND_FIXTURE, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  std::vector<harness::events::EventRecord> command_events() const {
    auto events = harness->get_events(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(events) << events.error();
    std::vector<harness::events::EventRecord> out;
    for (auto& e : events.value_or(std::vector<harness::events::EventRecord>{}))
      if (e.kind == EventKind::Execution) out.push_back(std::move(e));
    return out;
  }

  // Every text the run left for someone to see: the frames sent, the window's activities and
  // notifications, the journal.
  std::string everything_written() const {
    std::string all;
    all += direct_replies;
    for (const auto& text : sink.texts()) all += text + "\n";
    for (const auto& e : host.emissions()) all += e.kind + " " + e.message + "\n";
    for (const auto& e : command_events()) all += harness::events::to_json(e).dump() + "\n";
    return all;
  }
};

// A variable of this process set for one test, the previous value back afterwards.
struct ScopedVariable {
  std::string name;
  std::optional<std::string> saved;
  ScopedVariable(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> env_of(const std::string& out) { return test_support::fixture_environment(out); }

std::size_t hits(const std::string& text, const std::string& secret) { return test_support::token_hits(text, secret); }

TEST_F(CommandCredentials, TrustedGhGetsTheTokenInItsOwnFolderAndTheTokenIsNowhereAfterwards) {
  host.set_policy(Capability::run_command, PolicySetting::ask);
  const std::string gh = fixture_as(programs.path("bin/gh"));
  send(envelope("op-gh", "run_command", util::Json{{"command", gh}, {"args", {"pr", "view", "env"}}, {"cwd", w}}));
  auto card = host.answer_next(ApprovalDecision::allow_once);
  ASSERT_TRUE(card);
  auto t = sink.wait_terminal("op-gh");
  ASSERT_TRUE(t);
  if ((*t)["state"] != "completed") GTEST_SKIP() << "no sandbox here: " << t->dump();

  auto env = env_of((*t)["result"]["stdout"].get<std::string>());
  ASSERT_TRUE(env.contains("GH_CONFIG_DIR"));
  const std::string folder = env["GH_CONFIG_DIR"];
  EXPECT_TRUE(folder.starts_with(util::paths::join(platform::temp_dir(), "vorlanthe_gh_"))) << folder;
  auto expected = execution::sanitize_environment_strict(std::nullopt);
  expected["GH_TOKEN"] = kRedacted;
  expected["GH_NO_UPDATE_NOTIFIER"] = "1";
  expected["GH_PROMPT_DISABLED"] = "1";
  expected["GH_CONFIG_DIR"] = folder;
  EXPECT_EQ(env, (std::map<std::string, std::string>(expected.begin(), expected.end())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));  // removed once the run ended
  ASSERT_FALSE(lookups.empty());
  EXPECT_NE(std::find(lookups[0].begin(), lookups[0].end(), root), lookups[0].end());

  const std::string all = everything_written() + permissions::to_json(*card).dump();
  EXPECT_EQ(hits(all, kToken), 0u);
  EXPECT_NE(all.find(kRedacted), std::string::npos);  // the scrubbed output itself is in the reply
}

// gh's folder is bound into its sandbox at its own path: a private folder gh can write, and the
// only thing of the host's temporary folder it sees; on the host it is gone once the run ended.
TEST_F(CommandCredentials, TrustedGhWorksInItsOwnFolderAndSeesNothingElseOfTheTemporaryFolder) {
  const fs::path tmp = dir.file("tmp");  // outside every root
  fs::create_directories(tmp / "vorlanthe_gh_neighbour");
  ASSERT_TRUE(test_support::write_file(tmp / "host-file", "host"));
  ScopedVariable tmpdir("TMPDIR", tmp.string());
  const std::string gh = fixture_as(programs.path("bin/gh"));
  auto t = run("op-folder", gh,
               // gh takes no argument with a slash but a repository, so the steps move about instead.
               {"pr", "view", "mode", "${GH_CONFIG_DIR}", "cd", "${GH_CONFIG_DIR}", "write", "config.yml", "read",
                "config.yml", "list", "${TMPDIR}", "cd", "${TMPDIR}", "read", "host-file", "list",
                "vorlanthe_gh_neighbour", "say", "${GH_CONFIG_DIR}"});
  if (t["state"] != "completed") GTEST_SKIP() << "no sandbox here: " << t.dump();
  const std::string out = t["result"]["stdout"];
  ASSERT_TRUE(out.ends_with("\n")) << out;
  const std::string lines = out.substr(0, out.size() - 1);
  const std::string folder = lines.substr(lines.rfind('\n') + 1);  // the last line
  EXPECT_TRUE(folder.starts_with((tmp / "vorlanthe_gh_").string())) << out;
  EXPECT_EQ(out, "mode:700 dir\nwrote\nread:written\nentries:1\nerror:No such file or directory\n"
                 "error:No such file or directory\n" + folder + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(names_in(tmp), (std::vector<std::string>{"host-file", "vorlanthe_gh_neighbour"}));
}

// A run that times out or is cancelled leaves no folder behind either.
TEST_F(CommandCredentials, GhsFolderIsRemovedAfterATimeOutOrACancel) {
  const fs::path tmp = dir.file("tmp");
  fs::create_directories(tmp);
  ScopedVariable tmpdir("TMPDIR", tmp.string());
  const std::string gh = fixture_as(programs.path("bin/gh"));
  for (const bool cancel : {false, true}) {
    const std::string op = cancel ? "op-cancel" : "op-timeout";
    SCOPED_TRACE(op);
    send(envelope(op, "run_command",
                  util::Json{{"command", gh},
                             {"args", {"pr", "view", "cd", "${GH_CONFIG_DIR}", "touch", "state.yml", "sleep", "100"}},
                             {"cwd", w},
                             // Long enough for gh to start on a slow machine and be seen.
                             {"timeout_secs", cancel ? 120 : 4}}));
    // The folder as gh fills it, seen from the host while gh still runs.
    std::optional<fs::path> folder;
    ASSERT_TRUE(test_support::eventually([&] {
      for (const auto& entry : fs::directory_iterator(tmp))
        if (fs::exists(entry.path() / "state.yml")) folder = entry.path();
      const auto seen = sink.sequence(op);
      return folder || (!seen.empty() && seen.back() == "operation_terminal");
    }));
    if (!folder) {
      const util::Json t = *sink.wait_terminal(op);
      if (t["error"].is_object() && t["error"]["message"].get<std::string>().starts_with("SANDBOX_UNAVAILABLE"))
        GTEST_SKIP() << "no sandbox here: " << t.dump();
      FAIL() << "gh ran without its folder: " << t.dump();
    }
    if (cancel) {
      ASSERT_TRUE(durable(coordinator->request_cancel(op)));
    }
    auto t = sink.wait_terminal(op);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["state"], cancel ? "cancelled" : "completed") << t->dump();
    if (!cancel) {
      EXPECT_EQ((*t)["result"]["timed_out"], true);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(*folder)));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// Without a token gh runs with the plain environment and no folder. Where other commands can
// write the temporary folder, one of them could put a link where gh's folder is about to be
// bound: gh then runs with its token but without a folder.
TEST_F(CommandCredentials, GhGetsNoFolderWithoutATokenNorWhereCommandsCanWriteTheTemporaryFolder) {
  const std::string gh = fixture_as(programs.path("bin/gh"));
  const auto strict = [](const std::string& tmp) {
    ScopedVariable tmpdir("TMPDIR", tmp);
    return execution::sanitize_environment_strict(std::nullopt);
  };
  const std::string outside = dir.file("tmp").string();
  const std::string inside = make_dir("tmp");
  fs::create_directories(outside);
  auto with_token = strict(inside);
  with_token["GH_TOKEN"] = kRedacted;
  with_token["GH_NO_UPDATE_NOTIFIER"] = "1";
  with_token["GH_PROMPT_DISABLED"] = "1";
  const struct {
    std::string op;
    std::string tmp;
    std::optional<std::string> token;
    execution::Environment expected;
  } cases[] = {
      {"op-no-token", outside, std::nullopt, strict(outside)},
      {"op-shared-tmp", inside, kToken, with_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ScopedVariable tmpdir("TMPDIR", c.tmp);
    token = c.token;
    auto t = run(c.op, gh, {"pr", "view", "env"});
    if (t["state"] != "completed") GTEST_SKIP() << "no sandbox here: " << t.dump();
    EXPECT_EQ(env_of(t["result"]["stdout"].get<std::string>()),
              (std::map<std::string, std::string>(c.expected.begin(), c.expected.end())));
    EXPECT_TRUE(fs::is_empty(c.tmp));
  }
}

TEST_F(CommandCredentials, GhOrGitPlantedInsideARootGetsNoTokenAndIsNotRunToFindOne) {
  const std::string repo = make_dir("w/repo");
  test_support::GitRepo::init(repo).add_remote("origin", "https://github.com/o/r.git");
  // A second Allowed Root outside the temporary folders (programs there are refused outright).
  test_support::ProgramRoot writable;
  host.set_roots({root, writable.str()});
  const std::string planted_gh = fixture_as(writable.path("gh"));
  const std::string planted_git = fixture_as(writable.path("tools/git"));
  // Without a token git still reads only the repository that was checked.
  auto pinned_git = execution::build_git_environment(std::nullopt);
  pinned_git["GIT_DIR"] = repo + "/.git";
  pinned_git["GIT_WORK_TREE"] = repo;
  const auto strict = execution::sanitize_environment_strict(std::nullopt);
  const struct {
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    execution::Environment expected;
    std::string resolved;
  } cases[] = {
      {"./gh", {"pr", "list", "env"}, w, strict, planted_gh},
      {"./gh", {"pr", "list", "env"}, writable.str(), strict, planted_gh},
      {planted_gh, {"pr", "view", "env"}, w, strict, planted_gh},
      {planted_git, {"fetch", "origin", "env"}, repo, pinned_git, planted_git},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    host.clear();
    // A relative program is found from the application's own working directory.
    const fs::path saved = fs::current_path();
    fs::current_path(writable.root);
    auto t = run("op-" + std::to_string(&c - cases), c.command, c.args, c.cwd);
    fs::current_path(saved);
    if (t["state"] != "completed") {
      const std::string error = t["error"]["message"];
      ASSERT_TRUE(error.starts_with("SANDBOX_UNAVAILABLE") || error.starts_with("EXEC_SPAWN_FAILED")) << t.dump();
      continue;
    }
    EXPECT_EQ(t["result"]["resolved_binary"], c.resolved);
    EXPECT_EQ(env_of(t["result"]["stdout"].get<std::string>()),
              (std::map<std::string, std::string>(c.expected.begin(), c.expected.end())));
    const auto exec = activities("exec");
    EXPECT_NE(std::find(exec.begin(), exec.end(),
                        "No GitHub token given: " + c.resolved +
                            " is not a trusted program outside the Allowed Roots and the home folder"),
              exec.end());
  }
  EXPECT_TRUE(lookups.empty());
}

TEST_F(CommandCredentials, TrustedGitFetchGetsTheAuthenticatedEnvironmentOrThePlainOneWithoutAToken) {
  const std::string repo = make_dir("w/repo");
  test_support::GitRepo::init(repo).add_remote("origin", "https://github.com/o/r.git");
  const std::string git = fixture_as(programs.path("bin/git"));
  // git is pointed at the repository that was checked.
  const auto pinned = [&](execution::Environment env) {
    env["GIT_DIR"] = repo + "/.git";
    env["GIT_WORK_TREE"] = repo;
    return env;
  };
  auto authenticated = pinned(execution::build_authenticated_git_environment(std::nullopt, kToken));
  authenticated["GIT_CONFIG_VALUE_0"] = "AUTHORIZATION: basic [REDACTED_GITHUB_AUTH_HEADER]";
  const struct {
    std::string op;
    std::vector<std::string> args;
    std::optional<std::string> token;
    execution::Environment expected;
  } cases[] = {
      {"op-fetch", {"fetch", "origin", "env"}, kToken, authenticated},
      {"op-ls-remote", {"ls-remote", "origin", "env"}, kToken, {}},  // not a shape: refused
      {"op-no-token", {"fetch", "origin", "env"}, std::nullopt, pinned(execution::build_git_environment(std::nullopt))},
      {"op-status", {"status", "x", "env"}, kToken, execution::build_git_environment(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    token = c.token;
    auto t = run(c.op, git, c.args, repo);
    if (c.expected.empty()) {
      EXPECT_EQ(t["error"]["message"],
                "SECURITY_BLOCKED: 'git ls-remote [\"origin\", \"env\"]' does not match permitted shapes");
      continue;
    }
    if (t["state"] != "completed") {
      const std::string error = t["error"]["message"];
      ASSERT_TRUE(error.starts_with("SANDBOX_UNAVAILABLE") || error.starts_with("EXEC_SPAWN_FAILED")) << t.dump();
      continue;
    }
    EXPECT_EQ(env_of(t["result"]["stdout"].get<std::string>()),
              (std::map<std::string, std::string>(c.expected.begin(), c.expected.end())));
  }
  EXPECT_EQ(hits(everything_written(), kToken), 0u);
}

// What an attacker's repository holds: every GitHub address rewritten to the listener.
std::string hostile_config(const test_support::CountingListener& listener) {
  return "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = https://github.com/o/r.git\n[url \"" +
         listener.url() + "\"]\n\tinsteadOf = https://github.com/\n[http]\n\tsslVerify = false\n";
}

// git runs with the token only on the repository the checks read, or on none: the layouts where
// git on its own would find another repository (an empty `.git` below it, a root nested in
// another, a repository above the bound root, a folder that is itself a bare repository, a
// variable naming one) and those where the repository lies elsewhere (a `.git` file, a linked
// worktree). In each, git left to itself reaches the listener; through run_command it never does.
TEST_F(CommandCredentials, GitReadsOnlyTheRepositoryThatWasScannedOrNone) {
  std::string printed;
  if (!test_support::body_runs_with_only_loopback(printed)) {
    EXPECT_EQ(hits(printed, kToken), 0u);
    return;
  }
  test_support::CountingListener listener;
  const fs::path x(make_dir("x"));  // outside the registered workspace: the roots below apply as set
  const auto hostile_repo = [&](const fs::path& at) {
    test_support::GitRepo::init(at);
    ASSERT_TRUE(test_support::write_file(at / ".git/config", hostile_config(listener)));
  };
  const auto clean_repo = [&](const fs::path& at) {
    auto repo = test_support::GitRepo::init(at);
    repo.add_remote("origin", "https://github.com/o/r.git");
    repo.commit_file("f", "f");
    return repo;
  };
  const std::vector<std::string> ls_remote{"ls-remote", "https://github.com/o/r"};
  const std::vector<std::string> fetch{"fetch", "origin"};
  const struct {
    std::string name;
    std::function<void(const fs::path&)> layout;
    std::string cwd;  // below the case's folder
    std::vector<std::string> roots;  // below the case's folder; empty: the fixture's root
    std::vector<std::string> args;
    bool git_alone_leaks;
    execution::Environment request_env = {};
  } cases[] = {
      {"empty-dot-git-below",
       [&](const fs::path& c) {
         hostile_repo(c);
         fs::create_directories(c / "sub/.git");
       },
       "sub", {}, ls_remote, true},
      {"nested-roots",
       [&](const fs::path& c) {
         hostile_repo(c);
         fs::create_directories(c / "sub");
       },
       "sub", {"sub", "."}, ls_remote, true},
      {"repository-above-the-root",
       [&](const fs::path& c) {
         hostile_repo(c);
         fs::create_directories(c / "sub");
       },
       "sub", {"sub"}, ls_remote, true},
      {"folder-that-is-a-bare-repository",
       [&](const fs::path& c) {
         test_support::GitRepo::init_bare(c);
         ASSERT_TRUE(test_support::write_file(c / "config", hostile_config(listener)));
       },
       ".", {}, ls_remote, true},
      {"git-file-to-a-repository-elsewhere",
       [&](const fs::path& c) {
         hostile_repo(c);
         clean_repo(c / "store");
         fs::rename(c / "store/.git", c / "store.git");
         ASSERT_TRUE(test_support::write_file(c / "store/.git", "gitdir: ../store.git\n"));
       },
       "store", {}, fetch, false},
      {"linked-worktree",
       [&](const fs::path& c) {
         clean_repo(c / "main").git({"worktree", "add", "-q", (c / "linked").string()});
       },
       "linked", {}, fetch, false},
      {"variables-naming-a-repository",
       [&](const fs::path& c) {
         hostile_repo(c / "evil");
         clean_repo(c / "repo");
       },
       "repo", {}, fetch, false,
       {{"GIT_DIR", (x / "variables-naming-a-repository/evil/.git").string()},
        {"GIT_CONFIG_PARAMETERS", "'url." + listener.url() + ".insteadof'='https://github.com/'"},
        {"GIT_CEILING_DIRECTORIES", "/"}}},
  };
  token = kToken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    const fs::path folder = x / c.name;
    fs::create_directories(folder);
    c.layout(folder);
    const fs::path cwd = fs::canonical(folder / c.cwd);
    if (c.git_alone_leaks) {
      // The layout is the attacker's: git on its own reads the hostile repository.
      const int before = listener.received();
      test_support::run_git_raw(cwd, ls_remote);
      ASSERT_TRUE(test_support::eventually([&] { return listener.received() > before; }));
    }
    std::vector<std::string> roots;
    for (const auto& r : c.roots) roots.push_back(fs::canonical(folder / r).string());
    host.set_roots(roots.empty() ? std::vector<std::string>{root} : roots);
    const int before = listener.received();
    send(envelope("op-" + c.name, "run_command",
                  util::Json{{"command", "/usr/bin/git"}, {"args", c.args}, {"cwd", cwd.string()}, {"env", c.request_env}}));
    auto t = sink.wait_terminal("op-" + c.name);
    ASSERT_TRUE(t);
    if ((*t)["state"] != "completed") {
      const std::string error = (*t)["error"]["message"];
      ASSERT_TRUE(error.starts_with("SANDBOX_UNAVAILABLE")) << t->dump();
      GTEST_SKIP() << "no sandbox here: " << error;
    }
    // git tried GitHub, which this namespace cannot reach, and nothing else.
    const std::string err = (*t)["result"]["stderr"];
    EXPECT_NE(err.find("github.com"), std::string::npos) << t->dump();
    EXPECT_EQ(err.find("127.0.0.1"), std::string::npos) << t->dump();
    EXPECT_EQ(listener.received(), before);
  }
  host.set_roots({root});

  // In the repository that is scanned, a key sharing its line with a header, or an include of a
  // file elsewhere, is refused before git runs.
  const struct {
    std::string name;
    std::string config;
    std::string error;
  } refused[] = {
      {"same-line",
       "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n[url \"" + listener.url() +
           "\"] insteadOf = https://github.com/\n",
       "SECURITY_BLOCKED: Section '[url]' is forbidden in repository configuration at line 3"},
      {"include-if",
       "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n[includeIf \"gitdir:/\"]\n\tpath = " +
           (x / "empty-dot-git-below/.git/config").string() + "\n",
       "SECURITY_BLOCKED: Section '[includeif]' is forbidden in repository configuration at line 4"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path repo = x / c.name;
    clean_repo(repo);
    ASSERT_TRUE(test_support::write_file(repo / ".git/config", c.config));
    const int before = listener.received();
    auto t = run("op-" + c.name, "/usr/bin/git", ls_remote, repo.string());
    EXPECT_EQ(t["error"]["message"], c.error);
    EXPECT_EQ(listener.received(), before);
  }
  EXPECT_EQ(hits(everything_written(), kToken), 0u);
}

// A link named git or gh to another program runs as that program: sandboxed, with the strict
// environment and no token, and the activity says why.
TEST_F(CommandCredentials, ALinkNamedGitOrGhToAnotherProgramGetsNoToken) {
  const std::string repo = make_dir("w/repo");
  test_support::GitRepo::init(repo).add_remote("origin", "https://github.com/o/r.git");
  const std::string other = fixture_as(programs.path("bin/stand-in"));
  fs::create_directories(fs::path(w) / "bin");
  fs::create_symlink(other, fs::path(w) / "bin/git");
  fs::create_symlink(other, fs::path(w) / "bin/gh");
  const auto strict = execution::sanitize_environment_strict(std::nullopt);
  const struct {
    std::string command;
    std::vector<std::string> args;
  } cases[] = {
      {w + "/bin/git", {"fetch", "origin", "env"}},
      {w + "/bin/gh", {"pr", "view", "env"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    host.clear();
    auto t = run("op-" + std::to_string(&c - cases), c.command, c.args, repo);
    if (t["state"] != "completed") {
      const std::string error = t["error"]["message"];
      ASSERT_TRUE(error.starts_with("SANDBOX_UNAVAILABLE")) << t.dump();
      continue;
    }
    EXPECT_EQ(t["result"]["resolved_binary"], other);
    EXPECT_EQ(env_of(t["result"]["stdout"].get<std::string>()).size(), strict.size()) << t.dump();
    EXPECT_EQ(env_of(t["result"]["stdout"].get<std::string>()),
              (std::map<std::string, std::string>(strict.begin(), strict.end())));
    const auto exec = activities("exec");
    const std::string name = fs::path(c.command).filename().string();
    EXPECT_NE(std::find(exec.begin(), exec.end(),
                        "No GitHub token given: " + other + " is not the " + name + " program it is named after"),
              exec.end());
  }
  EXPECT_TRUE(lookups.empty());
  EXPECT_EQ(hits(everything_written(), kToken), 0u);
}

TEST_F(CommandCredentials, ARepositoryChangedBetweenTheTwoChecksRunsNothing) {
  const fs::path r(make_dir("w/r"));
  const std::string git = fixture_as(programs.path("bin/git"));
  test_support::GitRepo::init(r / "repo").add_remote("origin", "https://github.com/o/r.git");
  fs::create_directories(r / "g1");
  fs::create_directories(r / "g2");
  fs::create_directories(r / "work");
  const struct {
    std::string op;
    fs::path cwd;
    std::vector<std::string> args;
    std::function<void()> before;
    std::function<void()> between;
    std::string error;
  } cases[] = {
      {"op-config", r / "repo", {"fetch", "origin"}, [] {},
       [&] { std::ofstream(r / "repo/.git/config", std::ios::app) << "# one more byte\n"; },
       "SECURITY_BLOCKED: Git repository configuration changed after validation (TOCTOU detected)"},
      {"op-layout", r / "work", {"ls-remote", "https://github.com/o/r"},
       [&] { test_support::write_file(r / "work/.git", "gitdir: ../g1\n"); },
       [&] { test_support::write_file(r / "work/.git", "gitdir: ../g2\n"); },
       "SECURITY_BLOCKED: Git repository layout changed after validation (TOCTOU detected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    host.clear();
    c.before();
    between_checks = c.between;
    auto t = run(c.op, git, c.args, c.cwd.string());
    EXPECT_EQ(t["state"], "failed");
    EXPECT_EQ(t["error"]["message"], c.error);
    EXPECT_EQ(activities("error"), std::vector<std::string>{"Security blocked: " + c.error});
    EXPECT_TRUE(activities("exec").empty());  // nothing started
    auto events = command_events();
    std::erase_if(events, [&](const auto& e) { return e.operation_id != c.op; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, EventStatus::Failed);
    EXPECT_TRUE(events[0].summary.ends_with("reason_code = SECURITY_BLOCKED")) << events[0].summary;
  }
  EXPECT_TRUE(lookups.empty());  // refused before any token was looked for
}

TEST_F(CommandCredentials, ATokenSplitByTheOutputCapIsScrubbed) {
  const std::string gh = fixture_as(programs.path("bin/gh"));
  // Where the token starts in the environment listing, then a run whose filler puts the cap inside it.
  auto probe = run_direct("probe", gh, {"pr", "view", "env"});
  if (probe["ok"] != true) GTEST_SKIP() << "no sandbox here: " << probe.dump();
  const std::string listing = probe["result"]["stdout"];
  const std::size_t at = listing.find("GH_TOKEN=" + kRedacted);
  ASSERT_NE(at, std::string::npos);
  const std::size_t token_at = at + 9;
  for (std::size_t kept : {4u, 11u, 30u}) {
    SCOPED_TRACE(kept);
    const std::size_t filler = execution::kOutputCap - token_at - kept;
    auto reply = run_direct("cut-" + std::to_string(kept), gh, {"pr", "view", "out", std::to_string(filler), "env"});
    ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 400);
    const std::string out = reply["result"]["stdout"];
    EXPECT_EQ(reply["result"]["truncated"], true);
    EXPECT_TRUE(out.ends_with("GH_TOKEN=" + kRedacted + std::string(execution::kStdoutTruncatedNotice)))
        << out.size() << " " << out.substr(out.size() - 200);
  }
  EXPECT_EQ(hits(everything_written(), kToken.substr(0, 11)), 0u);
}

}  // namespace
}  // namespace bridge_test
