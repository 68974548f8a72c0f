// Capability names, labels, defaults, lookup by name and the policy record's JSON forms.
#include <gtest/gtest.h>

#include <set>

#include "permissions/capabilities.hpp"
#include "permissions/policies.hpp"
#include "util/json.hpp"

namespace permissions {
namespace {

// The order of the table is a contract, since the array form of a policy record is read by
// position. The loop checks that index_of inverts the table and from_action inverts snake_name;
// the second also rules out duplicate names, because two capabilities sharing a name could not
// both come back as themselves.
TEST(Capabilities, TableHasAllFortyOneInActionOrder) {
  const auto& all = all_capabilities();
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(snake_name(all.front()), "get_device_info");
  EXPECT_EQ(snake_name(all.back()), "get_retention_execution");
  EXPECT_EQ(display_label(Capability::stat_file), "File Metadata");
  EXPECT_EQ(display_label(Capability::get_workspace_authority), "Workspace Authority");
  EXPECT_EQ(display_label(Capability::list_retention_executions), "List Retention Executions");
  // Fixed positions catch a capability inserted or moved in the middle, which the round trips
  // below would accept.
  EXPECT_EQ(index_of(Capability::read_file), 4u);
  EXPECT_EQ(index_of(Capability::run_command), 9u);
  EXPECT_EQ(index_of(Capability::execute_retention), 38u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(index_of(all[i]), i);
    EXPECT_EQ(from_action(snake_name(all[i])), all[i]) << snake_name(all[i]);
  }
}

// One set drives both expectations, so a capability that changes something must also ask by
// default. The other 30 default to allow, and none defaults to deny.
TEST(Capabilities, ElevenAskByDefaultAndTheyAreTheMutations) {
  const std::set<std::string_view> ask = {"create_directory", "create_file",     "patch_file",
                                          "write_file",       "run_command",     "register_workspace",
                                          "remember_memory",  "promote_memory",  "forget_memory",
                                          "set_retention_policy", "execute_retention"};
  for (Capability c : all_capabilities()) {
    // A misspelt name in the set does not go unnoticed: the capability it was meant for would be
    // expected to allow, and its row would fail.
    bool expected_ask = ask.contains(snake_name(c));
    EXPECT_EQ(default_policy(c), expected_ask ? PolicySetting::ask : PolicySetting::allow) << snake_name(c);
    EXPECT_EQ(is_mutation(c), expected_ask) << snake_name(c);
  }
}

// Lookup does no trimming, case folding or prefix matching, and a well-formed word that is not in
// the table gives nothing.
TEST(Capabilities, FromActionIsExact) {
  struct Case {
    std::string text;
    std::optional<Capability> expected;
  };
  const Case cases[] = {
      {"read_file", Capability::read_file}, {"Read_file", std::nullopt}, {"READ_FILE", std::nullopt},
      {" read_file", std::nullopt},         {"read_file ", std::nullopt}, {"read_files", std::nullopt},
      {"read_fil", std::nullopt},           {"", std::nullopt},           {"rollback", std::nullopt},
  };
  // The quotes in the message make leading and trailing spaces visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(from_action(c.text), c.expected) << "'" << c.text << "'";
}

util::OrderedJson json(const char* text) { return util::OrderedJson::parse(text); }

// One policy is set, yet all 41 keys are written: defaults are spelled out and not left for the
// reader to fill in.
TEST(PermissionConfigJson, WriterHasAllKeysInCapabilityOrder) {
  PermissionConfig config;
  config.set_policy(Capability::read_file, PolicySetting::deny);
  auto out = to_json(config);
  ASSERT_EQ(out.size(), 41u);
  std::size_t i = 0;
  // Walks the object and the table in step, which works because the ordered JSON type keeps keys
  // as they were inserted.
  for (auto it = out.begin(); it != out.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), snake_name(all_capabilities()[i]));
  }
  EXPECT_EQ(out["read_file"], "deny");
  EXPECT_EQ(out["run_command"], "ask");
  EXPECT_EQ(out["get_device_info"], "allow");
  // The first 60 characters pin the compact form, without spaces, and end inside the third key.
  EXPECT_EQ(util::compact(out).substr(0, 60), R"({"get_device_info":"allow","list_directory":"allow","search_)");
}

