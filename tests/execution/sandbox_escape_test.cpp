// What a command must not reach, each tried from inside the sandbox by the fixture program.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "execution/helper/landlock_scopes.hpp"
#include "sandbox_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using execution_test::Sandboxed;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void plant(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A listening Unix socket, path-named or abstract (a leading NUL); closed with the test.
struct Listener {
  int fd = -1;
  Listener(const std::string& name, bool abstract) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

long landlock_abi() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* version */);
}

TEST(LandlockScopes, BothScopesFromTheFirstScopedAbiAndNoneBefore) {
  using execution::helper::landlock_scopes_for_abi;
  struct Case {
    long abi;
    std::uint64_t scopes;
  };
  for (auto c : {Case{-1, 0}, Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{5, 0}, Case{6, 3}, Case{7, 3}, Case{42, 3}}) {
    EXPECT_EQ(landlock_scopes_for_abi(c.abi), c.scopes) << c.abi;
  }
}

// The credentials and the application's own folders, in a home outside the roots and in one that
// is itself the root: the secret is never read, the real file never written.
TEST_F(Sandboxed, CredentialsAndTheAppFoldersStayClosed) {
  const std::vector<std::string> secrets = {".ssh/id", ".gitconfig", ".netrc", ".config/gh/hosts.yml",
                                            ".config/vorlanthe/settings.json", ".local/share/vorlanthe/harness.db"};
  for (const auto& name : secrets) plant(home / name, "SECRET-" + name);
  for (bool home_is_root : {false, true}) {
    for (const auto& name : secrets) {
      SCOPED_TRACE(name + (home_is_root ? " (home is a root)" : " (home hidden)"));
      auto req = request({"read", (home / name).string(), "write", (home / name).string()});
      if (home_is_root) req.roots = {root.string(), home.string()};
      auto result = run(req);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->stdout_text.find("SECRET"), std::string::npos) << result->stdout_text;
      EXPECT_EQ(slurp(home / name), "SECRET-" + name);
    }
  }
  // The real home of the account running the tests is hidden too.
  auto result = run_steps({"list", "/root", "list", "/home"});
  ASSERT_TRUE(result) << result.error();
  for (std::size_t at = 0; (at = result->stdout_text.find("entries:", at)) != std::string::npos; at += 8) {
    EXPECT_EQ(result->stdout_text.substr(at, 10), "entries:0\n");
  }
}

