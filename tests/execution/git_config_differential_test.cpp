// The configuration scan held against git itself over hostile files: whatever the scan accepts,
// `git config --file F --list` lists nothing the scan did not judge. Keys that share a line with
// their section header, values that quote, escape, continue or comment, and lines git cannot read
// are all read the way git reads them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "execution/git_config_rules.hpp"
#include "execution/git_discovery.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

// The entries as `git config --list -z` prints them.
std::string listing(const std::vector<execution::GitConfigEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Keys before any header have no section in git's listing.
    if (!e.section.empty() || e.subsection) out += e.section + (e.subsection ? "." + *e.subsection : "") + ".";
    out += lower(e.key);
    if (e.value) out += "\n" + *e.value;
    out += '\0';
  }
  return out;
}

struct GitReading {
  bool read = false;
  std::string listed;
};

GitReading git_reads(const fs::path& file) {
  auto r = test_support::run_git_raw(file.parent_path(), {"config", "--file", file.string(), "--list", "-z"});
  return {r.exit_code == 0, r.output};
}

TEST(ConfigScanAgainstGit, WhatTheScanAcceptsGitListsNothingElse) {
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      // A key after its header, on the same line.
      {"[http \"https://github.com/o/r.git\"] sslVerify = false ; ]\n"
       "[http \"https://github.com/o/r.git\"] curloptResolve = github.com:443:127.0.0.1\n",
       "SECURITY_BLOCKED: Section '[http]' is forbidden in repository configuration at line 1"},
      {"[core] sshCommand = x\n",
       "SECURITY_BLOCKED: Directive 'core.sshCommand' is not on the permitted Git config allowlist at line 1"},
      {"[core]\n\tbare = true\n[include] path = /tmp/x\n",
       "SECURITY_BLOCKED: Section '[include]' is forbidden in repository configuration at line 3"},
      {"[remote \"origin\"]\n\turl = https://github.com/o/r.git\n[url \"https://127.0.0.1:1/\"] insteadOf = https://github.com/\n",
       "SECURITY_BLOCKED: Section '[url]' is forbidden in repository configuration at line 3"},
      {"[core][include]path=x\n", "SECURITY_BLOCKED: Section '[include]' is forbidden in repository configuration at line 1"},
      {"[includeIf \"gitdir:/\"]\n\tpath = /x\n",
       "SECURITY_BLOCKED: Section '[includeif]' is forbidden in repository configuration at line 2"},
      // A backslash at the end continues the value: the next line is no key of its own...
      {"[core]\n\tbare = x\\\n  sshCommand = evil\n", ""},
      // A tab inside a value is read as a blank by some versions of git and as a tab by others.
      {"[core]\n\tbare = x\\\n\tsshCommand = evil\n", "malformed at line 2"},
      {"[core]\n\tbare = a\tb\n", "malformed at line 2"},
      {"[core]\n\tbare = \"a\tb\"\t\n", ""},
      // ...and the line after a continued one is read afresh.
      {"[core]\n\tbare = true\\\n[include]\n\tpath = x\n",
       "SECURITY_BLOCKED: Directive 'core.path' is not on the permitted Git config allowlist at line 4"},
      // Quotes, escapes and comments are git's.
      {"[remote \"origin\"] url = \"https://github.com/o/r.git\" ; comment\n", ""},
      {"[remote \"origin\"]\n\turl = https://github.com/o/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/* ; x\n", ""},
      {"[remote \"origin\"]\n\turl = https://github.com/o/r.git # \"[include]\n", ""},
      {"[remote \"origin\"]\n\turl = \"https://github.com/o/r.git ; x\"\n",
       "SECURITY_BLOCKED: Remote URL 'https://github.com/o/r.git ; x' is not a valid https://github.com repository at line 2"},
      {"[remote \"ori\\gin\"]\n\turl = https://github.com/o/r\n", ""},
      {"[remote \"origin\\\"]\"]\n\turl = https://github.com/o/r\n",
       "SECURITY_BLOCKED: Remote section '[remote \"origin\"]\"]' is forbidden; only 'origin' is permitted at line 2"},
      {"[branch \"main\"]\n\tmerge = refs/heads/main\n\tremote = origin ; evil\n", ""},
      {"[remote \"origin\"]\n\turl = https://github.com/o/r.git\n\tfetch = a\\tb\n",
       "SECURITY_BLOCKED: Invalid fetch refspec in remote config: 'a\tb' at line 3"},
      {"[core]\n\tbare\n\tfilemode =\n", ""},
      {"[core]  # comment\n\tbare=1\n[core]; [include] path = x\n", ""},
      {"\xef\xbb\xbf[core]\r\n\tbare = true\r\n", ""},
      {"[remote.origin]\n\turl = https://github.com/o/r\n",
       "SECURITY_BLOCKED: Section '[remote.origin]' is forbidden in repository configuration at line 2"},
      {"bare = true\n", "SECURITY_BLOCKED: Section '[]' is forbidden in repository configuration at line 1"},
      // Lines git cannot read are refused.
      {"[remote origin]\n\turl = https://github.com/o/r\n", "malformed at line 1"},
      {"[core ]\n\tbare = true\n", "malformed at line 1"},
      {"[core]\n[include\n", "malformed at line 2"},
      {"[]\n", "malformed at line 1"},
      {"[core]\n\tbare = \"true\n", "malformed at line 2"},
      {"[core]\n\tbare = \\q\n", "malformed at line 2"},
      {"[core]\n\tbare true\n", "malformed at line 2"},
      {"[core]\n\t1bare = true\n", "malformed at line 2"},
      {"[core]\n\tbar\xc3\xa9 = true\n", "malformed at line 2"},
      {std::string("[core]\n\tbare = tr\0ue\n", 19), "malformed at line 2"},
      {"[core \"x\n\"]\n", "malformed at line 1"},
  };
  TempDir tmp;
  const fs::path file = tmp.file("config");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string expected = c.error;
    if (expected.starts_with("malformed"))
      expected = "SECURITY_BLOCKED: Git configuration file " + file.string() + " holds a line git cannot read" +
                 expected.substr(9);
    ASSERT_TRUE(test_support::write_file(file, c.text));
    auto scanned = execution::scan_git_config_file_strict(file.string(), {tmp.str()});
    EXPECT_EQ(scanned ? std::string() : scanned.error(), expected);

    // Whatever the reader reads, git reads the same, key for key and value for value.
    const GitReading git = git_reads(file);
    auto entries = execution::parse_git_config(c.text);
    if (entries) {
      EXPECT_TRUE(git.read) << git.listed;
      EXPECT_EQ(git.listed, listing(*entries));
    }
    if (scanned) {
      EXPECT_TRUE(entries);
    }
  }
}

// Keys git writes itself, through its own command line, read back the same.
TEST(ConfigScanAgainstGit, ValuesGitWritesAreReadAsGitReadsThem) {
  TempDir tmp;
  const fs::path file = tmp.file("config");
  const std::vector<std::string> values = {"plain", " leading and trailing ", "a\"quote", "back\\slash", "semi;colon",
                                           "hash#mark", "tab\there", "line\nbreak", "", "=x="};
  for (const auto& value : values) {
    test_support::run_git(tmp.path(), {"config", "--file", file.string(), "--add", "core.bare", value});
  }
  test_support::run_git(tmp.path(), {"config", "--file", file.string(), "remote.o \"r\\i.g.url", "x"});
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto entries = execution::parse_git_config(text);
  ASSERT_TRUE(entries) << text;
  EXPECT_EQ(git_reads(file).listed, listing(*entries));
  ASSERT_EQ(entries->size(), values.size() + 1);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*entries)[i].value, values[i]);
  EXPECT_EQ(entries->back().subsection, "o \"r\\i.g");
}

}  // namespace