TEST(PermissionConfigJson, ReaderRules) {
  PermissionConfig defaults;
  PermissionConfig read_denied = defaults;
  read_denied.set_policy(Capability::read_file, PolicySetting::deny);
  // What the array ["deny","ask"] should give: entries 0 and 1, get_device_info and
  // list_directory, are replaced and the rest keep their defaults.
  PermissionConfig first_two = defaults;
  first_two.policies[0] = PolicySetting::deny;
  first_two.policies[1] = PolicySetting::ask;

  struct Case {
    const char* name;
    const char* text;
    std::optional<PermissionConfig> expected;  // none: the read fails
  };
  // An unknown key is skipped whatever its value, even a nested array, but a bad value under a
  // known key fails the whole read and does not fall back to that key's default.
  const Case cases[] = {
      {"empty object gives defaults", "{}", defaults},
      {"one key set, others default", R"({"read_file":"deny"})", read_denied},
      {"unknown key skipped with any value", R"({"read_fil":"deny","note":[1,{"a":2}],"read_file":"deny"})",
       read_denied},
      {"capitalised word fails", R"({"read_file":"Deny"})", std::nullopt},
      {"upper-case word fails", R"({"read_file":"ALLOW"})", std::nullopt},
      {"number fails", R"({"read_file":1})", std::nullopt},
      {"null fails", R"({"read_file":null})", std::nullopt},
      {"boolean fails", R"({"read_file":true})", std::nullopt},
      {"short array fills defaults", R"(["deny","ask"])", first_two},
      {"empty array gives defaults", "[]", defaults},
      {"string fails", R"("allow")", std::nullopt},
      {"null record fails", "null", std::nullopt},
      {"number record fails", "3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = permission_config_from_json(json(c.text));
    if (c.expected) {
      // Stops the test before the dereference below if the read failed, and prints the reader's
      // error.
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(read.has_value()) << c.name;
    }
  }
}

// The 40 other keys are denied, so an ask for run_command can only be its own default, neither
// copied from its neighbours nor a blanket allow.
TEST(PermissionConfigJson, MissingRunCommandTakesItsDefault) {
  util::OrderedJson object = util::OrderedJson::object();
  for (Capability c : all_capabilities()) {
    if (c != Capability::run_command) object[std::string(snake_name(c))] = "deny";
  }
  auto read = permission_config_from_json(object);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->policy(Capability::run_command), PolicySetting::ask);
  EXPECT_EQ(read->policy(Capability::read_file), PolicySetting::deny);
}

// Tests both sides of the limit: 42 entries fail, and the same array without its last entry, now
// 41, is accepted.
TEST(PermissionConfigJson, ArrayOfMoreThanFortyOneFails) {
  util::OrderedJson array = util::OrderedJson::array();
  for (int i = 0; i < 42; ++i) array.push_back("allow");
  EXPECT_FALSE(permission_config_from_json(array).has_value());
  array.erase(array.size() - 1);
  EXPECT_TRUE(permission_config_from_json(array).has_value());
}

// Policy words follow the same exact rule as capability names.
TEST(PolicySetting, WordsAreExact) {
  EXPECT_EQ(parse_policy("allow"), PolicySetting::allow);
  EXPECT_EQ(parse_policy("ask"), PolicySetting::ask);
  EXPECT_EQ(parse_policy("deny"), PolicySetting::deny);
  EXPECT_EQ(parse_policy("Deny"), std::nullopt);
  EXPECT_EQ(parse_policy(" ask"), std::nullopt);
  EXPECT_EQ(parse_policy(""), std::nullopt);
  EXPECT_EQ(policy_word(PolicySetting::ask), "ask");
}

}  // namespace
}  // namespace permissions