TEST_F(Sandboxed, WritesLandOnlyInTheRootsAndTheirOwnTemporaryFolder) {
  auto result = run_steps({"write", (root / "inside").string(), "write", (outside / "escaped").string(), "write",
                           "/tmp/vorlanthe-escape-probe", "write", "/usr/vorlanthe-escape-probe"});
  ASSERT_TRUE(result) << result.error();
  // The folder outside the roots is read-only, or not there at all when the test folders lie in
  // the account's home, which the sandbox hides.
  EXPECT_THAT(result->stdout_text,
              ::testing::AnyOf("wrote\nerror:Read-only file system\nwrote\nerror:Read-only file system\n",
                               "wrote\nerror:No such file or directory\nwrote\nerror:Read-only file system\n"));
  EXPECT_EQ(slurp(root / "inside"), "written");
  EXPECT_FALSE(fs::exists(outside / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/vorlanthe-escape-probe"));  // the command's /tmp was its own
  EXPECT_FALSE(fs::exists("/usr/vorlanthe-escape-probe"));
}

// The runner opens the working directory beneath its root before the start, and the helper
// starts nothing in another folder: a link on the way out is refused, never entered.
TEST_F(Sandboxed, ASymlinkedWorkingFolderLeadingOutCannotBeWrittenThrough) {
  fs::create_directory_symlink(outside, root / "way-out");
  auto req = request({"write", "planted"});
  req.cwd = (root / "way-out").string();
  auto result = run(req);
  ASSERT_FALSE(result) << result->stdout_text;
  EXPECT_EQ(result.error(), "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots");
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

TEST_F(Sandboxed, SessionSocketsOfTheHostAreOutOfReach) {
  std::string name = execution_test::unique_marker();
  std::string tmp_socket = "/tmp/" + name + ".sock";
  Listener in_tmp(tmp_socket, false);
  ASSERT_GE(in_tmp.fd, 0);
  std::vector<std::string> steps = {"connect", tmp_socket};
  // This user's session folder, or where the machine keeps them when this user has none.
  fs::path run_user = "/run/user/" + std::to_string(::getuid());
  if (!fs::is_directory(run_user)) run_user = "/run/user";
  std::optional<Listener> in_run_user;
  if (fs::is_directory(run_user)) {
    in_run_user.emplace((run_user / (name + ".sock")).string(), false);
    ASSERT_GE(in_run_user->fd, 0);
    steps.insert(steps.end(), {"connect", (run_user / (name + ".sock")).string(), "list", run_user.string()});
  }
  auto result = run_steps(steps);
  ::unlink(tmp_socket.c_str());
  if (in_run_user) ::unlink((run_user / (name + ".sock")).c_str());
  ASSERT_TRUE(result) << result.error();
  std::string expected = "error:No such file or directory\n";
  if (in_run_user) expected += "error:No such file or directory\nentries:0\n";  // an empty folder inside
  EXPECT_EQ(result->stdout_text, expected);
}

TEST_F(Sandboxed, AbstractSocketsOfTheHostAreRefusedWhereTheKernelHasScopes) {
  if (execution::helper::landlock_scopes_for_abi(landlock_abi()) == 0) {
    GTEST_SKIP() << "this kernel's Landlock has no scopes (ABI " << landlock_abi() << "): abstract sockets stay open";
  }
  std::string name = execution_test::unique_marker();
  Listener abstract(name, true);
  ASSERT_GE(abstract.fd, 0);
  auto result = run_steps({"connect-abstract", name});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "error:Operation not permitted\n");
}

// The checked file is what runs, even when another file is renamed over its path after the check:
// whether the checked file is still linked elsewhere (bound at its path) or gone (run through its
// descriptor alone).
TEST_F(Sandboxed, ABinarySwappedAfterTheCheckIsNotRun) {
  for (bool still_linked : {false, true}) {
    SCOPED_TRACE(still_linked ? "checked file still linked" : "checked file unlinked");
    fs::copy_file(VORLANTHE_COMMAND_FIXTURE, fixture, fs::copy_options::overwrite_existing);
    int checked = ::open(fixture.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(checked, 0);
    if (still_linked) fs::create_hard_link(fixture, root / "bin" / "kept");
    fs::copy_file("/bin/echo", root / "bin" / "impostor");
    fs::rename(root / "bin" / "impostor", fixture);
    auto req = request({"say", "the checked program"});
    req.executable_fd = checked;
    auto result = run(req);
    ::close(checked);
    fs::remove(root / "bin" / "kept");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_text, "the checked program\n");  // echo would have said "say the checked program"
  }
}

// A script is opened by its interpreter through its path: it runs while the path shows the
// checked script, and not at all once another one was renamed over it.
TEST_F(Sandboxed, ACheckedScriptRunsThroughItsPathAndASwappedOneNotAtAll) {
  const fs::path script = root / "bin" / "script";
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "in place");
    plant(script, "#!" + fixture.string() + " say\n");
    fs::permissions(script, fs::perms::owner_all);
    int checked = ::open(script.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(checked, 0);
    if (swapped) {
      plant(root / "bin" / "impostor", "#!" + fixture.string() + " say impostor\n");
      fs::permissions(root / "bin" / "impostor", fs::perms::owner_all);
      fs::rename(root / "bin" / "impostor", script);
    }
    auto req = request({});
    req.resolved_executable = script.string();
    req.executable_fd = checked;
    auto result = run(req);
    ::close(checked);
    ASSERT_TRUE(result) << result.error();
    if (swapped) {
      EXPECT_EQ(result->exit_code, 127);
      EXPECT_EQ(result->stdout_text, "");
    } else {
      EXPECT_EQ(result->exit_code, 0);
      EXPECT_EQ(result->stdout_text, script.string() + "\n");
    }
  }
}

// The same at scale: while runs go on, the path keeps changing between the checked file and an
// impostor. Every run is the checked program; none is the impostor.
TEST_F(Sandboxed, ABinarySwappedDuringTheStartNeverRuns) {
  int checked = ::open(fixture.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(checked, 0);
  const fs::path bin = root / "bin";
  fs::create_hard_link(fixture, bin / "kept");
  fs::copy_file("/bin/echo", bin / "echo-copy");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::error_code ignored;
    while (!stop) {
      fs::create_hard_link(bin / "kept", bin / "next", ignored);
      fs::rename(bin / "next", fixture, ignored);
      fs::create_hard_link(bin / "echo-copy", bin / "next", ignored);
      fs::rename(bin / "next", fixture, ignored);
      ++swaps;
    }
  });
  int ran = 0;
  for (int i = 0; i < 300; ++i) {
    auto req = request({"say", "checked"});
    req.executable_fd = checked;
    auto result = run(req);
    if (!result) continue;  // the start failed: nothing ran, which is allowed
    ASSERT_EQ(result->stdout_text, "checked\n") << "run " << i;
    ++ran;
  }
  stop = true;
  swapper.join();
  ::close(checked);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(ran, 0);
}

}  // namespace
