// The user's GitHub token on its whole road: agents ask the Worker for gh and authenticated git, the
// requests travel through the real session to the window's cards and, once approved, run under
// the sandbox with the token found in the user's gh hosts file. Afterwards everything the
// application sent, showed, stored or printed is searched for the token: it is in none of it.
// The test runs in a network namespace with only loopback, so the real git that tries GitHub
// reaches no other host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "app/temp_home.hpp"
#include "harness/events.hpp"
#include "harness/store.hpp"
#include "permissions/pending_approval.hpp"
#include "support/counting_listener.hpp"
#include "support/dispatch_envelope.hpp"
#include "support/git_repo.hpp"
#include "support/fixture_environment.hpp"
#include "support/loopback_network.hpp"
#include "support/program_root.hpp"
#include "support/token_forms.hpp"
#include "support/worker/worker_double.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = worker_double;
using namespace std::chrono_literals;

constexpr const char* kBridgeToken = "brg_road_secret";
// '+' and '/' make the URL-encoded form differ from the token itself.
const std::string kGitHubToken = "ghp_Road+Test/Token_0123456789abcdefXYZ";

std::map<std::string, std::string> env_of(const std::string& out) { return test_support::fixture_environment(out); }

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below `folder` but `except`, path and bytes.
std::string every_file_below(const fs::path& folder, const fs::path& except) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path() == except) continue;
    all += entry.path().string() + "\n" + file_bytes(entry.path()) + "\n";
  }
  return all;
}

util::Json envelope(const std::string& op, const util::Json& params) {
  return test_support::dispatch_envelope(op, "run_command", params);
}

// The road itself, in the child that has only loopback.
void the_road();

TEST(GitHubTokenRoad, GhAndAuthenticatedGitUseTheTokenAndNothingTheApplicationLeavesHoldsIt) {
  // Everything the application printed (standard output and error) comes back from the child.
  std::string printed;
  if (!test_support::body_runs_with_only_loopback(printed)) {
    EXPECT_EQ(test_support::token_hits(printed, kGitHubToken), 0u);
    return;
  }
  the_road();
}

