// config.json: exact file form, reader rules, location with the older folder, saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/config.hpp"
#include "app/temp_home.hpp"
#include "permissions/capabilities.hpp"
#include "util/ids.hpp"

namespace {

using app_test::read_file;
using app_test::TempHome;
namespace fs = std::filesystem;

// Checks the settings format in memory and the settings file on disk. Serialize is held to an
// exact text and parse to a table of accepted and rejected inputs, while load, save and
// config_path work on files inside a TempHome that are read back afterwards. Tests on disk start
// with a new TempHome and no settings file, so what they find comes from their own writes and
// saves. This filled-in config feeds the format tests and the failing save; its quotes, non-ASCII
// letter and one denied capability make escaping and policies count.
models::AppConfig sample() {
  models::AppConfig c;
  c.worker_url = "https://worker.example.com/base";
  c.device_id = "11111111-2222-4333-8444-555555555555";
  c.device_name = "Büro \"Mac\"";
  c.allowed_roots = {"/home/u/src", "/tmp/x"};
  c.github_login = "octocat";
  c.permissions.set_policy(permissions::Capability::read_file, permissions::PolicySetting::deny);
  return c;
}

// Builds the expected block from all_capabilities(), so a new capability needs no edit here. It
// pins layout and order; the words come from snake_name and policy_word, so a wrong word there
// would not show.
std::string permissions_block(const permissions::PermissionConfig& p) {
  std::string out = "  \"permissions\": {\n";
  const auto& all = permissions::all_capabilities();
  for (std::size_t i = 0; i < all.size(); ++i) {
    out += "    \"" + std::string(permissions::snake_name(all[i])) + "\": \"" +
           std::string(permissions::policy_word(p.policy(all[i]))) + "\"";
    // JSON allows no comma after the last member, so the last capability gets a bare line end.
    out += i + 1 < all.size() ? ",\n" : "\n";
  }
  return out + "  }\n";
}

TEST(ConfigFile, ExactPrettyForm) {
  models::AppConfig c = sample();
  // Written out by hand so that a change of indent, key order or escaping shows up. The quotes in
  // the device name gain backslashes, the ü stays as plain UTF-8, and no line end follows the last
  // brace.
  std::string expected = "{\n"
                         "  \"worker_url\": \"https://worker.example.com/base\",\n"
                         "  \"device_id\": \"11111111-2222-4333-8444-555555555555\",\n"
                         "  \"device_name\": \"Büro \\\"Mac\\\"\",\n"
                         "  \"allowed_roots\": [\n"
                         "    \"/home/u/src\",\n"
                         "    \"/tmp/x\"\n"
                         "  ],\n"
                         "  \"github_login\": \"octocat\",\n" +
                         permissions_block(c.permissions) + "}";
  EXPECT_EQ(config::serialize(c), expected);
}

TEST(ConfigFile, EmptyRootsAndAbsentLogin) {
  models::AppConfig c = sample();
  c.allowed_roots.clear();
  c.github_login.reset();
  std::string text = config::serialize(c);
  // An empty list stays on one line as [], and an absent login is written as null, so the key is
  // present in either case.
  EXPECT_NE(text.find("  \"allowed_roots\": [],\n  \"github_login\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(ConfigFile, RoundTrip) {
  models::AppConfig c = sample();
  auto back = config::parse(config::serialize(c));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compares the whole config, so a field that one side writes and the other forgets to read fails
  // here; the denied read_file would show a lost policy.
  EXPECT_EQ(*back, c);
}

TEST(ConfigFile, ReaderRules) {
  const std::string base = R"("worker_url":"u","device_id":"d","device_name":"n","allowed_roots":["/r"])";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Four keys are required, while github_login and permissions may be missing. A repeated known
  // key fails even with the same value, and policy words are case-sensitive, so "Allow" is
  // refused.
  const Case cases[] = {
      {"required keys only", "{" + base + "}", true},
      {"surrounding whitespace", "\n  {" + base + "}  \n", true},
      {"login null", "{" + base + R"(,"github_login":null})", true},
      {"login string", "{" + base + R"(,"github_login":"me"})", true},
      {"unknown key ignored", "{" + base + R"(,"note":"hello","extra":[1,2]})", true},
      {"permissions partial", "{" + base + R"(,"permissions":{"run_command":"deny"}})", true},
      {"permissions empty", "{" + base + R"(,"permissions":{}})", true},
      {"missing allowed_roots", R"({"worker_url":"u","device_id":"d","device_name":"n"})", false},
      {"missing worker_url", R"({"device_id":"d","device_name":"n","allowed_roots":[]})", false},
      {"device_name a number", R"({"worker_url":"u","device_id":"d","device_name":5,"allowed_roots":[]})", false},
      {"root not a string", R"({"worker_url":"u","device_id":"d","device_name":"n","allowed_roots":[1]})", false},
      {"login a number", "{" + base + R"(,"github_login":7})", false},
      {"duplicate key", "{" + base + R"(,"device_name":"again"})", false},
      {"duplicate key same value", "{" + base + R"(,"worker_url":"u"})", false},
      {"bad policy word", "{" + base + R"(,"permissions":{"read_file":"Allow"}})", false},
      {"trailing characters", "{" + base + "} x", false},
      {"two values", "{" + base + "}{}", false},
      {"not an object", R"(["u","d"])", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    auto read = config::parse(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.name << (read ? "" : ": " + read.error());
  }
  // The misspelt "read_fil" is skipped as an unknown key, so it does not deny anything: read_file
  // keeps its default of allow, while run_command is denied as asked.
  auto full = config::parse("{" + base + R"(,"github_login":null,"permissions":{"run_command":"deny","read_fil":"deny"}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->github_login.has_value());
  EXPECT_EQ(full->permissions.policy(permissions::Capability::run_command), permissions::PolicySetting::deny);
  EXPECT_EQ(full->permissions.policy(permissions::Capability::read_file), permissions::PolicySetting::allow);
  EXPECT_EQ(full->allowed_roots, std::vector<std::string>{"/r"});
}

TEST(ConfigDefaults, DeviceNameFromHostName) {
  EXPECT_EQ(models::default_device_name("box"), "box");
  // Blanks decide just whether the name counts as empty; they are not trimmed from a name that is
  // kept.
  EXPECT_EQ(models::default_device_name("box "), "box ");
  EXPECT_EQ(models::default_device_name("   "), "My computer");
  EXPECT_EQ(models::default_device_name(""), "My computer");
  // The byte 0xff cannot occur in UTF-8. The whole name is then given up, instead of being cut or
  // repaired to "bx".
  EXPECT_EQ(models::default_device_name(std::string("b\xffx")), "My computer");
}

TEST(ConfigDefaults, FreshDeviceIdEachTime) {
  TempHome home;
  models::AppConfig a = config::load();
  // Nothing was saved after the first load, so the second makes up its own id. A device id lasts
  // only once a config holding it has been saved.
  models::AppConfig b = config::load();
  EXPECT_TRUE(util::ids::is_uuid(a.device_id));
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_EQ(a.worker_url, "http://localhost:8788");
  EXPECT_TRUE(a.allowed_roots.empty());
  EXPECT_FALSE(a.github_login.has_value());
  EXPECT_EQ(a.permissions, permissions::PermissionConfig{});
  EXPECT_FALSE(fs::exists(home.config_file()));  // loading writes nothing
}

TEST(ConfigLoad, InvalidFilesGiveDefaultsAndStayUntouched) {
  TempHome home;
  // The texts are broken in different ways, and all but the last hold the id "d". Not finding "d"
  // after a load proves that no part of a rejected file slips into the defaults.
  const std::string cases[] = {
      R"({"worker_url":"u","device_id":"d","device_name":"n"})",
      R"({"worker_url":"u","device_id":"d","device_name":1,"allowed_roots":[]})",
      R"({"worker_url":"u","device_id":"d","device_name":"n","allowed_roots":[],"permissions":{"read_file":"ASK"}})",
      std::string("{\"worker_url\":\"\xff\",\"device_id\":\"d\",\"device_name\":\"n\",\"allowed_roots\":[]}"),
      "not json",
  };
  for (const auto& text : cases) {
    ASSERT_TRUE(test_support::write_file(home.config_file(), text));
    models::AppConfig loaded = config::load();
    EXPECT_NE(loaded.device_id, "d") << text;
    EXPECT_EQ(loaded.worker_url, "http://localhost:8788") << text;
    // Loading must not write defaults over the user's text; the file is replaced when something
    // saves.
    EXPECT_EQ(read_file(home.config_file()), text);
  }
}

TEST(ConfigLocation, CurrentOlderAndBoth) {
  TempHome home;
  auto path = config::config_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home.config_file());  // neither exists: the current one

  const std::string older = R"({"worker_url":"http://old","device_id":"old-id","device_name":"n","allowed_roots":[]})";
  ASSERT_TRUE(test_support::write_file(home.legacy_config_file(), older));
  // With only the older file present, config_path answers that one, and load and save both follow
  // it. Settings are therefore not moved to the new location by a save.
  EXPECT_EQ(config::config_path().value(), home.legacy_config_file());
  models::AppConfig loaded = config::load();
  EXPECT_EQ(loaded.device_id, "old-id");
  loaded.device_name = "changed";
  ASSERT_TRUE(config::save(loaded).has_value());
  EXPECT_FALSE(fs::exists(home.config_file()));  // the older file is written back, nothing appears
  EXPECT_NE(read_file(home.legacy_config_file()).find("\"device_name\": \"changed\""), std::string::npos);

  const std::string current = R"({"worker_url":"http://new","device_id":"new-id","device_name":"n","allowed_roots":[]})";
  // Once both files exist the current one wins, for reading and for saving.
  ASSERT_TRUE(test_support::write_file(home.config_file(), current));
  // Taken after the save above, so it holds the "changed" form and not the text first written;
  // comparing with older would fail for the wrong reason.
  std::string older_now = read_file(home.legacy_config_file());
  EXPECT_EQ(config::load().device_id, "new-id");
  ASSERT_TRUE(config::save(config::load()).has_value());
  EXPECT_EQ(read_file(home.legacy_config_file()), older_now);  // neither read nor changed
}

TEST(ConfigSave, CreatesFolderWritesPrivateFileAndDropsUnknownKeys) {
  TempHome home;
  ASSERT_TRUE(test_support::write_file(
      home.config_file(), R"({"note":"x","worker_url":"u","device_id":"d","device_name":"n","allowed_roots":[]})"));
  models::AppConfig loaded = config::load();
  // An ASSERT, because with defaults loaded instead the checks below could pass without an unknown
  // key ever having been read.
  ASSERT_EQ(loaded.device_id, "d");
  ASSERT_TRUE(config::save(loaded).has_value());
  std::string text = read_file(home.config_file());
  EXPECT_EQ(text, config::serialize(loaded));
  // Unknown keys are skipped by the reader and have no place in AppConfig, so the first save loses
  // them.
  EXPECT_EQ(text.find("note"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(home.config_file().c_str(), &st), 0);
  // Owner read and write, nothing for group or others, even though the file existed before the
  // save with whatever mode write_file gave it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(home.app_config_dir())) {
    (void)e;
    ++entries;
  }
  // The one entry is config.json itself; a temporary left by the save would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigSave, NewFolderAndFirstSaveHasAllKeys) {
  TempHome home;
  models::AppConfig defaults = config::load();
  ASSERT_TRUE(config::save(defaults).has_value());
  std::string text = read_file(home.config_file());
  std::size_t at = 0;
  for (const char* key : {"worker_url", "device_id", "device_name", "allowed_roots", "github_login", "permissions"}) {
    // Each search starts where the last key was found, so this checks order as well as presence: a
    // device_id written before worker_url would not be found. The quotes keep a key from matching
    // inside a longer word.
    std::size_t found = text.find(std::string("\"") + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // Equality includes the generated device id, so the first save is what makes it permanent.
  EXPECT_EQ(config::load(), defaults);
}

TEST(ConfigSave, FolderThatIsAFileAnswersTheSystemText) {
  TempHome home;
  home.block_config_dir();
  // The settings folder cannot be made here, so the save must return the system's error as a value
  // rather than throw or report success.
  auto saved = config::save(sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), app_test::kNotADirectory);
  // Loading under the same blocked folder still gives usable defaults, so the program can start
  // even where it cannot save.
  EXPECT_EQ(config::load().worker_url, "http://localhost:8788");
}

TEST(HarnessDbPath, UnderTheDataDirectory) {
  TempHome home;
  // The database goes under the data directory, not beside config.json.
  EXPECT_EQ(config::harness_db_path().value(), home.data_dir() + "/vorlanthe/harness.db");
  // Also when the settings come from the older folder.
  ASSERT_TRUE(test_support::write_file(home.legacy_config_file(),
                                       R"({"worker_url":"u","device_id":"d","device_name":"n","allowed_roots":[]})"));
  // The path must not follow the settings to their older folder: otherwise the database in use
  // would depend on which settings file exists, and its records would seem to vanish when that
  // changes.
  EXPECT_EQ(config::harness_db_path().value(), home.data_dir() + "/vorlanthe/harness.db");
}

}  // namespace
