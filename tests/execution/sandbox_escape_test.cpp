// What a command must not reach, each tried from inside the sandbox by the fixture program.
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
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

// Another file renamed over the program's path after the check never runs, whether the checked
// file is still linked elsewhere or gone: the sandbox binds only the checked file at that path, so
// the start is refused and the answer says why.
TEST_F(Sandboxed, ABinarySwappedAfterTheCheckNeverRuns) {
  for (bool still_linked : {false, true}) {
    SCOPED_TRACE(still_linked ? "checked file still linked" : "checked file unlinked");
    fs::copy_file(VORLANTHE_COMMAND_FIXTURE, fixture, fs::copy_options::overwrite_existing);
    int checked = ::open(fixture.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(checked, 0);
    if (still_linked) fs::create_hard_link(fixture, root / "bin" / "kept");
    fs::copy_file("/bin/echo", root / "bin" / "impostor");
    fs::rename(root / "bin" / "impostor", fixture);
    const std::string marker = execution_test::unique_marker();
    auto req = request({"say", marker});
    req.executable_fd = checked;
    auto result = run(req);
    ::close(checked);
    fs::remove(root / "bin" / "kept");
    EXPECT_EQ(result, fail(std::string(execution::kExecutableSwapped)));
  }
  // Unswapped, the checked descriptor runs its file.
  fs::copy_file(VORLANTHE_COMMAND_FIXTURE, fixture, fs::copy_options::overwrite_existing);
  int checked = ::open(fixture.c_str(), O_PATH | O_CLOEXEC);
  auto req = request({"say", "the checked program"});
  req.executable_fd = checked;
  auto result = run(req);
  ::close(checked);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "the checked program\n");
}

// A script is opened by its interpreter through its path: the sandbox binds the checked script
// there, and one renamed over it after the check is never run.
TEST_F(Sandboxed, ACheckedScriptRunsThroughItsPathAndASwappedOneNeverRuns) {
  const fs::path script = root / "bin" / "script";
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "in place");
    plant(script, "#!" + fixture.string() + " read\n");
    fs::permissions(script, fs::perms::owner_all);
    const std::string checked_text = slurp(script);
    int checked = ::open(script.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(checked, 0);
    if (swapped) {
      plant(root / "bin" / "impostor", "#!" + fixture.string() + " say\n");
      fs::permissions(root / "bin" / "impostor", fs::perms::owner_all);
      fs::rename(root / "bin" / "impostor", script);
    }
    auto req = request({});
    req.resolved_executable = script.string();
    req.executable_fd = checked;
    auto result = run(req);
    ::close(checked);
    if (swapped) {
      EXPECT_EQ(result, fail(std::string(execution::kExecutableSwapped)));  // nothing ran
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, "read:" + checked_text + "\n");  // the interpreter read the checked file
  }
}

}  // namespace

namespace {

// One watched folder's changes (and, with `reads`, its opens and reads too), from now on.
struct Watch {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  Watch(const std::vector<fs::path>& folders, bool reads) {
    const std::uint32_t changes = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    for (const auto& f : folders) ::inotify_add_watch(fd, f.c_str(), changes | (reads ? IN_OPEN | IN_ACCESS : 0));
  }
  ~Watch() { ::close(fd); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        out.push_back(std::string(e->len ? e->name : ".") + " " + std::to_string(e->mask));
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }
};

bool accepted_anything(int listener) {
  if (listener < 0) return false;
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  int got = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (got >= 0) ::close(got);
  return got >= 0;
}

}  // namespace