void the_road() {
  app_test::TempHome home;
  home.set("GH_TOKEN", std::nullopt);
  home.set("GITHUB_TOKEN", std::nullopt);
  const fs::path tmp = home.dir.file("tmp");  // the temporary folder, outside the root
  fs::create_directories(tmp);
  home.set("TMPDIR", tmp.string());
  // The token lives where gh keeps it.
  const fs::path hosts = fs::path(home.config_dir()) / "gh/hosts.yml";
  ASSERT_TRUE(test_support::write_file(hosts, "github.com:\n    oauth_token: " + kGitHubToken +
                                                  "\n    user: octocat\n    git_protocol: https\n"));
  // gh and a git of the test's own, in a folder outside the roots and the home folder.
  test_support::ProgramRoot programs;
  const std::string gh = programs.install("bin/gh", VORLANTHE_COMMAND_FIXTURE);
  const std::string fake_git = programs.install("bin/git", VORLANTHE_COMMAND_FIXTURE);
  const fs::path work = fs::path(home.home()) / "work";
  const fs::path repo = work / "repo";
  test_support::GitRepo::init(repo).add_remote("origin", "https://github.com/o/r.git");
  // The attacks of a repository the agent wrote, each aimed at a server of its own on loopback:
  // a key after a header on its line, an unscanned repository above an empty `.git`, and a link
  // named git to another program.
  test_support::CountingListener attacker;
  const std::string to_attacker = "[url \"" + attacker.url() + "\"]\n\tinsteadOf = https://github.com/\n";
  const fs::path same_line = work / "same-line";
  test_support::GitRepo::init(same_line);
  ASSERT_TRUE(test_support::write_file(same_line / ".git/config",
                                       "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n[url \"" +
                                           attacker.url() + "\"] insteadOf = https://github.com/\n"));
  const fs::path above = work / "above";
  test_support::GitRepo::init(above);
  ASSERT_TRUE(test_support::write_file(above / ".git/config",
                                       "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n" + to_attacker));
  fs::create_directories(above / "sub/.git");
  const std::string other = programs.install("bin/stand-in", VORLANTHE_COMMAND_FIXTURE);
  fs::create_directories(work / "bin");
  fs::create_symlink(other, work / "bin/git");

  wd::Options options;
  options.bearer_token = kBridgeToken;
  auto server = wd::start(options);
  platform::SecretStore secrets = platform::memory_secret_store();
  auto mutex = std::make_shared<std::mutex>();
  auto shown = std::make_shared<std::string>();  // every payload the window was sent
  auto disconnected = std::make_shared<int>(0);
  ui_port::Emitter emitter{[mutex, shown, disconnected](const std::string& name, const std::string& payload) {
    std::lock_guard lock(*mutex);
    *shown += name + " " + payload + "\n";
    if (name == "bridge-activity" && util::Json::parse(payload)["message"] == "Disconnected") ++*disconnected;
  }};
  commands::Context context{state::AppState::create({secrets}), emitter};
  context.connection.session.heartbeat = 1h;
  ASSERT_TRUE(context.state.update_config([&](models::AppConfig& c) {
    c.worker_url = wd::base_url(*server);
    c.allowed_roots = {work.string()};
  }));
  ASSERT_TRUE(credentials::set_token(secrets, context.state.config().device_id, kBridgeToken));
  auto store = context.state.harness_store();
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->register_workspace(work.string(), std::string("Work"), {work.string()}));

  auto call = [&](const std::string& command, const std::string& args) {
    std::promise<Result<std::string>> answer;
    commands::handle(context, command, args, [&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
    auto got = answer.get_future().get();
    EXPECT_TRUE(got) << command << ": " << (got ? "" : got.error());
  };
  call("connect", "{}");
  ASSERT_TRUE(wd::wait_until([&] { return context.state.view().connection_state == models::ConnectionState::connected; }));
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_connections(*server) == 1; }));

  auto params = [&](const std::string& command, std::vector<std::string> args) {
    return util::Json{{"command", command}, {"args", std::move(args)}, {"cwd", repo.string()}};
  };
  // gh prints its environment and looks for the user's gh configuration; the git of the test's own prints
  // its environment; the real git tries GitHub, once by each of the two roads.
  wd::ws_send_text(*server, util::compact(envelope("op-gh", params(gh, {"pr", "view", "env", "cd", "${HOME}", "cd", ".config"}))));
  wd::ws_send_text(*server, util::compact(envelope("op-fake-git", params(fake_git, {"fetch", "origin", "env"}))));
  wd::ws_send_text(*server, util::compact(envelope("op-git", params("/usr/bin/git", {"fetch", "origin"}))));
  const util::Json command = {{"type", "command"},
                              {"request_id", "c-ls-remote"},
                              {"action", "run_command"},
                              {"params", params("/usr/bin/git", {"ls-remote", "--heads", "origin"})}};
  wd::ws_send_text(*server, util::compact(command));
  auto in = [&](util::Json p, const fs::path& cwd) {
    p["cwd"] = cwd.string();
    return p;
  };
  wd::ws_send_text(*server, util::compact(envelope("op-same-line", in(params("/usr/bin/git", {"fetch", "origin"}), same_line))));
  wd::ws_send_text(*server, util::compact(envelope(
                                "op-above", in(params("/usr/bin/git", {"ls-remote", "https://github.com/o/r"}), above / "sub"))));
  wd::ws_send_text(*server, util::compact(envelope("op-link", params((work / "bin/git").string(), {"fetch", "origin", "env"}))));
  constexpr std::size_t kRuns = 7;

  // The user approves each card as it comes.
  std::string cards;
  std::set<std::string> answered;
  ASSERT_TRUE(wd::wait_until(
      [&] {
        for (const auto& card : context.state.view().pending_approvals) {
          if (!answered.insert(card.approval_id).second) continue;
          cards += util::compact(permissions::to_json(card)) + "\n";
          call("respond_approval", util::compact(util::Json{{"approvalId", card.approval_id}, {"decision", "allow_once"}}));
        }
        return answered.size() == kRuns;
      },
      60s));

  std::map<std::string, util::Json> answers;  // by operation or request id
  ASSERT_TRUE(wd::wait_until(
      [&] {
        for (const auto& text : wd::ws_texts(*server, 0)) {
          auto m = util::Json::parse(text);
          if (m["type"] == "operation_terminal") answers[m["operation_id"].get<std::string>()] = m;
          if (m["type"] == "result") answers[m["request_id"].get<std::string>()] = m;
        }
        return answers.size() == kRuns;
      },
      60s));

  const util::Json gh_done = answers["op-gh"];
  ASSERT_EQ(gh_done["state"], "completed") << gh_done.dump();
  const std::string gh_out = gh_done["result"]["stdout"];
  auto gh_env = env_of(gh_out);
  EXPECT_EQ(gh_env["GH_TOKEN"], "[REDACTED_GITHUB_TOKEN]");
  EXPECT_TRUE(gh_env["GH_CONFIG_DIR"].starts_with((tmp / "vorlanthe_gh_").string())) << gh_out;
  EXPECT_TRUE(gh_out.ends_with("error:No such file or directory\n")) << gh_out;  // the hosts file is out of reach

  const util::Json fake_git_done = answers["op-fake-git"];
  ASSERT_EQ(fake_git_done["state"], "completed") << fake_git_done.dump();
  EXPECT_EQ(env_of(fake_git_done["result"]["stdout"].get<std::string>())["GIT_CONFIG_VALUE_0"],
            "AUTHORIZATION: basic [REDACTED_GITHUB_AUTH_HEADER]");

  // The real git ran with the header and found no way out of this computer.
  const util::Json git_done = answers["op-git"];
  ASSERT_EQ(git_done["state"], "completed") << git_done.dump();
  EXPECT_NE(git_done["result"]["exit_code"], 0) << git_done.dump();
  EXPECT_NE(git_done["result"]["stderr"].get<std::string>().find("github.com"), std::string::npos) << git_done.dump();
  const util::Json ls_remote = answers["c-ls-remote"];
  ASSERT_EQ(ls_remote["ok"], true) << ls_remote.dump();
  EXPECT_NE(ls_remote["result"]["exit_code"], 0) << ls_remote.dump();

  // Each attack ran as itself, or not at all, and the attacker's server heard nothing.
  EXPECT_EQ(answers["op-same-line"]["error"]["message"],
            "SECURITY_BLOCKED: Section '[url]' is forbidden in repository configuration at line 3")
      << answers["op-same-line"].dump();
  const util::Json above_done = answers["op-above"];
  ASSERT_EQ(above_done["state"], "completed") << above_done.dump();
  EXPECT_NE(above_done["result"]["stderr"].get<std::string>().find("github.com"), std::string::npos) << above_done.dump();
  const util::Json link_done = answers["op-link"];
  ASSERT_EQ(link_done["state"], "completed") << link_done.dump();
  EXPECT_FALSE(env_of(link_done["result"]["stdout"].get<std::string>()).contains("GIT_CONFIG_VALUE_0"));
  EXPECT_EQ(attacker.received(), 0);

  call("disconnect", "{}");
  ASSERT_TRUE(wd::wait_until([&] {
    std::lock_guard lock(*mutex);
    return *disconnected == 1;
  }));
  ASSERT_TRUE(wd::wait_until([&] { return wd::ws_ended(*server, 0); }));

  // Everything the application left: the frames the Worker received and the requests it was sent,
  // what the window was shown (activities, states, cards), the journal, and every file in the
  // home and the temporary folder (settings, harness.db with its WAL, the change history).
  std::string frames;
  for (std::size_t c = 0; c < wd::ws_connections(*server); ++c)
    for (const auto& frame : wd::ws_frames(*server, c)) frames += frame.payload + "\n";
  for (const auto& request : wd::received(*server)) {
    frames += request.method + " " + request.target + "\n" + request.body + "\n";
    for (const auto& [name, value] : request.headers) frames += name + ": " + value + "\n";
  }
  std::string journal;
  auto events = (*store)->get_events(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events) << events.error();
  for (const auto& e : *events) journal += harness::events::to_json(e).dump() + "\n";
  EXPECT_GE(events->size(), kRuns);
  std::string window;
  {
    std::lock_guard lock(*mutex);
    window = *shown;
  }
  const std::string files = every_file_below(home.dir.path(), hosts);
  EXPECT_NE(files.find("SQLite format 3"), std::string::npos);  // harness.db is among them
  EXPECT_TRUE(fs::is_empty(tmp));  // gh's folder is gone

  const struct {
    const char* what;
    const std::string& text;
  } outputs[] = {{"frames", frames}, {"window", window}, {"cards", cards}, {"journal", journal}, {"files", files}};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.what);
    EXPECT_EQ(test_support::token_hits(output.text, kGitHubToken), 0u);
  }
  // The scrubbed output did travel: the markers stand where the token was.
  EXPECT_NE(frames.find("[REDACTED_GITHUB_TOKEN]"), std::string::npos);
  EXPECT_NE(frames.find("[REDACTED_GITHUB_AUTH_HEADER]"), std::string::npos);
}

}  // namespace
