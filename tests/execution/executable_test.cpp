// Working directory, executable resolution and identity, on real files.
#include "execution/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/program_root.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using execution::ApprovedIdentity;
using test_support::ProgramRoot;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string and no error,
// so callers pass paths they know to exist.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// HOME for one test, restored afterwards.
struct ScopedHome {
  std::optional<std::string> saved;
  explicit ScopedHome(const std::string& home) {
    // The old value is copied before setenv, which may overwrite the memory that getenv points
    // into.
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    // Restores the old value, or the absence of one: an unset HOME and an empty HOME are different
    // states.
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

TEST(ValidateCwd, AnswersTheCanonicalDirectoryOrTheRuleThatRefused) {
  test_support::TempDir tmp;
  // validate_cwd answers canonical paths, so the expected ones must start from a canonical root or
  // a symlinked temporary folder would make them differ.
  const auto root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/a/b");
  // "bc" begins with the text of its neighbour "b". With a/b as the root, a comparison of plain
  // strings would let a/bc in, so the check has to work on whole path components.
  fs::create_directories(root + "/a/bc");
  test_support::write_file(root + "/a/b/file.txt", "x");
  fs::create_directory_symlink(root + "/a/b", root + "/link");

  struct Case {
    std::string cwd;
    std::vector<std::string> roots;
    Result<std::string> expected;
  };
  // The link itself lies outside the root a, but its target a/b is inside. It is accepted and the
  // target is returned, so the directory is judged after resolution and not by the path given.
  const std::vector<Case> cases{
      {root + "/a/b", {}, fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured")},
      {root + "/a/b", {root + "/a/b"}, root + "/a/b"},
      {root + "/a/bc", {root + "/a/b"}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots")},
      {root + "/link", {root + "/a"}, root + "/a/b"},
      {root + "/a/b/file.txt", {root}, fail("Working directory is not a directory")},
      {root + "/missing", {root},
       fail("PATH_OUTSIDE_ALLOWED_ROOT: Working directory '" + root + "/missing' does not exist or cannot be resolved")},
      // A root that cannot be resolved is skipped; the next one still holds the directory.
      {root + "/a/b", {root + "/gone", root + "/a"}, root + "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(execution::validate_cwd(c.cwd, c.roots), c.expected) << c.cwd;
}

TEST(ResolveExecutable, RefusesForbiddenProgramsByTheirLowerCasedName) {
  struct Case {
    std::string program;
    std::string name;
  };
  // The name is taken from the last part of the path and lower-cased before the comparison. The
  // refusal does not depend on the program being installed: a machine without ksh or busybox must
  // give the same message, not COMMAND_NOT_FOUND.
  for (const Case& c : std::vector<Case>{{"BASH", "bash"}, {"/bin/bash", "bash"}, {"Sudo", "sudo"}, {"env", "env"},
                                         {"dash", "dash"}, {"/usr/bin/ksh", "ksh"}, {"busybox", "busybox"},
                                         {"rbash", "rbash"}, {"mksh", "mksh"}, {"ash", "ash"},
                                         {"halt", "halt"}, {"/usr/sbin/telinit", "telinit"}}) {
    EXPECT_EQ(execution::resolve_executable(c.program),
              fail("SECURITY_BLOCKED: Program '" + c.name + "' is forbidden by execution security policy"))
        << c.program;
  }
  // Near names are not on the list.
  for (std::string program : {"bash5", "powershell.exe"}) {
    // These names pass the list and go on to the search. The test counts on the machine having
    // neither of them, so that the search fails with its own code.
    auto r = execution::resolve_executable(program);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("COMMAND_NOT_FOUND")) << r.error();
  }
}

TEST(ResolveExecutable, JudgesTheFileALinkReachesByItsOwnName) {
  ProgramRoot programs;
  programs.install("real/bash");
  programs.install("real/busybox");
  fs::create_directories(programs.path("bin"));
  // Both links have names that are allowed, so a refusal can come only from the name of the file
  // behind them.
  fs::create_symlink(programs.path("real/bash"), programs.path("bin/mytool"));
  fs::create_symlink(programs.path("real/busybox"), programs.path("bin/ls"));
  const std::vector<std::string> dirs{programs.path("bin")};
  // The same link is reached once by searching the directories and once by its full path, and both
  // ways must follow it.
  for (std::string program : {std::string("mytool"), programs.path("bin/mytool")}) {
    EXPECT_EQ(execution::resolve_executable_in(program, dirs),
              fail("SECURITY_BLOCKED: Program 'bash' is forbidden by execution security policy"));
  }
  EXPECT_EQ(execution::resolve_executable_in("ls", dirs),
            fail("SECURITY_BLOCKED: Program 'busybox' is forbidden by execution security policy"));
}

TEST(ResolveExecutable, BareNamesComeFromTheFirstTrustedDirectoryThatHoldsThem) {
  ProgramRoot programs;
  const auto first = programs.install("one/git");
  programs.install("two/git");
  programs.install("two/only");
  test_support::write_file(programs.path("one/only"), "not executable");  // mode 0644: skipped
  // A directory normally has execute bits, so a test of the mode alone would stop at one/dir.
  // Expecting two/dir shows that the kind of file is checked as well.
  fs::create_directories(programs.path("one/dir"));
  programs.install("two/dir");
  // The order matters: "one" comes first, so its git wins over the git in "two".
  const std::vector<std::string> dirs{programs.path("one"), programs.path("two")};
  EXPECT_EQ(execution::resolve_executable_in("git", dirs), first);
  EXPECT_EQ(execution::resolve_executable_in("only", dirs), programs.path("two/only"));
  EXPECT_EQ(execution::resolve_executable_in("dir", dirs), programs.path("two/dir"));
  EXPECT_EQ(execution::resolve_executable_in("nothing", dirs),
            fail("COMMAND_NOT_FOUND: Executable binary 'nothing' not found in trusted executable directories"));
}

TEST(ResolveExecutable, PathsAreCheckedForKindModeAndTemporaryFolders) {
  // ProgramRoot has to lie outside the temporary directories, because programs below them are
  // refused. That is why the tool is installed here and not in a TempDir.
  ProgramRoot programs;
  const auto tool = programs.install("tool");
  test_support::write_file(programs.path("notes"), "x");
  ::chmod(programs.path("notes").c_str(), 0644);
  test_support::TempDir tmp;
  const auto in_tmp = (tmp.path() / "tool").string();
  // The copy keeps the execute permission of /bin/true, so its location is the one thing left to
  // refuse.
  fs::copy_file("/bin/true", in_tmp);

  EXPECT_EQ(execution::resolve_executable(tool), tool);
  // The mode is printed in octal with the file type in front: 100 for a regular file, then the
  // permissions 644.
  EXPECT_EQ(execution::resolve_executable(programs.path("notes")),
            fail("Target '" + programs.path("notes") + "' is not executable (mode 100644)"));
  // The trailing slash stays in the message, so the target is quoted as given and not as resolved.
  EXPECT_EQ(execution::resolve_executable(programs.str() + "/"),
            fail("Target '" + programs.str() + "/' is not a regular file"));
  EXPECT_EQ(execution::resolve_executable(programs.path("missing")),
            fail("COMMAND_NOT_FOUND: Executable at '" + programs.path("missing") + "' not found"));
  EXPECT_EQ(execution::resolve_executable(in_tmp),
            fail("SECURITY_BLOCKED: Executing binaries from temporary directories is forbidden"));

  // A relative path is taken from the bridge's own working directory.
  const auto before = fs::current_path();
  // The working directory belongs to the whole process. It is put back below, and the check
  // between is an EXPECT, which does not return early and skip that step.
  fs::current_path(programs.root);
  EXPECT_EQ(execution::resolve_executable("./tool"), tool);
  fs::current_path(before);
}

TEST(ResolveExecutableDiagnostic, CarriesTheSearchedLocationsOnlyForAMissingBareName) {
  test_support::TempDir home;
  // HOME points at an empty folder, so nothing from the user's own tool folders can answer the
  // search.
  ScopedHome scoped(home.str());
  auto missing = execution::resolve_executable_diagnostic("no-such-tool-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "COMMAND_NOT_FOUND");
  EXPECT_EQ(missing.error().program, "no-such-tool-here");
  EXPECT_EQ(missing.error().platform, "linux");
  EXPECT_EQ(missing.error().hint, execution::kHintNotFound);
  // The list follows the search order, with the home folders last. They are shown with "~", so the
  // real home path does not appear in the diagnostic.
  EXPECT_EQ(missing.error().searched_locations,
            (std::vector<std::string>{"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin",
                                      "/usr/bin", "/bin", "/usr/sbin", "/sbin", "~/.cargo/bin", "~/.nvm/current/bin",
                                      "~/.bun/bin"}));

  auto path = execution::resolve_executable_diagnostic("/no/such/tool");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().hint, execution::kHintNotFound);
  // A path is looked up directly and no directory is searched, so the list is absent rather than
  // empty.
  EXPECT_FALSE(path.error().searched_locations);

  auto forbidden = execution::resolve_executable_diagnostic("sudo");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().code, "SECURITY_BLOCKED");
  EXPECT_EQ(forbidden.error().message, "SECURITY_BLOCKED: Program 'sudo' is forbidden by execution security policy");
  EXPECT_EQ(forbidden.error().hint, execution::kHintPolicy);
  EXPECT_FALSE(forbidden.error().searched_locations);

  // The root folder is refused as not being a regular file. That message carries no code prefix,
  // which makes it the example for the fallback below.
  auto no_code = execution::resolve_executable_diagnostic("/");
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().code, no_code.error().message);  // a text without a colon is its own code
}

TEST(BinaryMetadata, RecordsPathHashSizeTimeAndInode) {
  ProgramRoot programs;
  const auto tool = programs.install("tool");
  // The test takes its own stat of the file, so the recorded numbers are compared with the
  // system's and not with a second call of the same function.
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  auto meta = execution::get_binary_metadata(tool);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->path, tool);
  EXPECT_EQ(meta->sha256, util::sha256_hex(read_all(tool)));
  EXPECT_EQ(meta->size, static_cast<std::uint64_t>(st.st_size));
  // The time is kept in whole seconds, so two changes within the same second do not differ by it.
  EXPECT_EQ(meta->mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(meta->inode, static_cast<std::uint64_t>(st.st_ino));
  // What follows the prefix is the system's error text, so only the prefix is compared.
  EXPECT_TRUE(execution::get_binary_metadata(programs.path("gone")).error().starts_with("CANONICALIZE_FAILED: "));
}

// The fields are filled by position: path, hash, size, time, inode. Size, time and inode are all
// numbers, so a swapped pair would still compile.
ApprovedIdentity approved_from(const execution::BinaryMetadata& m) { return {m.path, m.sha256, m.size, m.mtime, m.inode}; }

// Sets the file's modification time to `seconds`.
void set_mtime(const std::string& path, std::int64_t seconds) {
  // utimensat takes two entries, the access time first and the modification time second. Both get
  // the same value.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // ASSERT needs a function that returns void. On failure it ends this helper but not the test
  // that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(VerifyBinaryIdentity, NamesTheFirstChangeSinceTheApproval) {
  ProgramRoot programs;
  const auto tool = programs.install("tool");
  // A fixed time lets the copy below be given the same one, which leaves the inode as the one
  // difference.
  set_mtime(tool, 1'700'000'000);
  auto before = execution::get_binary_metadata(tool);
  ASSERT_TRUE(before);
  const ApprovedIdentity approved = approved_from(*before);

  auto unchanged = execution::verify_binary_identity(approved, tool);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(unchanged->path, tool);

  // An identical copy renamed over the binary, its time kept: only the inode tells.
  const auto copy = programs.install("copy");
  set_mtime(copy, 1'700'000'000);
  // Rename puts the copy's inode under the tool's name. Both files existed side by side until now,
  // so their inodes must differ.
  fs::rename(copy, tool);
  EXPECT_EQ(execution::verify_binary_identity(approved, tool),
            fail("EXECUTABLE_CHANGED: Executable binary filesystem inode changed after approval was granted"));

  // Each recorded value in turn, the ones before it left out.
  // Another file, one byte longer, with another time.
  const auto other = programs.install("other");
  // The file is installed first and then rewritten, because a newly written file would lack
  // execute permission and be refused before any comparison.
  test_support::write_file(other, read_all(tool) + "x");
  set_mtime(other, 1'700'000'001);
  fs::rename(other, tool);
  struct Case {
    ApprovedIdentity identity;
    std::string error;
  };
  // The file now differs from the approval in hash, size, time and inode, and the error names the
  // first difference found. Leaving out one more value per row brings up the next check, which
  // fixes the order as hash, size, time, inode. In the last row a time of 0 counts as not
  // recorded.
  const std::vector<Case> cases{
      {approved, "EXECUTABLE_CHANGED: Executable binary SHA-256 hash changed after approval was granted"},
      {{tool, std::string(), approved.size, approved.mtime, approved.inode},
       "EXECUTABLE_CHANGED: Executable binary size changed after approval was granted"},
      {{tool, std::nullopt, std::nullopt, approved.mtime, approved.inode},
       "EXECUTABLE_CHANGED: Executable binary modification time changed after approval was granted"},
      {{tool, std::nullopt, std::nullopt, 0, approved.inode},
       "EXECUTABLE_CHANGED: Executable binary filesystem inode changed after approval was granted"},
  };
  for (const auto& c : cases) {
    auto r = execution::verify_binary_identity(c.identity, tool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Without recorded values only the path is compared.
  EXPECT_TRUE(execution::verify_binary_identity({tool, {}, {}, {}, {}}, tool));
  // The file's time is 1'700'000'001 and its inode is not 0, so this passes only if zero means
  // "not recorded" for both.
  EXPECT_TRUE(execution::verify_binary_identity({tool, {}, {}, 0, 0}, tool));
}

TEST(VerifyBinaryIdentity, RefusesAnotherPathAndPassesResolutionErrorsOn) {
  ProgramRoot programs;
  programs.install("two/tool");
  // The folder "one" comes first in the search but does not hold the tool yet, so the first check
  // falls through to two/tool.
  const std::vector<std::string> dirs{programs.path("one"), programs.path("two")};
  auto approved = execution::get_binary_metadata(programs.path("two/tool"));
  ASSERT_TRUE(approved);
  EXPECT_TRUE(execution::verify_binary_identity_in(approved_from(*approved), "tool", dirs));
  // A tool of the same name in the earlier folder now hides the approved one, although two/tool
  // itself has not changed.
  programs.install("one/tool");
  // The path is compared before the contents, so the message names both locations instead of a
  // changed hash or inode.
  EXPECT_EQ(execution::verify_binary_identity_in(approved_from(*approved), "tool", dirs),
            fail("EXECUTABLE_CHANGED: Approved executable was '" + programs.path("two/tool") +
                 "', but post-approval resolution resolved to '" + programs.path("one/tool") + "'"));
  fs::remove(programs.path("one/tool"));
  fs::remove(programs.path("two/tool"));
  // With both files gone the search itself fails. Its error comes back unchanged and is not
  // reworded as EXECUTABLE_CHANGED.
  EXPECT_EQ(execution::verify_binary_identity_in(approved_from(*approved), "tool", dirs),
            fail("COMMAND_NOT_FOUND: Executable binary 'tool' not found in trusted executable directories"));
}

TEST(VerifyBinaryIdentity, TheDescriptorKeepsTheCheckedFileThroughASwap) {
  ProgramRoot programs;
  const auto tool = programs.install("tool");
  // Read before the swap, because afterwards the path no longer leads to these bytes.
  const std::string checked_bytes = read_all(tool);
  auto approved = execution::get_binary_metadata(tool);
  ASSERT_TRUE(approved);
  auto checked = execution::verify_binary_identity(approved_from(*approved), tool);
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->fd);

  // Swapped after the check: the path now names another file, the descriptor still the checked one.
  const auto other = programs.install("other", "/bin/false");
  // The rename removes the last name of the checked file. Its inode and data stay as long as the
  // descriptor is open.
  fs::rename(other, tool);
  struct stat st {};
  ASSERT_EQ(::fstat(checked->fd.get(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), approved->inode);
  EXPECT_EQ(st.st_nlink, 0u);  // the checked file has no name left, yet the descriptor holds it
  // Opening the entry under /proc/self/fd reaches the open file itself, even without a name, and
  // starts reading at its beginning wherever the descriptor's own offset stands.
  EXPECT_EQ(read_all("/proc/self/fd/" + std::to_string(checked->fd.get())), checked_bytes);
  // With close-on-exec set, the descriptor does not leak into a program started by exec.
  EXPECT_EQ(::fcntl(checked->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
