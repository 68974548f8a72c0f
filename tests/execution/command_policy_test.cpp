// Argument policy and command classification, as tables.
#include "execution/command_policy.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using execution::ArgumentKind;
using execution::CommandRisk;
using Args = std::vector<std::string>;

// Sets HOME for one test, or unsets it for nullopt, and puts the old state back on destruction.
// The environment belongs to the whole process, so two of these must nest rather than overlap
// across threads.
struct ScopedHome {
  std::optional<std::string> saved;
  explicit ScopedHome(const std::optional<std::string>& home) {
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* h = std::getenv("HOME")) saved = h;
    if (home) ::setenv("HOME", home->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ~ScopedHome() {
    // A HOME that was unset before is unset again. Setting it to an empty string would leave a
    // different state for the next test.
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

TEST(ClassifyCommandArgument, SortsEachArgumentIntoOneKind) {
  struct Case {
    std::string arg;
    ArgumentKind kind;
  };
  const std::vector<Case> cases{
      {"", ArgumentKind::Word},
      {"-l", ArgumentKind::Flag},
      {"--file=x", ArgumentKind::Flag},
      {"FILE:///etc/hosts", ArgumentKind::ExplicitPath},
      {"https://host/x", ArgumentKind::RemoteUrl},
      {"SSH://host/x", ArgumentKind::RemoteUrl},
      {"git://host/x", ArgumentKind::RemoteUrl},
      {"C:/x", ArgumentKind::ExplicitPath},
      {"c:\\x", ArgumentKind::ExplicitPath},
      {"/abs", ArgumentKind::ExplicitPath},
      {"~", ArgumentKind::ExplicitPath},
      {"~/x", ArgumentKind::ExplicitPath},
      {"./x", ArgumentKind::ExplicitPath},
      {"../x", ArgumentKind::ExplicitPath},
      {"\\\\server\\share", ArgumentKind::ExplicitPath},
      {"git@buildhost:owner/repo", ArgumentKind::ScpRemote},
      {"host.example:path", ArgumentKind::ScpRemote},
      {"a:b", ArgumentKind::Word},
      {"us er@host:x", ArgumentKind::ScpRemote},
      {"us@ho st:x", ArgumentKind::Word},
      {"dir/x@host.a:b", ArgumentKind::PathLike},
      {"docs/notes.txt", ArgumentKind::PathLike},
      {".hidden", ArgumentKind::PathLike},
      {"notes.txt", ArgumentKind::Word},
      {"~x", ArgumentKind::Word},
  };
  for (const auto& c : cases) EXPECT_EQ(execution::classify_command_argument(c.arg), c.kind) << c.arg;
}

TEST(ReferencesSensitiveArgument, MatchesTheMarkersAnywhereInAnyCase) {
  // The match is on substrings, so a marker also counts inside a longer name: ".environment" is
  // caught because it contains ".env", and "X.AWS" because case is ignored.
  for (std::string text : {"~/.ssh/id", "X.AWS", ".gnupg", "/private/etc/hosts", "x.envrc", ".environment",
                           "a/.git-credentials"})
    EXPECT_TRUE(execution::references_sensitive_argument(text)) << text;
  // Near misses: "ssh" and "env" lack the leading dot, and "/etc" has nothing after it, unlike
  // "/private/etc/hosts" above.
  for (std::string text : {"/etc", "ssh", "notes.txt", "env"}) EXPECT_FALSE(execution::references_sensitive_argument(text)) << text;
}

TEST(ResolveLocalArgumentPath, FollowsFileUrisHomeAndTheWorkingDirectory) {
  // A fixed HOME gives the "~" cases a known answer on any machine.
  ScopedHome home(std::string("/home/me"));
  struct Case {
    std::string value;
    Result<std::string> expected;
  };
  // The test creates none of these paths, so resolution must not need them to exist. Percent
  // escapes are decoded, and the host "localhost" counts as no host, while another host is
  // refused. In "~/~/a" the second "~/" is dropped as well, giving /home/me/a rather than a folder
  // named "~". An empty value is the working directory itself, with no slash added.
  const std::vector<Case> cases{
      {"file:///a/b%20c", "/a/b c"},
      {"FILE://localhost/a", "/a"},
      {"file://elsewhere/a", fail("PATH_OUTSIDE_ALLOWED_ROOT: File URI 'file://elsewhere/a' cannot be resolved to a local path")},
      {"~", "/home/me"},
      {"~/x", "/home/me/x"},
      {"~/~/a", "/home/me/a"},
      {"/abs", "/abs"},
      {"rel/x", "/work/cwd/rel/x"},
      {"", "/work/cwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(execution::resolve_local_argument_path(c.value, "/work/cwd"), c.expected) << c.value;
  // The bracket opens an IPv6 host that is never closed, so the URI does not parse. The message
  // ends with the parser's own wording, so only the part before it is compared.
  auto invalid = execution::resolve_local_argument_path("file://[bad/x", "/work/cwd");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("PATH_OUTSIDE_ALLOWED_ROOT: Invalid file URI 'file://[bad/x': ")) << invalid.error();
}

// A workspace with a root, a folder beside it, and a symlink from inside to outside.
struct Tree {
  // Members are initialised in the order they are declared, and each path below is built from the
  // one before, so tmp has to stay first. It also owns the folder, which lasts as long as the
  // Tree.
  test_support::TempDir tmp;
  // Made canonical because the expected messages quote resolved paths. If the temporary folder
  // were itself reached through a symlink, the plain path would not match them.
  std::string base = fs::canonical(tmp.path()).string();
  std::string root = base + "/root";
  std::string outside = base + "/outside";
  Tree() {
    fs::create_directories(root + "/docs");
    fs::create_directories(outside);
    test_support::write_file(root + "/docs/notes.txt", "n");
    test_support::write_file(outside + "/x", "x");
    // By its text "escape/x" lies under the root, but it resolves to outside/x. Only a check that
    // follows links can refuse it.
    fs::create_directory_symlink(outside, root + "/escape");
  }
};

TEST(ValidateCommandArguments, KeepsEveryPathInsideTheRootsAndRefusesInlineCode) {
  Tree t;
  // HOME is the allowed root, so "~" and "~/docs/x" resolve inside it and pass. Declared after the
  // tree, it is restored before the folder goes away.
  ScopedHome home(t.root);
  const std::vector<std::string> roots{t.root};
  const std::string inline_blocked =
      "INLINE_SCRIPT_BLOCKED: Inline code execution flags (-c / -e / --eval) are forbidden. Execute an allowed script "
      "file instead.";
  struct Case {
    std::string program;
    Args args;
    Result<void> expected;
  };
  // Builds the expected refusal from the argument as the caller wrote it and the path it resolved
  // to. With the root as working directory, "../outside/x" is reported with base/outside/x. For an
  // option whose value is a separate argument, the label joins the two with a space, as in
  // "--config" followed by the path.
  const auto outside_path = [&](const std::string& label, const std::string& checked) {
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Path argument '" + label + "' resolves to '" + checked +
                "' which is outside configured Allowed Roots");
  };
  // The sensitive test comes before the root test: "../.env" is outside the root too, yet it is
  // reported as sensitive. Paths need not exist, and their dots are still worked out:
  // "./a/../../outside" goes from root/a back to root, then to base, and ends at base/outside. The
  // directory flags differ, as "--work-tree missing" fails because nothing is there. An
  // interpreter's name may carry a version, as in "perl5.36.0", but "perlite" and "nodejsx" are
  // other programs.
  const std::vector<Case> cases{
      {"python", {"-c", "x"}, fail(inline_blocked)},
      {"/usr/bin/python3.9", {"-e", "x"}, fail(inline_blocked)},
      {"bun", {"run", "--eval", "x"}, fail(inline_blocked)},
      {"node.exe", {"-c=1"}, fail(inline_blocked)},
      {"ruby", {"-c", "x"}, fail(inline_blocked)},
      {"python", {"--eval=x"}, ok()},
      {"python", {"-cx"}, ok()},
      {"pythonista", {"-c", "x"}, ok()},
      // Debian's spellings: nodejs, and an interpreter's name with its version after it.
      {"nodejs", {"-e", "x"}, fail(inline_blocked)},
      {"/usr/bin/nodejs", {"--eval", "x"}, fail(inline_blocked)},
      {"perl5.36.0", {"-e", "x"}, fail(inline_blocked)},
      {"perl5.36-x86_64-linux-gnu", {"-e", "x"}, fail(inline_blocked)},
      {"ruby3.1", {"-e", "x"}, fail(inline_blocked)},
      {"python3.11", {"-c", "x"}, fail(inline_blocked)},
      {"php8.2", {"-c", "x"}, fail(inline_blocked)},
      {"node18", {"-e", "x"}, fail(inline_blocked)},
      {"perlite", {"-e", "x"}, ok()},
      {"nodejsx", {"-e", "x"}, ok()},
      {"cat", {"notes.txt"}, ok()},
      {"cat", {"./docs/notes.txt"}, ok()},
      {"cat", {"docs/notes.txt"}, ok()},
      {"cat", {"../.env"}, fail("SECURITY_BLOCKED: Argument '../.env' references a sensitive system file or directory")},
      {"cat", {"id.ssh"}, fail("SECURITY_BLOCKED: Argument 'id.ssh' references a sensitive system file or directory")},
      {"cat", {"../outside/x"}, outside_path("../outside/x", t.outside + "/x")},
      {"cat", {"escape/x"}, outside_path("escape/x", t.outside + "/x")},
      {"touch", {"./new/file.txt"}, ok()},
      {"touch", {"./a/../../outside"}, outside_path("./a/../../outside", t.base + "/outside")},
      {"cat", {"~"}, ok()},
      {"cat", {"~/docs/x"}, ok()},
      {"cat", {"/etc/hosts"}, fail("SECURITY_BLOCKED: Argument '/etc/hosts' references a sensitive system file or directory")},
      {"cat", {"file:///usr/share"}, outside_path("file:///usr/share", "/usr/share")},
      {"git", {"clone", "git@buildhost:owner/repo"}, ok()},
      {"git", {"clone", "https://host/x/../../y"}, ok()},
      {"git", {"-C", t.outside, "status"}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C " + t.outside + "' points outside Allowed Roots")},
      {"git", {"-C", t.root + "/docs", "status"}, ok()},
      {"git", {"-C=" + t.outside}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C=" + t.outside + "' points outside Allowed Roots")},
      {"git", {"--work-tree", "missing"}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Directory 'missing' does not exist or cannot be resolved")},
      {"git", {"--git-dir=.ssh"}, fail("SECURITY_BLOCKED: Argument '--git-dir=.ssh' references a sensitive system file or directory")},
      {"git", {"-C", ".aws"}, fail("SECURITY_BLOCKED: Argument '-C .aws' references a sensitive system file or directory")},
      {"git", {"-C"}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C' requires a directory path")},
      {"make", {"-C", "docs/notes.txt"}, ok()},  // any program, and the value need only exist
      {"git", {"rev-parse", "--git-dir"}, ok()},
      {"tool", {"--git-dir"}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '--git-dir' requires a directory path")},
      {"tool", {"--file"}, fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '--file' requires a path value")},
      {"tool", {"--config", t.outside + "/c"}, outside_path("--config " + t.outside + "/c", t.outside + "/c")},
      {"tool", {"--template=" + t.outside}, outside_path("--template=" + t.outside, t.outside)},
      {"tool", {"-f=" + t.outside}, outside_path("-f=" + t.outside, t.outside)},
      {"tool", {"-f", t.outside}, outside_path(t.outside, t.outside)},
      {"tool", {"--body-file", "notes"}, ok()},
      {"gh", {"issue", "view", t.outside}, ok()},  // gh's own arguments get only the sensitive test
      {"gh", {"issue", "view", "~/.ssh"}, fail("SECURITY_BLOCKED: Argument '~/.ssh' references a sensitive system file or directory")},
      {"gh", {"pr", "view", "--body-file=" + t.outside}, outside_path("--body-file=" + t.outside, t.outside)},
      {"ls", {}, ok()},
  };
  // The label joins the program and its arguments, so a failing row can be found by its command
  // line.
  for (const auto& c : cases) {
    std::string label = c.program;
    for (const auto& a : c.args) label += " " + a;
    // The root is also the working directory, so the relative arguments in the table start from
    // it.
    EXPECT_EQ(execution::validate_command_arguments(c.program, c.args, t.root, roots), c.expected) << label;
  }
  // A link named anything is judged by the interpreter it reaches.
  for (const char* interpreter : {"/usr/bin/perl", "/usr/bin/python3"}) {
    // Not every machine has both interpreters, and a missing one is skipped rather than failed.
    if (!fs::exists(interpreter)) continue;
    // The interpreter's name goes into the link's name to keep the two links apart, since creating
    // the second under the same name would throw.
    const std::string link = t.root + "/mytool-" + fs::path(interpreter).filename().string();
    fs::create_symlink(interpreter, link);
    // The link's own name begins with "mytool", which no interpreter rule matches, so this refusal
    // can come only from following the link.
    EXPECT_EQ(execution::validate_command_arguments(link, {"-e", "x"}, t.root, roots), fail(inline_blocked)) << link;
  }
}

TEST(ValidateCommandArguments, WithoutUsableRootsNothingThatNamesAPathPasses) {
  Tree t;
  // An empty list of roots is refused before any argument is looked at, which is why even a call
  // without arguments fails.
  EXPECT_EQ(execution::validate_command_arguments("ls", {}, t.root, {}),
            fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured"));
  EXPECT_EQ(execution::validate_command_arguments("ls", {"-l"}, t.root, {}),
            fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured"));
  // A list whose one root does not exist is different from an empty list: the call goes on, but no
  // path can be inside any root.
  const std::vector<std::string> gone{t.base + "/gone"};
  // A flag and a plain word name no path, so there is nothing to hold against the missing root.
  EXPECT_EQ(execution::validate_command_arguments("ls", {"-l", "word"}, t.root, gone), ok());
  // The folder docs exists under the working directory, but that does not help: being in the
  // working directory does not replace an allowed root.
  EXPECT_FALSE(execution::validate_command_arguments("ls", {"./docs"}, t.root, gone));
}

TEST(ClassifyCommand, RatesEachProgramOrRefusesIt) {
  struct Case {
    std::string program;
    Args args;
    Result<CommandRisk> expected;
  };
  // The name in the message is the last part of the path in lower case, so "/bin/BASH" is reported
  // as "bash". For a link it is the name of the file the link reaches.
  const auto forbidden = [](const std::string& name) {
    return fail("SECURITY_BLOCKED: Program '" + name + "' is forbidden by execution security policy");
  };
  // The flag is quoted as written, with any value attached by "=", but not with a value that
  // follows as its own argument: "-C /x" is reported as "-C".
  const auto flag = [](const std::string& arg) {
    return fail("SECURITY_BLOCKED: Flag '" + arg + "' is forbidden by execution security policy");
  };
  // For systemctl and loginctl the arguments decide: a word such as "reboot" is refused even after
  // a flag or as the unit "reboot.target", while "status cron" is medium. Git flags match whole or
  // up to "=", so "--template" is refused and "--templates" is not, and "--git-dir" passes alone
  // after rev-parse. "-C" is refused here wherever it points, although validate_command_arguments
  // accepts it inside the roots. A bare "gh" has an empty group and an empty subcommand, which
  // leaves the two spaces in its message.
  const std::vector<Case> cases{
      {"/bin/BASH", {}, forbidden("bash")},
      // Linux's ways of stopping the machine, all of them systemctl in the end.
      {"halt", {}, forbidden("halt")},
      {"telinit", {"0"}, forbidden("telinit")},
      {"/usr/sbin/HALT", {}, forbidden("halt")},
      {"systemctl", {"poweroff"}, forbidden("systemctl")},
      {"systemctl", {"--force", "reboot"}, forbidden("systemctl")},
      {"systemctl", {"start", "reboot.target"}, forbidden("systemctl")},
      {"systemctl", {"isolate", "multi-user.target"}, forbidden("systemctl")},
      {"/usr/bin/systemctl", {"Suspend-Then-Hibernate"}, forbidden("systemctl")},
      {"systemctl", {"soft-reboot"}, forbidden("systemctl")},
      {"systemctl", {"kexec"}, forbidden("systemctl")},
      {"systemctl", {"rescue"}, forbidden("systemctl")},
      {"loginctl", {"suspend"}, forbidden("loginctl")},
      {"loginctl", {"hibernate"}, forbidden("loginctl")},
      {"systemctl", {"status", "cron"}, CommandRisk::medium},
      {"loginctl", {"list-sessions"}, CommandRisk::medium},
      {"dash", {}, forbidden("dash")},
      {"busybox", {"sh"}, forbidden("busybox")},
      {"Bash.exe", {}, CommandRisk::medium},
      {"ls", {"-l"}, CommandRisk::low},
      {"/usr/bin/WHOAMI", {}, CommandRisk::low},
      {"rm", {"x"}, CommandRisk::high},
      {"npm", {"run", "lint"}, CommandRisk::medium},
      {"npm", {"run", "test"}, CommandRisk::high},
      {"npm", {"test"}, CommandRisk::high},
      {"npm", {}, CommandRisk::high},
      {"yarn", {"run", "build"}, CommandRisk::medium},
      {"cargo", {}, CommandRisk::medium},
      {"cargo", {"check"}, CommandRisk::medium},
      {"cargo", {"test"}, CommandRisk::high},
      {"make", {}, CommandRisk::high},
      {"make", {"--version"}, CommandRisk::low},
      {"python3", {"-v"}, CommandRisk::low},
      {"go", {}, CommandRisk::medium},
      {"go", {"--help"}, CommandRisk::low},
      {"ruby", {}, CommandRisk::medium},
      {"", {}, CommandRisk::medium},
      {"git", {}, CommandRisk::medium},
      {"git", {"status"}, CommandRisk::low},
      {"git", {"push"}, CommandRisk::high},
      {"git", {"fetch"}, CommandRisk::medium},
      {"git", {"--no-pager", "log"}, CommandRisk::medium},
      {"git", {"rev-parse", "--git-dir"}, CommandRisk::low},
      {"git", {"rev-parse", "--git-dir=x"}, flag("--git-dir=x")},
      {"git", {"log", "--git-dir"}, flag("--git-dir")},
      {"git", {"log", "-c"}, flag("-c")},
      {"git", {"-c=core.pager=x", "log"}, flag("-c=core.pager=x")},
      {"git", {"-cx"}, flag("-cx")},
      {"git", {"-C", "/x", "status"}, flag("-C")},
      {"git", {"-C=/x"}, flag("-C=/x")},
      {"git", {"fetch", "--upload-pack=x"}, flag("--upload-pack=x")},
      {"git", {"--exec-path"}, flag("--exec-path")},
      {"git", {"--config-env=a=b"}, flag("--config-env=a=b")},
      {"git", {"init", "--template", "x"}, flag("--template")},
      {"git", {"--namespace=x", "log"}, flag("--namespace=x")},
      {"git", {"--work-tree=x"}, flag("--work-tree=x")},
      {"git", {"--templates"}, CommandRisk::medium},
      {"gh", {"pr", "list", "-R", "owner/repo"}, CommandRisk::low},
      {"gh", {"pr", "list", "-Rowner/repo"},
       fail("SECURITY_BLOCKED: Compact or clustered shorthand flag '-Rowner/repo' is forbidden. Use separate canonical options.")},
      {"gh", {"pr", "view", "1", "-T"}, fail("SECURITY_BLOCKED: Flag '--show-token' / '-t' is forbidden")},
      {"gh", {"pr", "view", "--web"}, fail("SECURITY_BLOCKED: Flag '--web' / '-w' is forbidden in authenticated mode")},
      {"gh", {"api", "user"}, fail("SECURITY_BLOCKED: The 'gh api user' command is not on the permitted allowlist")},
      {"gh", {"pr", "merge"}, fail("SECURITY_BLOCKED: The 'gh pr merge' command is not on the permitted allowlist")},
      {"gh", {}, fail("SECURITY_BLOCKED: The 'gh  ' command is not on the permitted allowlist")},
  };
  for (const auto& c : cases) {
    std::string label = c.program;
    for (const auto& a : c.args) label += " " + a;
    // Result compares both outcomes, so one table can hold ratings and refusals, and a refusal
    // must match its full text.
    EXPECT_EQ(execution::classify_command(c.program, c.args), c.expected) << label;
  }
  // A link named anything is judged by the program it reaches, with its arguments.
  test_support::TempDir dir;
  // Containers and some distributions lack systemctl, so this part runs only where the file is
  // present.
  if (fs::exists("/usr/bin/systemctl")) {
    fs::create_symlink("/usr/bin/systemctl", dir.str() + "/mytool");
    // The two calls differ only in their argument, so the link must lead to the systemctl rules
    // and not to one fixed answer for the name.
    EXPECT_EQ(execution::classify_command(dir.str() + "/mytool", {"poweroff"}), forbidden("systemctl"));
    EXPECT_EQ(execution::classify_command(dir.str() + "/mytool", {"status"}), CommandRisk::medium);
  }
  // The link's name is on no list. If the link were not followed, it would be rated like an
  // unknown program instead of being refused.
  fs::create_symlink("/bin/bash", dir.str() + "/harmless");
  EXPECT_EQ(execution::classify_command(dir.str() + "/harmless", {}), forbidden("bash"));
}

}  // namespace
