// The sign-in commands against the Worker test double: what they answer, store and never show.
#include "app/sign_in_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "app/api.hpp"
#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "app/temp_home.hpp"
#include "support/worker/worker_double.hpp"

namespace {

namespace wd = worker_double;

// Runs the sign-in commands against a scripted local server and checks what they answer, what
// reaches the secret store and what reaches the settings. A test scripts a reply for a path, calls
// start_sign_in or poll_sign_in, then reads the results back. SetUp has to put the server's
// address into the config first, because the commands take it from there. secrets and state work
// on the same store, so a token saved by a poll can be read through secrets. Tests outside the
// fixture cover an address loaded from a settings file and replies that arrive on another thread.
struct SignIn : ::testing::Test {
  app_test::TempHome home;
  platform::SecretStore secrets = platform::memory_secret_store();
  state::AppState state = state::AppState::create({secrets});
  std::shared_ptr<wd::Server> worker = wd::start();

  void SetUp() override {
    auto set = state.update_config([url = wd::base_url(*worker)](models::AppConfig& c) { c.worker_url = url; });
    ASSERT_TRUE(set.has_value()) << set.error();
  }
  std::string device_id() { return state.config().device_id; }
};

TEST_F(SignIn, StartAnswersTheFlowAndStoresNothing) {
  wd::script(*worker, api::kStartPath,
             {200, R"({"device_code":"dc","user_code":"AB-12","verification_uri":"https://github.com/login/device","expires_in":900,"interval":5})"});
  auto answer = commands::start_sign_in(state);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer,
            R"({"device_code":"dc","user_code":"AB-12","verification_uri":"https://github.com/login/device","expires_in":900,"interval":5})");
  // Starting yields only the codes for the user; a token can come only from a later poll.
  EXPECT_FALSE(credentials::get_token(secrets, device_id()).has_value());
}

TEST_F(SignIn, WorkerUrlWithBlanksAndSlashesReachesTheSameAddress) {
  // The tab stands after the slashes, so the blanks have to go before the slashes can be trimmed.
  // The request target must then equal kPollPath exactly, with no extra slash in front.
  auto set = state.update_config([url = "  " + wd::base_url(*worker) + "///\t"](models::AppConfig& c) { c.worker_url = url; });
  ASSERT_TRUE(set.has_value());
  wd::script(*worker, api::kPollPath, {200, R"({"status":"pending"})"});
  ASSERT_TRUE(commands::poll_sign_in(state, "dc").has_value());
  auto got = wd::received(*worker);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, api::kPollPath);
}

TEST_F(SignIn, AuthorizedStoresTheTokenAndLoginAndNeverAnswersTheToken) {
  wd::script(*worker, api::kPollPath,
             {200, R"({"status":"authorized","login":"octocat","name":"The Octocat","bridge_token":"brg_secret_value"})"});
  auto answer = commands::poll_sign_in(state, "dc");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer has a fixed set of fields, with null for those the Worker left out. bridge_token is
  // not one of them, so the page can't receive it.
  EXPECT_EQ(*answer,
            R"({"status":"authorized","login":"octocat","name":"The Octocat","interval":null,"error":null,"description":null})");
  EXPECT_EQ(answer->find("brg_secret_value"), std::string::npos);
  EXPECT_EQ(credentials::get_token(secrets, device_id()), "brg_secret_value");
  EXPECT_EQ(state.config().github_login, "octocat");
  // Looks at the saved file as well as the memory: the login has to reach the disk, while the
  // token must stay out of it.
  const std::string file = app_test::read_file(home.config_file());
  EXPECT_NE(file.find("\"github_login\": \"octocat\""), std::string::npos);
  EXPECT_EQ(file.find("brg_secret_value"), std::string::npos);
  auto got = wd::received(*worker);
  ASSERT_EQ(got.size(), 1u);
  // Compared as text, so the body holds these two fields in this order and nothing else.
  EXPECT_EQ(got[0].body, R"({"device_code":"dc","device_id":")" + device_id() + R"("})");
  // Sign-in comes before there is a token to present, so the request carries no authorization
  // header.
  EXPECT_EQ(got[0].headers.count("authorization"), 0u);
}

TEST_F(SignIn, PollOutcomesThatStoreNothing) {
  // answer_or_error is the full JSON answer when ok is true and the error text when it is false.
  struct Case {
    wd::Reply reply;
    std::string answer_or_error;
    bool ok;
  };
  // The status word decides, and its case counts: "Authorized" with a capital is passed on like
  // any other word and its token is dropped. A 429 or 403 with a readable status is still an
  // answer, while the failure that brings a description becomes an error with that text. A body
  // that isn't JSON, and "authorized" without a token, are errors too.
  const Case cases[] = {
      {{200, R"({"status":"pending","bridge_token":"leak"})"},
       R"({"status":"pending","login":null,"name":null,"interval":null,"error":null,"description":null})", true},
      {{200, R"({"status":"Authorized","login":"x","bridge_token":"leak"})"},
       R"({"status":"Authorized","login":"x","name":null,"interval":null,"error":null,"description":null})", true},
      {{429, R"({"status":"slow_down","interval":10})"},
       R"({"status":"slow_down","login":null,"name":null,"interval":10,"error":null,"description":null})", true},
      {{403, R"({"status":"failed","error":"access_denied"})"},
       R"({"status":"failed","login":null,"name":null,"interval":null,"error":"access_denied","description":null})", true},
      {{400, R"({"status":"failed","error":"expired_token","description":"Code expired","bridge_token":"leak"})"},
       "Code expired", false},
      {{502, "<html>"}, "Invalid polling response: error decoding response body", false},
      {{200, R"({"status":"authorized","login":"x"})"}, "Worker authorized without a bridge token", false},
  };
  for (const auto& c : cases) {
    // A new server for each case, so a reply scripted for an earlier one can't answer. The state
    // is kept, so a token or login stored by one case would also show up in those after it.
    auto server = wd::start();
    auto set = state.update_config([url = wd::base_url(*server)](models::AppConfig& cfg) { cfg.worker_url = url; });
    ASSERT_TRUE(set.has_value());
    wd::script(*server, api::kPollPath, c.reply);
    auto answer = commands::poll_sign_in(state, "dc");
    if (c.ok) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, c.answer_or_error);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.answer_or_error);
    }
    // The loop shares this line between the cases, so the expected text is printed to tell which
    // one failed.
    EXPECT_FALSE(credentials::get_token(secrets, device_id()).has_value()) << c.answer_or_error;
    EXPECT_FALSE(state.config().github_login.has_value());
  }
}

