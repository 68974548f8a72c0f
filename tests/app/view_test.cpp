// The view state and activity entries as the page receives them.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "app/state.hpp"
#include "app/temp_home.hpp"
#include "util/ids.hpp"

namespace {

using app_test::TempHome;

// Pins the JSON that the page receives for the view and for activity entries, and the rule behind
// the authenticated flag. The ViewJson tests fill a view by hand and compare its text, while the
// ViewState tests ask a real state in a temporary home, where the flag depends on both the stored
// token and the configured login. Fixed clocks make the times exact; ids differ on each run, so
// they are copied from the object into the expected text.
TEST(ViewJson, FreshStateWithNullsAndEmptyLists) {
  models::AppViewState view;
  view.config.worker_url = "http://localhost:8788";
  view.config.device_id = "d";
  view.config.device_name = "n";
  std::string text = commands::view_json(view);
  // Only the start and the end of the text are compared, which leaves the permissions between them
  // open while still pinning the field order at both ends.
  std::string prefix = R"({"config":{"worker_url":"http://localhost:8788","device_id":"d","device_name":"n",)"
                       R"("allowed_roots":[],"github_login":null,"permissions":{"get_device_info":"allow",)";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  std::string suffix = R"("get_retention_execution":"allow"}},"authenticated":false,"connection_state":"disconnected",)"
                       R"("last_error":null,"session_grants":[],"pending_approvals":[],"change_history":[]})";
  // The sizes are unsigned, so with a text shorter than the suffix the subtraction below would
  // wrap round to a huge position; the assert ends the test first.
  ASSERT_GE(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
}

TEST(ViewJson, ConnectionWordsAndGrants) {
  EXPECT_EQ(models::connection_word(models::ConnectionState::disconnected), "disconnected");
  EXPECT_EQ(models::connection_word(models::ConnectionState::connecting), "connecting");
  EXPECT_EQ(models::connection_word(models::ConnectionState::connected), "connected");
  EXPECT_EQ(models::connection_word(models::ConnectionState::reconnecting), "reconnecting");
  EXPECT_EQ(models::connection_word(models::ConnectionState::error), "error");

  models::AppViewState view;
  view.connection_state = models::ConnectionState::reconnecting;
  view.last_error = "Remote WebSocket closed";
  // The clock fixed at 7 gives the created_at of 7 expected below.
  view.session_grants.push_back(permissions::SessionGrant::make(permissions::Capability::read_file,
                                                                permissions::GrantScope::directory("/r"),
                                                                util::fixed_clock(7)));
  auto json = models::to_json(view);
  EXPECT_EQ(json["connection_state"], "reconnecting");
  EXPECT_EQ(json["last_error"], "Remote WebSocket closed");
  EXPECT_EQ(util::compact(json["session_grants"]),
            R"([{"id":")" + view.session_grants[0].id +
                R"(","capability":"read_file","scope":{"type":"directory","path":"/r"},"created_at":7}])");
}

TEST(ViewState, AuthenticatedNeedsTokenAndLogin) {
  TempHome home;
  auto secrets = platform::memory_secret_store();
  auto app = state::AppState::create({secrets});
  const std::string device = app.config().device_id;
  struct Case {
    bool token;
    bool login;
    bool authenticated;
  };
  // The four combinations of token and login; only having both counts as authenticated.
  for (const auto& c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                        Case{true, true, true}}) {
    // The store lives through the whole loop: the second case saves a token, and without this the
    // third, which has a login only, would still find it.
    credentials::delete_token(secrets, device);
    if (c.token) {
      ASSERT_TRUE(credentials::set_token(secrets, device, "t").has_value());
    }
    ASSERT_TRUE(app.update_config([&](models::AppConfig& cfg) {
                     cfg.github_login = c.login ? std::optional<std::string>("me") : std::nullopt;
                   }).has_value());
    EXPECT_EQ(app.view().authenticated, c.authenticated) << c.token << c.login;
  }
  // A token placed by hand in auth.token counts too, read afresh at every view.
  credentials::delete_token(secrets, device);
  // The login "me" is left over from the last case, so the token is the only thing missing here.
  EXPECT_FALSE(app.view().authenticated);
  // The secret store is still empty, so the file alone must supply the token; the line break at
  // its end does no harm.
  ASSERT_TRUE(test_support::write_file(home.token_file(), "dev-token\n"));
  EXPECT_TRUE(app.view().authenticated);
}

TEST(ViewState, TokenNeverInTheView) {
  TempHome home;
  auto secrets = platform::memory_secret_store();
  auto app = state::AppState::create({secrets});
  ASSERT_TRUE(credentials::set_token(secrets, app.config().device_id, "very-secret-token").has_value());
  // Searches the whole text and not one field, so a token turning up anywhere in the view fails
  // the test.
  EXPECT_EQ(commands::view_json(app.view()).find("very-secret-token"), std::string::npos);
}

TEST(ActivityEventJson, OptionalFieldsOnlyWhenPresent) {
  auto plain = models::ActivityEvent::make("info", "Disconnected", util::fixed_clock(1700000000123));
  EXPECT_TRUE(util::ids::is_uuid(plain.id));
  // The form with hyphens: 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(plain.id.size(), 36u);
  // Unset fields are left out of an activity entry altogether, unlike the view, which writes null
  // for a missing login or error.
  EXPECT_EQ(util::compact(models::to_json(plain)),
            R"({"id":")" + plain.id + R"(","at":1700000000123,"kind":"info","message":"Disconnected"})");

  auto change = models::ActivityEvent::make("write", "Wrote /r/a", util::fixed_clock(5));
  change.change_id = "chg_1";
  EXPECT_EQ(util::compact(models::to_json(change)),
            R"({"id":")" + change.id + R"(","at":5,"kind":"write","message":"Wrote /r/a","change_id":"chg_1"})");

  auto full = models::ActivityEvent::make("rollback", "Undid change for /r/a", util::fixed_clock(5));
  full.capability = "rollback";
  full.target = "/r/a";
  full.change_id = "chg_2";
  auto json = models::to_json(full);
  std::vector<std::string> keys;
  // Walks the keys in stored order, so the JSON type has to keep the order of insertion; sorted
  // keys would put "at" first.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "kind", "message", "capability", "target", "change_id"}));
}

TEST(ActivityEvent, BeforeTheEpochAndSameMillisecond) {
  // The time is unsigned, so a clock before the epoch gives 0; converting -1000 directly would
  // wrap to an enormous time.
  EXPECT_EQ(models::ActivityEvent::make("info", "x", util::fixed_clock(-1000)).at, 0u);
  auto a = models::ActivityEvent::make("info", "x", util::fixed_clock(42));
  // Both entries get the time 42, so the id can't come from the clock alone and still tells them
  // apart.
  auto b = models::ActivityEvent::make("info", "x", util::fixed_clock(42));
  EXPECT_EQ(a.at, b.at);
  EXPECT_NE(a.id, b.id);
}

}  // namespace
