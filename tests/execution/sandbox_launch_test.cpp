// The sandbox policy as data and its bwrap rendering (no process is started here).
#include "execution/sandbox_launch.hpp"

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "sandbox_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using execution::build_sandbox_policy;
using execution::HostPlaces;
using Paths = std::vector<std::string>;

bool contains(const Paths& list, const std::string& path) { return std::find(list.begin(), list.end(), path) != list.end(); }

// A folder made from a mkdtemp pattern, removed with the test.
struct TempFolder {
  std::string path;
  explicit TempFolder(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = fs::canonical(pattern).string();
  }
  ~TempFolder() { fs::remove_all(path); }
};

struct PolicyPlaces : ::testing::Test {
  void SetUp() override {
    std::string pattern = (execution_test::test_roots_base() / "policy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    home = base / "home";
    root = base / "work";
    for (const auto& dir : {root, home / ".ssh", home / ".cargo/bin", home / ".config/vorlanthe", home / ".local/share/vorlanthe"}) {
      fs::create_directories(dir);
    }
    std::ofstream(home / ".gitconfig") << "[user]\n";
    places.home = home.string();
    places.app_folders = {(home / ".config/vorlanthe").string(), (home / ".local/share/vorlanthe").string()};
    places.temp_dir = "/tmp";
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path base, home, root;
  HostPlaces places;
};

TEST_F(PolicyPlaces, AHomeOutsideTheRootsIsHiddenButForItsToolFolders) {
  auto policy = build_sandbox_policy({root.string(), (base / "missing").string()}, places);
  EXPECT_FALSE(policy.root_writable);
  EXPECT_EQ(policy.writable, Paths{root.string()});  // a missing root is left out
  EXPECT_TRUE(contains(policy.hidden, home.string()));
  for (const char* area : {"/home", "/root", "/run/user"}) {
    if (fs::is_directory(area)) {
      EXPECT_TRUE(contains(policy.hidden, area)) << area;
    }
  }
  EXPECT_TRUE(contains(policy.private_temp, "/tmp"));
  EXPECT_EQ(policy.tools, (Paths{(home / ".cargo/bin").string(), (home / ".local/share").string()}));
  // Hidden already: nothing of the home needs masking, but the app's data folder sits in a tool folder.
  EXPECT_EQ(policy.masked_folders, Paths{});
  EXPECT_EQ(policy.masked_files, Paths{});
  EXPECT_EQ(policy.app_folders, Paths{(home / ".local/share/vorlanthe").string()});
}

// Also when the home lies in a temporary folder: the root is bound back over the private one, and
// with it what must be closed off again.
TEST_F(PolicyPlaces, ARootAroundTheHomeStillMasksCredentialsAndTheAppFolders) {
  for (const std::string& temp : {std::string("/tmp"), base.string()}) {
    SCOPED_TRACE("temporary folder " + temp);
    places.temp_dir = temp;
    auto policy = build_sandbox_policy({home.string()}, places);
    EXPECT_FALSE(contains(policy.hidden, home.string()));
    EXPECT_TRUE(contains(policy.private_temp, temp));
    EXPECT_EQ(policy.masked_folders, Paths{(home / ".ssh").string()});
    EXPECT_EQ(policy.masked_files, Paths{(home / ".gitconfig").string()});
    EXPECT_EQ(policy.app_folders, places.app_folders);
  }
}

// The buses stay hidden and the keychains masked whatever the roots; a working folder under the
// private /tmp is bound back so the command can start there.
TEST_F(PolicyPlaces, TheWholeFileSystemAsARootKeepsTheTemporaryFolderPrivateAndTheBusesHidden) {
  for (const char* keychain : {".local/share/keyrings", ".local/share/kwalletd", ".local/share/Trash"}) {
    fs::create_directories(home / keychain);
  }
  TempFolder work("/tmp/vorlanthe-device-scope-XXXXXX");
  auto policy = build_sandbox_policy({"/"}, places, {}, work.path);
  EXPECT_TRUE(policy.root_writable);
  Paths buses;
  for (const char* area : {"/run/user", "/run/dbus"}) {
    if (fs::is_directory(area)) buses.push_back(fs::canonical(area).string());
  }
  EXPECT_EQ(policy.hidden, buses);
  EXPECT_TRUE(contains(policy.private_temp, "/tmp"));
  EXPECT_EQ(policy.writable, Paths{work.path});
  EXPECT_EQ(policy.masked_folders,
            (Paths{(home / ".ssh").string(), (home / ".local/share/keyrings").string(),
                   (home / ".local/share/kwalletd").string(), (home / ".local/share/Trash").string()}));
  // Under an ordinary root the working folder is the root's own: nothing more is bound.
  EXPECT_EQ(build_sandbox_policy({root.string()}, places, {}, root.string()).writable, Paths{root.string()});
  // A home hidden with its keychains needs no mask, but the data home is a tool folder: masked there.
  auto hidden_home = build_sandbox_policy({root.string()}, places);
  EXPECT_TRUE(contains(hidden_home.masked_folders, (home / ".local/share/keyrings").string()));
}

// A folder made for one run (gh's configuration) is bound back by itself, not its neighbours.
TEST_F(PolicyPlaces, ARunsOwnFolderIsBoundBackAloneAndOnlyWhenItIsARealFolder) {
  const fs::path temp = base / "tmp";
  fs::create_directories(temp / "vorlanthe_gh_x");
  fs::create_directories(temp / "vorlanthe_gh_neighbour");
  fs::create_directory_symlink(temp / "vorlanthe_gh_x", temp / "link");
  fs::create_directories(root / "inside");
  places.temp_dir = temp.string();
  auto policy = build_sandbox_policy(
      {root.string()}, places,
      {(temp / "vorlanthe_gh_x").string(), (temp / "missing").string(), (root / "inside").string()});
  EXPECT_EQ(policy.run_folders, Paths{(temp / "vorlanthe_gh_x").string()});  // a root's own is visible anyway
  EXPECT_EQ(build_sandbox_policy({root.string()}, places, {(temp / "link").string()}).run_folders,
            Paths{(temp / "vorlanthe_gh_x").string()});  // by its canonical path
}

TEST_F(PolicyPlaces, OnlyARootAroundTheTemporaryFolderLetsCommandsWriteIt) {
  const fs::path temp = base / "tmp";
  fs::create_directories(temp / "sub");
  const struct {
    Paths roots;
    bool writable;
  } cases[] = {
      {{base.string()}, true},
      {{temp.string()}, true},
      {{(base / "missing").string(), base.string()}, true},
      {{"/"}, false},  // the whole file system as a root still gets a private temporary folder
      {{(temp / "sub").string()}, false},
      {{root.string()}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots.empty() ? "no roots" : c.roots.back());
    EXPECT_EQ(execution::writable_by_commands(temp.string(), c.roots), c.writable);
  }
}

TEST(SandboxLaunch, RendersThePolicyInMountOrder) {
  execution::SandboxPolicy policy;
  policy.hidden = {"/home"};
  policy.private_temp = {"/tmp"};
  policy.tools = {"/home/me/.cargo/bin"};
  policy.writable = {"/home/me/work"};
  policy.run_folders = {"/tmp/vorlanthe_gh_1"};
  policy.app_folders = {"/home/me/.config/vorlanthe"};
  policy.masked_folders = {"/home/me/work/.ssh"};
  policy.masked_files = {"/home/me/work/.netrc"};
  execution::LaunchSpec launch;
  launch.bwrap = "/usr/bin/bwrap";
  launch.helper = "/opt/v/vorlanthe-command-helper";
  launch.bind_fd = 5;
  launch.executable_identity = "2049:77";
  launch.executable = "/usr/bin/cargo";
  launch.args = {"test", "--", "x"};
  launch.cwd = "/home/me/work";
  launch.cwd_identity = "2049:1234";
  Paths expected = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                    "--tmpfs", "/home", "--tmpfs", "/tmp", "--ro-bind", "/home/me/.cargo/bin", "/home/me/.cargo/bin",
                    "--bind", "/home/me/work", "/home/me/work",
                    "--bind", "/tmp/vorlanthe_gh_1", "/tmp/vorlanthe_gh_1",
                    "--tmpfs", "/home/me/.config/vorlanthe", "--remount-ro", "/home/me/.config/vorlanthe",
                    "--tmpfs", "/home/me/work/.ssh", "--remount-ro", "/home/me/work/.ssh",
                    "--ro-bind", "/dev/null", "/home/me/work/.netrc",
                    "--ro-bind-fd", "5", "/usr/bin/cargo",
                    "--ro-bind", "/opt/v/vorlanthe-command-helper", "/opt/v/vorlanthe-command-helper",
                    "--proc", "/proc", "--chdir", "/home/me/work", "--unshare-pid", "--unshare-ipc", "--cap-drop", "ALL",
                    "--die-with-parent", "--new-session", "--clearenv", "--",
                    "/opt/v/vorlanthe-command-helper", "3", "4", "2049:77", "2049:1234", "/usr/bin/cargo", "test", "--", "x"};
  EXPECT_EQ(execution::bwrap_arguments(policy, launch), expected);
  policy.root_writable = true;
  launch.bind_fd.reset();
  launch.executable_identity.reset();
  launch.cwd_identity.reset();
  auto writable = execution::bwrap_arguments(policy, launch);
  EXPECT_EQ(writable[1], "--bind");
  EXPECT_EQ(std::count(writable.begin(), writable.end(), "--ro-bind-fd"), 0);
  EXPECT_EQ(writable[writable.size() - 6], "-");  // no checked file: the helper runs the path
  EXPECT_EQ(writable[writable.size() - 5], "-");  // no identity: the folder is not compared
}

}  // namespace