TEST_F(SignIn, AuthorizedWithoutLoginKeepsTheTokenAndTheEarlierLogin) {
  // The token is stored before the missing login is noticed, so the call fails and yet tok-1
  // remains. In the reverse case, a login without a token, nothing is stored.
  wd::script(*worker, api::kPollPath, {200, R"({"status":"authorized","bridge_token":"tok-1"})"});
  auto answer = commands::poll_sign_in(state, "dc");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Worker authorized without GitHub login");
  EXPECT_EQ(credentials::get_token(secrets, device_id()), "tok-1");
  // This fixture starts with no login, so leaving the earlier one alone means it is still empty.
  EXPECT_FALSE(state.config().github_login.has_value());
}

TEST_F(SignIn, ATokenThatCannotBeStoredLeavesEverythingAsItWas) {
  platform::SecretStore refusing = platform::memory_secret_store();
  // Only set is replaced; the other functions of the memory store keep working, so the failure can
  // come from saving alone.
  refusing.set = [](const std::string&, const std::string&, const std::string&) -> Result<void> {
    return fail(platform::secret_no_storage_text("The keyring is locked"));
  };
  // A second state in the same home, built on the refusing store; the fixture's server still
  // answers it.
  state::AppState locked = state::AppState::create({refusing});
  auto set = locked.update_config([url = wd::base_url(*worker)](models::AppConfig& c) { c.worker_url = url; });
  ASSERT_TRUE(set.has_value());
  wd::script(*worker, api::kPollPath, {200, R"({"status":"authorized","login":"octo","bridge_token":"t"})"});
  auto answer = commands::poll_sign_in(locked, "dc");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Couldn't access platform secure storage: The keyring is locked");
  // Saving the token comes first and its failure ends the poll, so the settings never name a login
  // whose token was not kept.
  EXPECT_FALSE(locked.config().github_login.has_value());
}

