// Platform directories from the environment (XDG rules), home, temp and host name.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/dirs.hpp"
#include "platform/words.hpp"

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Each old value is saved before the new one is applied. A name must appear only once in the
  // list, because a second entry would save the value that the first has just set.
  explicit EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // An unset variable is kept as nullopt and an empty one as "", so each comes back as it was.
      // The text is copied because a later setenv may invalidate the pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using Opt = std::optional<std::string>;

TEST(Dirs, XdgRules) {
  struct Case {
    Opt home, xdg_config, xdg_data;
    Opt config, data, db;
  };
  // Relative and empty XDG values count as unset, so "relative" gives /home/u/.config. The
  // trailing slash of "/home/u/" is not doubled. The last row has no HOME and still succeeds,
  // since both XDG paths are absolute.
  const Case cases[] = {
      {"/home/u", std::nullopt, std::nullopt, "/home/u/.config", "/home/u/.local/share",
       "/home/u/.local/share/vorlanthe/harness.db"},
      {"/home/u", "/cfg", "/dat", "/cfg", "/dat", "/dat/vorlanthe/harness.db"},
      {"/home/u", "relative", "rel/data", "/home/u/.config", "/home/u/.local/share",
       "/home/u/.local/share/vorlanthe/harness.db"},
      {"/home/u/", "", "", "/home/u/.config", "/home/u/.local/share", "/home/u/.local/share/vorlanthe/harness.db"},
      {std::nullopt, "/cfg", "/dat", "/cfg", "/dat", "/dat/vorlanthe/harness.db"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so one row's variables are restored before the next row sets its own.
    EnvGuard env({{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg_config}, {"XDG_DATA_HOME", c.xdg_data}});
    EXPECT_EQ(platform::config_dir(), c.config);
    EXPECT_EQ(platform::data_dir(), c.data);
    auto db = platform::harness_db_path();
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(*db, *c.db);
  }
}

TEST(Dirs, AppFolders) {
  EnvGuard env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", "/d"}});
  EXPECT_EQ(platform::app_config_dir(), "/home/u/.config/vorlanthe");
  EXPECT_EQ(platform::app_data_dir(), "/d/vorlanthe");
}

TEST(Dirs, HomeFallsBackToPasswordDatabase) {
  EnvGuard env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  passwd* pw = getpwuid(getuid());
  // The order matters: a missing record or null field must be ruled out before the first character
  // is read.
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "this account has no home in the password database";
  EXPECT_EQ(platform::home_dir(), std::string(pw->pw_dir));
  EXPECT_EQ(platform::config_dir(), std::string(pw->pw_dir) + "/.config");
}

TEST(Dirs, TempDir) {
  {
    EnvGuard env({{"TMPDIR", std::optional<std::string>("/var/tmp/x")}});
    EXPECT_EQ(platform::temp_dir(), "/var/tmp/x");
  }
  {
    // The empty optional unsets TMPDIR, which is different from setting it to "".
    EnvGuard env({{"TMPDIR", std::optional<std::string>()}});
    EXPECT_EQ(platform::temp_dir(), "/tmp");
  }
}

TEST(Dirs, HostNameAndWords) {
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name fills the
  // rest.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(platform::host_name(), buf);
  EXPECT_STREQ(platform::kOs, "linux");
  EXPECT_STREQ(platform::kArch, "x86_64");
  EXPECT_STREQ(platform::kPlatform, "linux");
}

}  // namespace
