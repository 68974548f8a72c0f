// The command handler: names, argument rules, answers and events of the web UI's commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "app/command_args.hpp"
#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/temp_home.hpp"
#include "app/ui_port.hpp"
#include "support/recording_emitter.hpp"
#include "util/json.hpp"
#include "support/wait.hpp"

namespace {

using app_test::read_file;
using app_test::TempHome;
namespace fs = std::filesystem;

// secrets is kept as a member so that tests can plant and read tokens in the store the state uses.
// It, home and recorder come before context, whose creation needs them.
struct Fixture {
  TempHome home;
  platform::SecretStore secrets = platform::memory_secret_store();
  test_support::RecordingEmitter recorder;
  commands::Context context{state::AppState::create({secrets}), recorder.emitter()};

  // Waits for the one reply: the sign-in commands answer later, from the runtime.
  Result<std::string> call(const std::string& command, const std::string& args = "{}") {
    // Held by shared_ptr because a late reply may arrive after call has given up and returned. The
    // counter lets the first reply alone set the promise, since a second set_value would throw.
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto done = answer->get_future();
    commands::handle(context, command, args, [replies, answer](Result<std::string> r) {
      if (replies->fetch_add(1) == 0) answer->set_value(std::move(r));
    });
    // A reply from the runtime's threads is awaited for up to 60 seconds; after that the caller
    // gets an error in place of a hang.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no reply");
    Result<std::string> got = done.get();
    // Counts replies up to this moment. The increment comes before set_value, so once the future
    // is ready the count is at least 1, and 2 means a double answer had already come in.
    EXPECT_EQ(replies->load(), 1) << command;
    return got;
  }
  util::Json view_of(const Result<std::string>& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? util::Json::parse(*answer) : util::Json();
  }
  // Tokens are stored under this id, so the sign-out and connect tests need it to reach them.
  std::string device_id() { return context.state.config().device_id; }
};

const char* const kAllCommands[] = {
    "get_state",          "connect",           "disconnect",           "sign_out",
    "start_sign_in",      "poll_sign_in",      "save_settings",        "add_allowed_root",
    "remove_allowed_root", "set_permission_policy", "respond_approval", "rollback_change",
    "get_change_history", "clear_activity_log", "revoke_session_grant", "revoke_all_session_grants",
    "list_workspace_trust_policies", "set_workspace_trust_policy",
};

TEST(CommandHandler, AllEighteenNamesDispatch) {
  Fixture f;
  ASSERT_EQ(std::size(kAllCommands), 18u);
  for (const char* name : kAllCommands) {
    // Called with no keys, so several of these refuse for a missing argument. That is fine here:
    // just an error holding "not found" means the name did not dispatch.
    auto answer = f.call(name);
    if (!answer) {
      EXPECT_EQ(answer.error().find("not found"), std::string::npos) << name << ": " << answer.error();
    }
  }
}

TEST(CommandHandler, UnknownNamesAreNotFound) {
  Fixture f;
  // Names are matched exactly: a change of case or a trailing blank makes another name, quoted
  // back as given.
  for (const char* name : {"Get_State", "GET_STATE", "get_state ", "nothing", ""}) {
    EXPECT_EQ(f.call(name).error(), std::string("Command ") + name + " not found");
  }
}

TEST(CommandHandler, ArgumentRefusals) {
  Fixture f;
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // The rows cover a missing key, null, and values of other JSON types, with the offending value
  // quoted where it is a number or a boolean but not for a sequence, a map or null. Key names are
  // exact: worker_url does not count as workerUrl, so that row reports workerUrl as missing.
  const Case cases[] = {
      {"save_settings", R"({"deviceName":"n"})",
       "invalid args `workerUrl` for command `save_settings`: command save_settings missing required key workerUrl"},
      {"save_settings", R"({"workerUrl":5})",
       "invalid args `workerUrl` for command `save_settings`: invalid type: integer `5`, expected a string"},
      {"save_settings", R"({"workerUrl":"https://w"})",
       "invalid args `deviceName` for command `save_settings`: command save_settings missing required key deviceName"},
      {"save_settings", R"({"workerUrl":"https://w","deviceName":null})",
       "invalid args `deviceName` for command `save_settings`: invalid type: null, expected a string"},
      {"save_settings", R"({"worker_url":"https://w","deviceName":"n"})",
       "invalid args `workerUrl` for command `save_settings`: command save_settings missing required key workerUrl"},
      {"add_allowed_root", R"({"path":true})",
       "invalid args `path` for command `add_allowed_root`: invalid type: boolean `true`, expected a string"},
      {"remove_allowed_root", R"({"path":["/a"]})",
       "invalid args `path` for command `remove_allowed_root`: invalid type: sequence, expected a string"},
      {"set_permission_policy", R"({"capability":"read_file","policy":{}})",
       "invalid args `policy` for command `set_permission_policy`: invalid type: map, expected a string"},
      {"set_permission_policy", R"({"capability":1.5})",
       "invalid args `capability` for command `set_permission_policy`: invalid type: floating point `1.5`, expected a string"},
      {"respond_approval", R"({"decision":"deny"})",
       "invalid args `approvalId` for command `respond_approval`: command respond_approval missing required key approvalId"},
      {"revoke_session_grant", "{}",
       "invalid args `grantId` for command `revoke_session_grant`: command revoke_session_grant missing required key grantId"},
      {"rollback_change", R"({"changeId":-3})",
       "invalid args `changeId` for command `rollback_change`: invalid type: integer `-3`, expected a string"},
      {"poll_sign_in", "{}",
       "invalid args `deviceCode` for command `poll_sign_in`: command poll_sign_in missing required key deviceCode"},
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":"Guarded","sandboxScope":"device"})",
       "invalid args `mode` for command `set_workspace_trust_policy`: unknown variant `Guarded`, expected one of "
       "`guarded`, `approve_for_me`, `full_access`"},
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":"guarded"})",
       "invalid args `sandboxScope` for command `set_workspace_trust_policy`: command set_workspace_trust_policy "
       "missing required key sandboxScope"},
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":"guarded","sandboxScope":"home"})",
       "invalid args `sandboxScope` for command `set_workspace_trust_policy`: unknown variant `home`, expected one of "
       "`workspace`, `allowed_roots`, `device`"},
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":3,"sandboxScope":"device"})",
       "invalid args `mode` for command `set_workspace_trust_policy`: invalid type: integer `3`, expected string or map"},
      // The object form: exactly one key, a known word, null as its value.
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":{},"sandboxScope":"device"})",
       "invalid args `mode` for command `set_workspace_trust_policy`: invalid value: map, expected map with a single key"},
      {"set_workspace_trust_policy",
       R"({"workspaceId":"ws_1","mode":{"guarded":null,"full_access":null},"sandboxScope":"device"})",
       "invalid args `mode` for command `set_workspace_trust_policy`: invalid value: map, expected map with a single key"},
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":{"Guarded":null},"sandboxScope":"device"})",
       "invalid args `mode` for command `set_workspace_trust_policy`: unknown variant `Guarded`, expected one of "
       "`guarded`, `approve_for_me`, `full_access`"},
      {"set_workspace_trust_policy", R"({"workspaceId":"ws_1","mode":"guarded","sandboxScope":{"device":1}})",
       "invalid args `sandboxScope` for command `set_workspace_trust_policy`: invalid type: integer `1`, expected unit"},
  };
  std::string before = read_file(f.home.config_file());
  for (const auto& c : cases) {
    auto answer = f.call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.expected);
  }
  EXPECT_EQ(read_file(f.home.config_file()), before);  // nothing was saved
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(CommandHandler, ArgumentsAreReadInOrderAndExtraKeysIgnored) {
  Fixture f;
  // workerUrl is bad and deviceName missing: only workerUrl is reported.
  EXPECT_EQ(f.call("save_settings", R"({"workerUrl":false})").error(),
            "invalid args `workerUrl` for command `save_settings`: invalid type: boolean `false`, expected a string");
  auto answer = f.call("save_settings", R"({"workerUrl":"https://w.example","deviceName":"n","extra":1})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // A page that sent no object at all is treated as sending no keys.
  EXPECT_EQ(f.call("add_allowed_root", "[1]").error(),
            "invalid args `path` for command `add_allowed_root`: command add_allowed_root missing required key path");
  // Text that does not parse also counts as sending no keys, and get_state needs none, so it still
  // answers.
  EXPECT_TRUE(f.call("get_state", "not json").has_value());
}

TEST(GetState, AnswersTheViewAndChangesNothing) {
  Fixture f;
  auto first = f.call("get_state");
  auto second = f.call("get_state");
  ASSERT_TRUE(first.has_value());
  // Compared as text, so the two answers must agree down to key order and the device id, although
  // no config file has been written yet.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, commands::view_json(f.context.state.view()));
  EXPECT_FALSE(fs::exists(f.home.config_file()));
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(SaveSettings, ChecksAndCleanUp) {
  struct Case {
    const char* url;
    const char* name;
    // Without a value the row must be accepted and stored_url and stored_name are checked; with
    // one, those two are unused and null.
    std::optional<std::string> error;
    const char* stored_url;
    const char* stored_name;
  };
  // Outer blanks and trailing slashes go, so a path of /api/// is stored as /api, while letter
  // case, query and fragment are kept. Plain http is accepted for localhost and loopback addresses
  // and refused for one on a private network. A loopback address before an @ is user information;
  // the host is what follows, so that row is refused. localhost with a port but no http reads as a
  // scheme named localhost, hence the "must use http or https" text, whereas a bare host name has
  // no scheme and is invalid.
  const Case cases[] = {
      {"  https://worker.example.com/  ", "Desk", std::nullopt, "https://worker.example.com", "Desk"},
      {"https://worker.example.com/api///", "Desk", std::nullopt, "https://worker.example.com/api", "Desk"},
      {"HTTPS://Worker.Example.COM:8443/Path?q=1#f", "Desk", std::nullopt, "HTTPS://Worker.Example.COM:8443/Path?q=1#f",
       "Desk"},
      {"http://localhost:8788", "  Desk  ", std::nullopt, "http://localhost:8788", "Desk"},
      {"http://127.0.0.9:9000/", "Desk", std::nullopt, "http://127.0.0.9:9000", "Desk"},
      {"http://[::1]:8788", "Desk", std::nullopt, "http://[::1]:8788", "Desk"},
      {"http:localhost:8788", "Desk", std::nullopt, "http:localhost:8788", "Desk"},  // stored as typed
      {"http://127.1.:8788", "Desk", std::nullopt, "http://127.1.:8788", "Desk"},
      {"localhost:8788", "Desk", "Worker URL must use http or https", nullptr, nullptr},
      {"ftp://worker.example.com", "Desk", "Worker URL must use http or https", nullptr, nullptr},
      {"file:///tmp/x", "Desk", "Worker URL must use http or https", nullptr, nullptr},
      {"   ", "Desk", "Worker URL is invalid", nullptr, nullptr},
      {"https:///", "Desk", "Worker URL is invalid", nullptr, nullptr},
      {"worker.example.com", "Desk", "Worker URL is invalid", nullptr, nullptr},
      {"http://worker.example.com", "Desk", "Worker URL must use https unless it points to this computer", nullptr,
       nullptr},
      {"http://192.168.1.5:8788", "Desk", "Worker URL must use https unless it points to this computer", nullptr,
       nullptr},
      {"http://127.0.0.1@worker.example:8788", "Desk", "Worker URL must use https unless it points to this computer",
       nullptr, nullptr},
      {"https://worker.example.com", "   ", "Device name is required", nullptr, nullptr},
      {"ftp://x", "   ", "Worker URL must use http or https", nullptr, nullptr},  // the URL is checked first
  };
  for (const auto& c : cases) {
    // Each row starts with no config file, which the refused rows rely on when they check that
    // none was written.
    Fixture f;
    auto before = f.context.state.config();
    auto answer = f.call("save_settings", util::compact(util::Json{{"workerUrl", c.url}, {"deviceName", c.name}}));
    if (c.error) {
      ASSERT_FALSE(answer.has_value()) << c.url;
      EXPECT_EQ(answer.error(), *c.error) << c.url;
      EXPECT_EQ(f.context.state.config(), before) << c.url;
      EXPECT_FALSE(fs::exists(f.home.config_file())) << c.url;
    } else {
      auto view = f.view_of(answer);
      EXPECT_EQ(view["config"]["worker_url"], c.stored_url) << c.url;
      EXPECT_EQ(view["config"]["device_name"], c.stored_name) << c.url;
      // Loaded from disk, so this shows the change was saved and that the device id, under which
      // the token is kept, did not change.
      auto saved = config::load();
      EXPECT_EQ(saved.worker_url, c.stored_url);
      EXPECT_EQ(saved.device_id, before.device_id);
    }
    EXPECT_TRUE(f.recorder.events().empty());
  }
}

TEST(SaveSettings, WriteFailureKeepsChangeAndAnswersText) {
  Fixture f;
  // From here the config cannot be written. save_settings then answers with the error text, but
  // the new URL stays in memory: the change is not taken back.
  f.home.block_config_dir();
  auto answer = f.call("save_settings", R"({"workerUrl":"https://w.example","deviceName":"n"})");
  EXPECT_EQ(answer.error(), app_test::kNotADirectory);
  EXPECT_EQ(f.context.state.config().worker_url, "https://w.example");
}

TEST(AllowedRoots, AddAndRemove) {
  Fixture f;
  fs::path root = f.home.dir.path() / "project";
  fs::create_directories(root / "sub");
  ASSERT_TRUE(test_support::write_file(root / "file.txt", "x"));
  fs::create_directory_symlink(root, f.home.dir.path() / "link");
  // Roots are stored in resolved form, so this is the text expected when the folder is added
  // through the symlink.
  std::string canonical = fs::canonical(root).string();

  auto add = [&](const std::string& path) { return f.call("add_allowed_root", util::compact(util::Json{{"path", path}})); };
  auto remove = [&](const std::string& path) {
    return f.call("remove_allowed_root", util::compact(util::Json{{"path", path}}));
  };

  EXPECT_EQ(add((root / "missing").string()).error(), "Folder does not exist or cannot be resolved");
  EXPECT_EQ(add("").error(), "Folder does not exist or cannot be resolved");
  EXPECT_EQ(add((root / "file.txt").string()).error(), "Allowed Root must be a directory");
  EXPECT_FALSE(fs::exists(f.home.config_file()));

  auto view = f.view_of(add((f.home.dir.path() / "link").string()));
  EXPECT_EQ(view["config"]["allowed_roots"], util::Json::array({canonical}));
  // Other spellings of the same folder add nothing, but the file is rewritten.
  fs::remove(f.home.config_file());
  // The file was removed just before, so finding it again proves that this call wrote it, although
  // the list did not change.
  view = f.view_of(add(root.string() + "/"));
  EXPECT_TRUE(fs::exists(f.home.config_file()));
  // sub/.. resolves back to the root, which is already listed, so the count stays 1.
  view = f.view_of(add((root / "sub" / "..").string()));
  EXPECT_EQ(view["config"]["allowed_roots"].size(), 1u);
  view = f.view_of(add((root / "sub").string()));  // a folder inside a root is added like any other
  EXPECT_EQ(view["config"]["allowed_roots"].size(), 2u);

  // Relative paths resolve against the working directory.
  std::string cwd = fs::current_path().string();
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before the result is checked.
  fs::current_path(root);
  auto relative = add("sub");
  fs::current_path(cwd);
  // sub resolved against the root is the folder added above, so the count stays 2; a different
  // base would have given an error or a third entry.
  EXPECT_EQ(f.view_of(relative)["config"]["allowed_roots"].size(), 2u);

  // Removal compares text exactly.
  fs::remove(f.home.config_file());
  // The added slash makes the text differ from the stored entry, so both roots stay; the call
  // still succeeds and writes the file.
  view = f.view_of(remove(canonical + "/"));
  EXPECT_EQ(view["config"]["allowed_roots"].size(), 2u);
  EXPECT_TRUE(fs::exists(f.home.config_file()));
  view = f.view_of(remove(canonical));
  EXPECT_EQ(view["config"]["allowed_roots"], util::Json::array({canonical + "/sub"}));
  EXPECT_EQ(config::load().allowed_roots, std::vector<std::string>{canonical + "/sub"});
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(SetPermissionPolicy, Table) {
  Fixture f;
  struct Case {
    const char* capability;
    const char* policy;
    std::optional<std::string> error;
  };
  // The capability is checked before the policy: nope with maybe reports the capability. Both are
  // matched exactly, with no trimming and no change of case. rollback is not accepted as a
  // capability here.
  const Case cases[] = {
      {"read_file", "deny", std::nullopt},
      {"run_command", "allow", std::nullopt},
      {"run_command", "allow", std::nullopt},  // unchanged: still rewritten
      {"Read_File", "deny", "Unknown capability 'Read_File'"},
      {"read_file", "DENY", "Invalid policy 'DENY'"},
      {"read_file", " deny", "Invalid policy ' deny'"},
      {"nope", "maybe", "Unknown capability 'nope'"},
      {"rollback", "allow", "Unknown capability 'rollback'"},
  };
  for (const auto& c : cases) {
    // Removed for each row, so the file's presence afterwards tells whether this row wrote it.
    // Removing a file that is not there is no error.
    fs::remove(f.home.config_file());
    auto answer =
        f.call("set_permission_policy", util::compact(util::Json{{"capability", c.capability}, {"policy", c.policy}}));
    if (c.error) {
      EXPECT_EQ(answer.error(), *c.error);
      EXPECT_FALSE(fs::exists(f.home.config_file()));
    } else {
      auto view = f.view_of(answer);
      EXPECT_EQ(view["config"]["permissions"][c.capability], c.policy);
      EXPECT_TRUE(fs::exists(f.home.config_file()));
    }
  }
  // The refused rows that followed left the accepted values in place: read_file stays deny,
  // run_command stays allow.
  auto held = f.context.state.config();
  EXPECT_EQ(held.permissions.policy(permissions::Capability::read_file), permissions::PolicySetting::deny);
  EXPECT_EQ(held.permissions.policy(permissions::Capability::run_command), permissions::PolicySetting::allow);
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(Disconnect, WhileDisconnectedAnswersTheViewAndEmitsNothing) {
  Fixture f;
  // A grant, a claimed connection and an error text are set up so that the clearing of all three
  // can be seen.
  f.context.state.add_session_grant(
      permissions::SessionGrant::make(permissions::Capability::read_file, permissions::GrantScope::directory("/r")));
  // Claims the connection directly, without the connect command, so no connection task runs that
  // could emit an event of its own when stopped. The returned token shows whether disconnect asked
  // for a stop.
  auto stop = f.context.state.begin_connection();
  ASSERT_TRUE(stop.has_value());
  f.context.state.set_connection(models::ConnectionState::reconnecting, "WebSocket error: reset");
  auto view = f.view_of(f.call("disconnect"));
  EXPECT_EQ(view["connection_state"], "disconnected");
  EXPECT_TRUE(view["last_error"].is_null());
  EXPECT_TRUE(view["session_grants"].empty());
  EXPECT_TRUE(stop->stop_requested());
  // With nothing left to stop, a second disconnect still answers the view and not an error.
  view = f.view_of(f.call("disconnect"));
  EXPECT_EQ(view["connection_state"], "disconnected");
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(SignOut, DeletesTokenClearsLoginAndStops) {
  Fixture f;
  // The token is planted in both places sign_out has to clear, the secret store under the device
  // id and the token file.
  ASSERT_TRUE(credentials::set_token(f.secrets, f.device_id(), "tok").has_value());
  ASSERT_TRUE(test_support::write_file(f.home.token_file(), "dev-token"));
  ASSERT_TRUE(f.context.state.update_config([](models::AppConfig& c) { c.github_login = "octocat"; }).has_value());
  ASSERT_TRUE(f.context.state.begin_connection().has_value());
  ASSERT_TRUE(f.view_of(f.call("get_state"))["authenticated"].get<bool>());

  auto view = f.view_of(f.call("sign_out"));
  EXPECT_FALSE(view["authenticated"].get<bool>());
  EXPECT_TRUE(view["config"]["github_login"].is_null());
  EXPECT_EQ(view["connection_state"], "disconnected");
  // Both places are read directly, as the view alone would not show which of them was cleared.
  EXPECT_EQ(credentials::get_token(f.secrets, f.device_id()), std::nullopt);
  EXPECT_FALSE(fs::exists(f.home.token_file()));
  // Read from disk: the login has to be gone from the saved config as well as from memory.
  EXPECT_FALSE(config::load().github_login.has_value());
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(SignOut, WriteFailureStillStopsAndDeletes) {
  Fixture f;
  ASSERT_TRUE(credentials::set_token(f.secrets, f.device_id(), "tok").has_value());
  ASSERT_TRUE(f.context.state.update_config([](models::AppConfig& c) { c.github_login = "octocat"; }).has_value());
  ASSERT_TRUE(f.context.state.begin_connection().has_value());
  // Blocked after the set-up, whose update_config has to be able to save. From here sign_out
  // cannot write the config, yet it must still delete the token, clear the login in memory and end
  // the connection, even though its answer is the error.
  f.home.block_config_dir();
  EXPECT_EQ(f.call("sign_out").error(), app_test::kNotADirectory);
  EXPECT_EQ(credentials::get_token(f.secrets, f.device_id()), std::nullopt);
  EXPECT_FALSE(f.context.state.config().github_login.has_value());
  EXPECT_EQ(f.context.state.view().connection_state, models::ConnectionState::disconnected);
}

TEST(Connect, ChecksComeInOrderThenClaimsTheConnection) {
  Fixture f;
  // No root and no token are set, so two conditions fail; the text names the root, which is
  // checked first.
  EXPECT_EQ(f.call("connect").error(), "Add at least one Allowed Root before connecting");
  ASSERT_TRUE(f.context.state.update_config([&](models::AppConfig& c) { c.allowed_roots = {f.home.home()}; }).has_value());
  EXPECT_EQ(f.call("connect").error(), "Sign in with GitHub before connecting");
  ASSERT_TRUE(credentials::set_token(f.secrets, f.device_id(), "tok").has_value());  // no login needed
  // The answer comes while the attempt is still under way, so the state is connecting whatever
  // becomes of it later.
  auto view = f.view_of(f.call("connect"));
  EXPECT_EQ(view["connection_state"], "connecting");
  // The claim made by the first call is still held, so a second attempt is refused and not started
  // beside it.
  EXPECT_EQ(f.call("connect").error(), "Bridge is already connected or connecting");
  // The reply to disconnect may come before the task has ended and sent its own Disconnected
  // activity; hence the polling below.
  f.call("disconnect");
  // The task ends on its own and says so.
  auto ended = [&] {
    for (const auto& e : f.recorder.events())
      if (e.event == "bridge-activity" && util::Json::parse(e.payload)["message"] == "Disconnected") return true;
    return false;
  };
  EXPECT_TRUE(test_support::eventually(ended));
}

TEST(GrantCommands, RevokeEmitsStateAndAnswersTheView) {
  Fixture f;
  auto grant =
      permissions::SessionGrant::make(permissions::Capability::read_file, permissions::GrantScope::directory("/r"));
  f.context.state.add_session_grant(grant);
  f.context.state.add_session_grant(
      permissions::SessionGrant::make(permissions::Capability::create_file, permissions::GrantScope::directory("/r")));

  // An unknown id is not an error: the view comes back with both grants, and an event goes out all
  // the same.
  auto view = f.view_of(f.call("revoke_session_grant", R"({"grantId":"unknown"})"));
  EXPECT_EQ(view["session_grants"].size(), 2u);
  view = f.view_of(f.call("revoke_session_grant", util::compact(util::Json{{"grantId", grant.id}})));
  EXPECT_EQ(view["session_grants"].size(), 1u);
  view = f.view_of(f.call("revoke_all_session_grants"));
  EXPECT_TRUE(view["session_grants"].empty());

  // Three events for three calls, the one with the unknown id included. The second was sent after
  // one grant was revoked, so its payload holds the single one left.
  auto events = f.recorder.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.event, "bridge-state");
  EXPECT_EQ(util::Json::parse(events[1].payload)["session_grants"].size(), 1u);
}

TEST(UnbuiltServices, AnswerClearTextsAndBuiltOnesTheirOwn) {
  Fixture f;
  EXPECT_EQ(f.call("clear_activity_log", R"({"any":1})").value(), "null");
  // No approval exists here, so the two texts show the order: the decision word is checked before
  // the id is looked up. " deny" fails at the first step; ALLOW_ONCE passes it, as case is
  // ignored, and fails at the second.
  EXPECT_EQ(f.call("respond_approval", R"({"approvalId":"a","decision":" deny"})").error(),
            "Invalid approval decision ' deny'");
  EXPECT_EQ(f.call("respond_approval", R"({"approvalId":"a","decision":"ALLOW_ONCE"})").error(),
            "Approval request not found or already handled");
  EXPECT_EQ(f.call("rollback_change", R"({"changeId":"chg_1"})").error(), "CHANGE_NOT_FOUND: Change record not found");
  EXPECT_EQ(f.call("get_change_history").value(), "[]");
  EXPECT_EQ(f.call("list_workspace_trust_policies").value(), "[]");
  EXPECT_EQ(f.call("set_workspace_trust_policy", R"({"workspaceId":"w","mode":"full_access","sandboxScope":"device"})")
                .error(),
            "WORKSPACE_NOT_FOUND: Workspace 'w' not found in registry");
  EXPECT_TRUE(f.recorder.events().empty());
}

TEST(UnbuiltServices, TrustCommandsAnswerTheHarnessStoreTextFirst) {
  TempHome home;
  fs::create_directories(home.data_dir() + "/vorlanthe/harness.db");  // harness.db cannot open
  commands::Context context{state::AppState::create({platform::memory_secret_store()}), {}};
  const std::string text = context.state.harness_store().error();
  ASSERT_EQ(text.rfind("DB_INIT_ERROR: ", 0), 0u);
  for (const char* name : {"list_workspace_trust_policies", "set_workspace_trust_policy"}) {
    std::optional<Result<std::string>> answer;
    // The same arguments serve both names, as the list command takes none and ignores the extra
    // keys. Workspace w is not registered either, so the answer shows that opening the store comes
    // before the lookup.
    commands::handle(context, name, R"({"workspaceId":"w","mode":"guarded","sandboxScope":"workspace"})",
                     [&](Result<std::string> r) { answer = r; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), text) << name;
  }
}

TEST(UiPort, CoreAnswersThroughTheReply) {
  TempHome home;
  // Keep the system store away from any real keyring: no reachable session bus.
  home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.home() + "/no-bus");
  home.set("DISPLAY", std::nullopt);
  test_support::RecordingEmitter recorder;
  auto core = ui_port::create_core(recorder.emitter());
  std::vector<Result<std::string>> answers;
  // The replies write to a local by reference and are counted straight after the last call, so
  // these three commands have to answer before invoke returns.
  ui_port::invoke(*core, "get_state", "{}", [&](Result<std::string> r) { answers.push_back(std::move(r)); });
  ui_port::invoke(*core, "get_statE", "{}", [&](Result<std::string> r) { answers.push_back(std::move(r)); });
  ui_port::invoke(*core, "revoke_all_session_grants", "{}", [&](Result<std::string> r) { answers.push_back(r); });
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
  EXPECT_EQ(util::Json::parse(*answers[0])["connection_state"], "disconnected");
  EXPECT_EQ(answers[1].error(), "Command get_statE not found");
  // Of the three calls, just the revoke emits, even with no grant to revoke; reading the state and
  // an unknown name send nothing.
  EXPECT_EQ(recorder.names(), std::vector<std::string>{"bridge-state"});
}

}  // namespace