TEST_F(SignIn, AnFtpWorkerUrlSendsNothing) {
  // update_config accepts this address, so the refusal below has to come from the commands
  // themselves.
  auto set = state.update_config([](models::AppConfig& c) { c.worker_url = "ftp://127.0.0.1/"; });
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(commands::start_sign_in(state).error(), "Worker URL must use http or https");
  EXPECT_EQ(commands::poll_sign_in(state, "dc").error(), "Worker URL must use http or https");
  EXPECT_TRUE(wd::received(*worker).empty());
}

// A settings file edited by hand (or the older folder's file) never passed the settings check:
// the rule holds where the request is made.
TEST(SignInWorkerUrl, PlainHttpToAnotherComputerFromTheSettingsFileIsRefused) {
  // Each pass has its own home, so in the second one the older folder's file is the only settings
  // file and the state has to fall back to it.
  for (bool legacy : {false, true}) {
    app_test::TempHome home;
    const std::string file = legacy ? home.legacy_config_file() : home.config_file();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // Written before the state is created, because the settings are loaded at that point.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"worker_url":"http://worker.example:8788","device_id":"d","device_name":"n","allowed_roots":[]})", f);
    std::fclose(f);
    auto state = state::AppState::create({platform::memory_secret_store()});
    // Shows that the file really was read; otherwise the refusals below could concern some default
    // address.
    ASSERT_EQ(state.config().worker_url, "http://worker.example:8788");
    EXPECT_EQ(commands::start_sign_in(state).error(), "Worker URL must use https unless it points to this computer");
    EXPECT_EQ(commands::poll_sign_in(state, "dc").error(),
              "Worker URL must use https unless it points to this computer");
  }
}

}  // namespace

namespace {

// Through the command handler, as the page calls them: answered from a runtime thread.
TEST(SignInCommands, RunOnTheRuntimeAndAnswerFromThere) {
  app_test::TempHome home;
  auto worker = wd::start();
  wd::script(*worker, api::kPollPath, {200, R"({"status":"pending"})"});
  // The emitter is left empty, since this test looks only at replies.
  commands::Context context{state::AppState::create({platform::memory_secret_store()}), {}};
  ASSERT_TRUE(context.state.update_config([url = wd::base_url(*worker)](models::AppConfig& c) { c.worker_url = url; }));

  // Keeps the reply together with the id of the thread that delivered it.
  struct Answer {
    Result<std::string> value = fail("none");
    std::thread::id thread;
  };
  auto call = [&](const std::string& command, const std::string& args) {
    // A promise can be moved but not copied; holding it by shared pointer lets the callback be
    // copied and keeps the promise alive on the thread that replies.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    commands::handle(context, command, args, [promise](Result<std::string> r) {
      promise->set_value(Answer{std::move(r), std::this_thread::get_id()});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  };

  Answer poll = call("poll_sign_in", R"({"deviceCode":"dc"})");
  ASSERT_TRUE(poll.value.has_value()) << poll.value.error();
  EXPECT_EQ(*poll.value, R"({"status":"pending","login":null,"name":null,"interval":null,"error":null,"description":null})");
  // The callback noted its own thread, so a differing id shows that the reply did not come from
  // inside handle on the calling thread.
  EXPECT_NE(poll.thread, std::this_thread::get_id());

  Answer start = call("start_sign_in", "{}");  // unscripted: the double answers 404
  EXPECT_EQ(start.value.error(), "Worker rejected sign-in start (404 Not Found)");
  EXPECT_NE(start.thread, std::this_thread::get_id());

  // Argument refusals are answered at once, before any request.
  Answer missing = call("poll_sign_in", "{}");
  // Finding the text at position 0 is a starts-with check; the words after the colon are left open
  // and are printed on failure.
  EXPECT_EQ(missing.value.error().rfind("invalid args `deviceCode` for command `poll_sign_in`: ", 0), 0u)
      << missing.value.error();
  // The one request is the successful poll from above, so the call without deviceCode never
  // reached the server.
  EXPECT_EQ(wd::received_count(*worker, api::kPollPath), 1u);
}

}  // namespace