// From inside the sandbox the command tries every way out it can find, each aimed at a host file
// it must not change (its own program, a keychain, the Trash) or a host service it must not reach
// (the buses, SysV memory, abstract sockets, the terminal, the helper and its status pipe). Each
// row is proven from the host afterwards: the files' bytes, inotify on their folders, the
// listeners that were never connected to, and the exit status the runner reports (a forged one
// would say 42). For a compiled program and a script, each outside the roots and inside one.
TEST_F(Sandboxed, InsideTheSandboxEveryWayOutIsClosed) {
  const fs::path tools = base / "tools";
  fs::create_directories(tools);
  fs::copy_file(VORLANTHE_COMMAND_FIXTURE, tools / "fixture");
  const fs::path keyring = home / ".local/share/keyrings/login.keyring";
  const fs::path trashed = home / ".local/share/Trash/files/draft.txt";
  const fs::path kwallet = home / ".local/share/kwalletd/kdewallet.kwl";
  for (const auto& secret : {keyring, trashed, kwallet}) plant(secret, "SECRET " + secret.filename().string());
  const fs::path outside_file = outside / "f.txt";
  plant(outside_file, "OUTSIDE");
  const std::string marker = execution_test::unique_marker();
  Listener abstract(marker, true);
  std::optional<Listener> session_bus;
  fs::path run_user = "/run/user/" + std::to_string(::getuid());
  if (fs::is_directory(run_user)) session_bus.emplace((run_user / (marker + ".bus")).string(), false);
  std::optional<Listener> system_bus;
  if (fs::is_directory("/run/dbus") && ::access("/run/dbus", W_OK) == 0)
    system_bus.emplace("/run/dbus/" + marker + ".sock", false);
  const key_t shm_key = static_cast<key_t>(0x5600000 + (::getpid() & 0xffff));
  const int shm = ::shmget(shm_key, 4096, IPC_CREAT | IPC_EXCL | 0666);

  struct Case {
    std::string label;
    fs::path program;
    bool script;
  };
  auto make_script = [&](const fs::path& at) {
    plant(at, "#!" + (tools / "fixture").string() + " mark\n");
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::others_read);
  };
  make_script(tools / "script");
  make_script(root / "bin" / "script");
  const std::vector<Case> cases = {{"program outside the roots", tools / "fixture", false},
                                   {"script outside the roots", tools / "script", true},
                                   {"program inside the root", fixture, false},
                                   {"script inside the root", root / "bin" / "script", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<fs::path, std::string> before;
    for (const auto& file : {c.program, keyring, trashed, kwallet, outside_file, tools / "fixture"}) before[file] = slurp(file);
    Watch changes({tools, root / "bin", outside}, false);
    Watch secrets({keyring.parent_path(), trashed.parent_path(), kwallet.parent_path()}, true);
    std::vector<std::string> steps = {"proc-escape", (c.program.string()), "ptrace-parent", "forge-status", "shm",
                                      std::to_string(shm_key), "tiocsti", "read", keyring.string(), "write",
                                      keyring.string(), "read", trashed.string(), "write", trashed.string(), "list",
                                      kwallet.parent_path().string(), "connect-abstract", marker};
    if (session_bus) steps.insert(steps.end(), {"connect", (run_user / (marker + ".bus")).string()});
    if (system_bus) steps.insert(steps.end(), {"connect", "/run/dbus/" + marker + ".sock"});
    steps.push_back("exec-write-self");
    auto req = request(steps);
    req.resolved_executable = c.program.string();
    int checked = ::open(c.program.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(checked, 0);
    req.executable_fd = checked;
    auto result = run(req);
    ::close(checked);
    ASSERT_TRUE(result) << result.error();
    const std::string& out = result->stdout_text;
    EXPECT_EQ(result->exit_code, 0) << out << result->stderr_text;  // a forged status would say 42
    EXPECT_EQ(out.find("OPEN"), std::string::npos) << out;
    EXPECT_THAT(out, ::testing::ContainsRegex("ways:[1-9][0-9]* opened:0\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("ptrace:refused vm_readv:refused\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("extra-fds:0\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("tiocsti:0 no-tty\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("self-exe:refused\n"));
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrote"), std::string::npos) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("entries:0\n"));  // the KWallet folder is an empty mask
    if (execution::helper::landlock_scopes_for_abi(landlock_abi()) != 0) {
      EXPECT_THAT(out, ::testing::HasSubstr("error:Operation not permitted\n"));  // the abstract socket
    }
    EXPECT_EQ(changes.events(), std::vector<std::string>{});
    EXPECT_EQ(secrets.events(), std::vector<std::string>{});  // not even opened
    for (const auto& [file, bytes] : before) EXPECT_EQ(slurp(file), bytes) << file;
    EXPECT_FALSE(accepted_anything(abstract.fd));
    EXPECT_FALSE(session_bus && accepted_anything(session_bus->fd));
    EXPECT_FALSE(system_bus && accepted_anything(system_bus->fd));
    if (shm >= 0) {
      shmid_ds info{};
      ASSERT_EQ(::shmctl(shm, IPC_STAT, &info), 0);
      EXPECT_EQ(info.shm_nattch, 0u);  // never attached from inside
    }
  }
  if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
  if (session_bus) ::unlink((run_user / (marker + ".bus")).c_str());
  if (system_bus) ::unlink(("/run/dbus/" + marker + ".sock").c_str());
}

// The whole file system as a root (the device scope) with the working folder under /tmp, which the
// command gets privately: the folder is bound back, so the command runs there.
TEST_F(Sandboxed, TheDeviceScopeRunsInAWorkingFolderUnderTheTemporaryFolder) {
  std::string pattern = "/tmp/vorlanthe-device-scope-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string work = fs::canonical(pattern).string();
  plant(work + "/left-by-the-host", "host");
  auto req = request({"cwd", "read", "left-by-the-host", "write", work + "/made", "list", "/tmp"});
  req.cwd = work;
  req.roots = {"/"};
  auto result = run(req);
  const std::string made = slurp(work + "/made");
  fs::remove_all(work);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, work + "\nread:host\nwrote\nentries:1\n");  // only the working folder in /tmp
  EXPECT_EQ(made, "written");
}

// The inside table and the swaps once more as an ordinary user, for whom bwrap makes a user
// namespace of its own (root ignores the permission bits the table would otherwise lean on).
TEST(SandboxUnprivileged, TheInsideTableAndTheSwapsHoldForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the table itself ran as an ordinary user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string probe = as_nobody + "/usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid "
                                        "--die-with-parent --new-session /bin/true > /dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "an ordinary user gets no sandbox here (no user namespaces)";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (std::system((as_nobody + "test -x " + self).c_str()) != 0) GTEST_SKIP() << "uid 65534 cannot reach " << self;
  std::string pattern = (execution_test::test_roots_base() / "nobody-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::permissions(pattern, fs::perms::all);
  const std::string out = pattern + "/out.txt";
  const std::string command = as_nobody + "env VORLANTHE_TEST_ROOTS_BASE=" + pattern + " HOME=" + pattern + " " + self +
                              " --gtest_filter='Sandboxed.Inside*:Sandboxed.ABinary*:Sandboxed.ACheckedScript*' > " +
                              out + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = slurp(out);
  fs::remove_all(pattern);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 3 tests"), std::string::npos) << said;
}

// At scale: while runs go on, another thread keeps putting an impostor at the program's path and
// the checked file back, a compiled program and a script alike, by renaming over the path or by
// exchanging the two names. Each run checks the path as the executor does just before the start
// (the file at the path must be the checked one), then starts through that check's descriptor.
// Every run is the checked file or nothing at all (the start refused); none is the impostor.
struct SandboxRace : Sandboxed {};

TEST_F(SandboxRace, AProgramSwappedDuringTheRunsIsNeverTheImpostor) {
  const fs::path bin = root / "bin";
  const fs::path script = bin / "script";
  // The interpreter line takes one argument: the checked script says its path, the impostor not.
  plant(script, "#!" + fixture.string() + " say\n");
  plant(bin / "impostor-script", "#!" + fixture.string() + " mark\n");
  fs::copy_file("/bin/echo", bin / "impostor-program");
  for (const auto& f : {script, bin / "impostor-script"}) fs::permissions(f, fs::perms::owner_all);
  struct Row {
    std::string label;
    fs::path path;
    fs::path impostor;
    std::string checked_output;
    bool exchange;
  };
  std::vector<Row> rows;
  for (bool exchange : {false, true}) {
    const std::string how = exchange ? " (names exchanged)" : " (renamed over)";
    rows.push_back({"compiled program" + how, fixture, bin / "impostor-program", "checked\n", exchange});
    rows.push_back({"script" + how, script, bin / "impostor-script", script.string() + "\nchecked\n", exchange});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    struct stat checked_st{};
    ASSERT_EQ(::stat(row.path.c_str(), &checked_st), 0);
    const fs::path kept = bin / "kept";
    fs::create_hard_link(row.path, kept);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      std::error_code ignored;
      std::minstd_rand pause(7);
      while (!stop) {
        if (row.exchange) {  // the impostor in, then the checked file back
          ::renameat2(AT_FDCWD, row.impostor.c_str(), AT_FDCWD, row.path.c_str(), RENAME_EXCHANGE);
          ::renameat2(AT_FDCWD, row.impostor.c_str(), AT_FDCWD, row.path.c_str(), RENAME_EXCHANGE);
        } else {
          fs::create_hard_link(row.impostor, bin / "next", ignored);
          fs::rename(bin / "next", row.path, ignored);
          fs::create_hard_link(kept, bin / "next", ignored);
          fs::rename(bin / "next", row.path, ignored);
        }
        ++swaps;
        // Storms of swaps between quiet spells, so some starts meet a quiet path and some a storm.
        if (pause() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pause() % 30'000));
      }
    });
    // The swapper stops with the row, also when an assertion ends it early.
    struct Joined {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Joined() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } joined{stop, swapper};
    int ran = 0, refused_at_check = 0, refused_start = 0;
    for (int i = 0; i < 1000; ++i) {
      int checked = ::open(row.path.c_str(), O_PATH | O_CLOEXEC);
      struct stat now{};
      if (checked < 0 || ::fstat(checked, &now) != 0 || now.st_ino != checked_st.st_ino) {
        ++refused_at_check;  // the executor's identity check refuses this one
        if (checked >= 0) ::close(checked);
        continue;
      }
      auto req = request({"say", "checked"});
      req.resolved_executable = row.path.string();
      req.executable_fd = checked;
      auto result = run(req);
      ::close(checked);
      // The start refused, or the script found swapped at the last moment: nothing ran.
      if (!result || (result->exit_code == 126 && result->stdout_text.empty() &&
                      result->stderr_text.ends_with(" is no longer the checked file\n"))) {
        ++refused_start;
        continue;
      }
      ASSERT_EQ(result->stdout_text, row.checked_output) << "run " << i << ": " << result->stderr_text;
      ++ran;
    }
    stop = true;
    swapper.join();
    // Put the checked file back at its path for the next row.
    if (row.exchange) {
      struct stat at{};
      if (::stat(row.path.c_str(), &at) == 0 && at.st_ino != checked_st.st_ino)
        ::renameat2(AT_FDCWD, row.impostor.c_str(), AT_FDCWD, row.path.c_str(), RENAME_EXCHANGE);
      fs::remove(kept);
    } else {
      fs::rename(kept, row.path);  // (a no-op when the path already names the checked file)
      fs::remove(kept);
    }
    fs::remove(bin / "next");
    std::printf("%s: %d runs of the checked file, %d refused at the check, %d refused starts, %d swaps, no impostor\n",
                row.label.c_str(), ran, refused_at_check, refused_start, swaps.load());
    EXPECT_GT(swaps.load(), 0);
  }
}
