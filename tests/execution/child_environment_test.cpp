// The child environment: a fixed search path, ten device variables, ten the request may set.
#include "execution/child_environment.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using execution::DeviceEnvironment;
using execution::Environment;
using execution::sanitize_environment_strict;

// Stands in for the real device: the lambda owns its copy of the map, so it outlives the caller's
// argument, and an unset name answers nullopt rather than an empty string.
DeviceEnvironment device(std::optional<std::string> home, Environment vars) {
  return {std::move(home), [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
          }};
}

TEST(ChildEnvironment, CopiesTheTenDeviceVariablesAndNothingElse) {
  Environment vars = {{"HOME", "/h"},         {"USER", "u"},       {"LOGNAME", "l"},   {"LANG", "C.UTF-8"},
                      {"LC_ALL", "C"},        {"LC_CTYPE", "C"},   {"LC_MESSAGES", "C"}, {"TERM", "xterm"},
                      {"COLORTERM", "truecolor"}, {"TMPDIR", "/t"}, {"SECRET", "x"},    {"PATH", "/evil"},
                      {"GH_TOKEN", "t"},      {"PWD", "/w"}};
  // The home folder is an argument apart from the HOME variable. With nullopt here, HOME=/h is
  // still copied but no cargo folder goes in front of PATH.
  Environment env = sanitize_environment_strict(std::nullopt, device(std::nullopt, vars));
  Environment expected = vars;
  expected.erase("SECRET");
  expected.erase("GH_TOKEN");
  expected.erase("PWD");
  expected["PATH"] = std::string(execution::kBaseSearchPath);
  EXPECT_EQ(env, expected);
  // The comparison above uses the same constant on both sides, so the length is pinned separately
  // to catch an edit to the search path.
  EXPECT_EQ(execution::kBaseSearchPath.size(), 97u);
}

TEST(ChildEnvironment, LeavesOutADeviceValueThatIsNotUtf8) {
  Environment env = sanitize_environment_strict(std::nullopt, device(std::nullopt, {{"LANG", "\xff"}}));
  EXPECT_FALSE(env.contains("LANG"));
}

TEST(ChildEnvironment, PrependsTheCargoFolderOnlyWhenItExists) {
  test_support::TempDir home;
  // No .cargo/bin exists yet, so the bare path is expected. The second call sees the new folder,
  // which shows that the disk is looked at on each call.
  EXPECT_EQ(sanitize_environment_strict(std::nullopt, device(home.str(), {}))["PATH"], execution::kBaseSearchPath);
  std::filesystem::create_directories(home.file(".cargo/bin"));
  EXPECT_EQ(sanitize_environment_strict(std::nullopt, device(home.str(), {}))["PATH"],
            home.str() + "/.cargo/bin:" + std::string(execution::kBaseSearchPath));
}

TEST(ChildEnvironment, KeepsOnlyTheRequestVariablesItMaySet) {
  struct Case {
    std::string name;
    std::string value;
    bool kept;
  };
  // The NUL case passes its length of 3, since a plain literal would end at the NUL and test just
  // "a".
  const std::vector<Case> cases = {
      {"TERM", "dumb", true},                         // replaces the device's value
      {"CI", "1", true},
      {"CARGO_TERM_COLOR", "always", true},
      {"NO_COLOR", std::string(2048, 'x'), true},      // at the limit
      {"NO_COLOR", std::string(2049, 'x'), false},     // over it
      {"DEBUG", "a\nb", false},
      {"DEBUG", "a\rb", false},
      {"DEBUG", std::string("a\0b", 3), false},
      {"PATH", "/evil", false},
      {"HOME", "/evil", false},
      {"TMPDIR", "/evil", false},
      {"term", "dumb", false},                         // names are case-sensitive
      {"LD_PRELOAD", "/evil.so", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + std::to_string(c.value.size()) + " bytes)");
    Environment env = sanitize_environment_strict(Environment{{c.name, c.value}},
                                                  device(std::nullopt, {{"TERM", "xterm"}, {"HOME", "/h"}}));
    if (c.kept) {
      EXPECT_EQ(env[c.name], c.value);
    } else {
      // A refused name may still be present with another value: HOME stays the device's /h and
      // PATH the base path. So the test is that the request's value did not get through, not that
      // the name is absent.
      auto it = env.find(c.name);
      EXPECT_TRUE(it == env.end() || it->second != c.value);
    }
  }
}

}  // namespace
