// The command policy: the argument check and the risk classification, over a real tree (an
// Allowed Root with folders, files, links inside and out, a sibling sharing the root's prefix, a
// home folder outside). Every refusal carries one of its three codes; each argument is classed
// as the rules say; an accepted command has no inline code for an interpreter, no argument naming
// a credential or system location, and every path it names (directory flags, path flags, path-
// like arguments) resolves inside the root by the kernel's reading when it exists, by the lexical
// rule when it does not; the shell and privilege programs, git's redirecting flags and gh's token
// and browser flags are always refused, and gh passes only its read-only allow-list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "execution/command_policy.hpp"
#include "execution/gh_allowlist.hpp"
#include "files/file_policy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace {

namespace paths = util::paths;
using execution::ArgumentKind;

// Builds a small file tree once, then turns each fuzz input into a program, a working folder, a
// list of roots and up to seven arguments, and holds the execution code against models of its
// rules written here. Every argument's class and sensitivity must equal the model's. An accepted
// argument list goes to check_accepted, which follows its paths, and check_classification judges
// the program whether or not its arguments passed. The path model still relies on
// execution::resolve_local_argument_path for its first step. The tree is made before the first
// input and only read afterwards.
struct Tree {
  std::string base, root, root_link, sub, outside, home;
};
// Set once by make_tree and kept until the process ends; the path checks compare against its root.
Tree* tree = nullptr;

void make_tree() {
  tree = new Tree;
  auto& t = *tree;
  // fixture_folder returns a real path without links, so the names read back from descriptors can
  // be compared with root as plain text.
  t.base = fuzz::fixture_folder("command");
  t.root = t.base + "/root";
  t.root_link = t.base + "/root-link";
  t.sub = t.root + "/src";
  t.outside = t.base + "/outside";
  t.home = t.base + "/home";
  // mkdir makes one level at a time, so root comes before the folders inside it.
  for (const auto& d : {t.root, t.sub, t.root + "/docs", t.outside, t.home, t.base + "/root2"}) ::mkdir(d.c_str(), 0755);
  for (const auto& f : {t.root + "/notes.txt", t.sub + "/main.py", t.outside + "/x.txt", t.home + "/h.txt"})
    std::ofstream(f) << "x";
  // Relative targets count from the folder that holds the link: out leads to base/outside, up to
  // base itself and sibling to root2, all outside the root, while in stays inside and dangling
  // leads nowhere.
  const std::pair<const char*, std::string> links[] = {
      {"../outside", t.root + "/out"}, {"src", t.root + "/in"},      {"..", t.root + "/up"},
      {"nowhere", t.root + "/dangling"}, {"../root2", t.root + "/sibling"}, {"root", t.root_link},
  };
  // Stops the run, because a missing link would quietly take the escape cases out of the test.
  for (const auto& [target, at] : links)
    if (::symlink(target, at.c_str()) != 0) std::abort();
  ::setenv("HOME", t.home.c_str(), 1);
}

// Words the fuzzer puts together more often than it would find them.
constexpr std::string_view kPrograms[] = {
    "git", "gh", "python3", "python3.9", "node", "node.exe", "ruby", "bun", "perl", "cat", "ls", "rm", "npm", "cargo",
    "make", "go", "bash", "/bin/BASH", "sh", "SUDO", "Bash.exe", "/usr/bin/env", "xargs", "pwsh", "/bin/", "a/..", ""};
// Flags stand beside possible values so that neighbouring picks form pairs, such as -C followed by
// up, which leaves the root through a link.
constexpr std::string_view kWords[] = {
    "-c", "-e", "--eval", "--command", "-c=x", "-e=1", "-C", "-C=.", "--work-tree", "--work-tree=.", "--git-dir",
    "--git-dir=.", "--file", "--file=", "--config", "--config=", "--body-file", "--template", "--template=", "-f=",
    "-f", "rev-parse", "status", "log", "push", "--upload-pack=x", "--exec-path", "--config-env=a=b", "--namespace",
    "pr", "list", "view", "issue", "repo", "auth", "api", "-R", "--repo", "--repo=owner/name", "owner/name",
    "https://github.com/owner/name", "github.com/owner/name", "--hostname", "github.com", "-h", "-t", "--show-token",
    "-T", "-w", "--web", "-Rowner/x", ".", "..", "./", "../", "~", "~/", "~/~/", "/", "file://", "file:///",
    "file://localhost/", "notes.txt", "src/main.py", "out", "out/x.txt", "in", "up", "up/outside/x.txt",
    "dangling", "sibling", "../root2", "new/file.txt", ".ssh", ".env", "/etc/passwd", ".AWS", "git@host.x:o/r",
    "C:/x", "\\\\server\\share", "a:b", "run", "lint", "test"};

// Choice 0 gives random text, 1 and 2 a listed word as it stands, and 3 a listed word with up to
// 12 random characters added. The word list must not be empty, since words.size() - 1 would wrap
// around.
std::string pick(FuzzedDataProvider& p, std::span<const std::string_view> words, std::size_t max_random) {
  const auto choice = p.ConsumeIntegralInRange<int>(0, 3);
  if (choice == 0) return p.ConsumeRandomLengthString(max_random);
  std::string out(words[p.ConsumeIntegralInRange<std::size_t>(0, words.size() - 1)]);
  if (choice == 3) out += p.ConsumeRandomLengthString(12);
  return out;
}

// The added slash keeps siblings out: /b/root2/x is not under /b/root, but /b/root/x is. This
// compares text only, so both paths must already be resolved.
bool under(std::string_view path, std::string_view root) {
  return path == root || path.starts_with(std::string(root) + "/");
}

std::string lower(std::string_view s) { return util::ascii_lower(s); }

// Matches anywhere in the text and in any letter case, so src/.ENVIRONMENT counts because of .env.
// /etc/ needs its closing slash.
bool sensitive_model(std::string_view text) {
  const std::string l = lower(text);
  for (auto m : {".ssh", ".aws", ".gnupg", "/etc/", ".env", ".git-credentials"})
    if (l.find(m) != std::string::npos) return true;
  return false;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The argument classes, rule by rule as written.
ArgumentKind kind_model(std::string_view a) {
  // The order of the tests decides the class. This one comes first because the next line reads
  // a[0].
  if (a.empty()) return ArgumentKind::Word;
  // Comes before the path rules, so --git-dir=/x is a flag although it contains a slash.
  if (a[0] == '-') return ArgumentKind::Flag;
  const std::string l = lower(a.substr(0, 8));
  if (l.starts_with("file://")) return ArgumentKind::ExplicitPath;
  for (auto s : {"http://", "https://", "ssh://", "git://"})
    if (l.starts_with(s)) return ArgumentKind::RemoteUrl;
  // Has to come before the slash rule at the end, which would class C:/x as PathLike.
  if (a.size() >= 3 && ascii_letter(a[0]) && a[1] == ':' && (a[2] == '/' || a[2] == '\\')) return ArgumentKind::ExplicitPath;
  // A bare . or .. is not caught here; it reaches the last rule and becomes PathLike.
  if (a[0] == '/' || a == "~" || a.starts_with("./") || a.starts_with("../") || a.starts_with("~/") || a.starts_with("\\\\"))
    return ArgumentKind::ExplicitPath;
  if (auto colon = a.find(':'); colon != std::string_view::npos) {
    const auto before = a.substr(0, colon), after = a.substr(colon + 1);
    const auto at = before.rfind('@');
    const auto host = at == std::string_view::npos ? before : before.substr(at + 1);
    bool host_ok = !host.empty();
    for (char c : host) host_ok = host_ok && (ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    // A slash before the colon rules a remote out: a/b@host:x has a valid host but becomes
    // PathLike.
    if (!after.empty() && host_ok && (at != std::string_view::npos || host.find('.') != std::string_view::npos) &&
        before.find('/') == std::string_view::npos && before.find('\\') == std::string_view::npos)
      return ArgumentKind::ScpRemote;
  }
  // .env and src/main.py land here, while notes.txt stays a Word even though such a file exists in
  // the root.
  if (a.find('/') != std::string_view::npos || a.find('\\') != std::string_view::npos || a[0] == '.')
    return ArgumentKind::PathLike;
  return ArgumentKind::Word;
}

// Where a path value leads: by the kernel when it exists (the folder it opens as, read back
// from the descriptor), else by the lexical rule. None when it names no local path.
std::optional<std::string> destination(std::string_view value, const std::string& cwd) {
  auto resolved = execution::resolve_local_argument_path(value, cwd);
  if (!resolved) return std::nullopt;
  // O_PATH needs no read permission on the file itself, and links are followed, so out opens as
  // base/outside and in as root/src.
  int fd = ::open(resolved->c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    // Must run before the close, because the name is read from the open descriptor.
    auto named = file_policy::descriptor_path(fd);
    ::close(fd);
    return named;
  }
  if (paths::canonicalize(*resolved)) return std::nullopt;  // exists but does not open: judged by realpath only
  std::vector<std::string> parts;
  // No links are followed from here on: . is dropped and .. removes the part before it, or nothing
  // at the top. /r/src/../new/./f.txt becomes /r/new/f.txt.
  const auto c = paths::components(*resolved);
  for (const auto& part : c.parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = c.rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out;
}

// Flags whose text after the equals sign is judged like a path argument. Directory flags such as
// --work-tree= are absent because check_accepted handles them separately.
bool eq_form(std::string_view a) {
  for (auto f : {"--file=", "--config=", "--body-file=", "--template=", "-f="})
    if (a.starts_with(f)) return true;
  return false;
}

// Call it only for arguments that validate_command_arguments accepted, with name as the lower-case
// file name of the program.
void check_accepted(const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
  // A suffix after a dot still counts, so python3.9 matches through python3 and node.exe through
  // node.
  const bool interpreter = [&] {
    for (auto i : {"python", "python3", "python3.10", "python3.11", "python3.12", "python3.13", "node", "ruby", "perl",
                   "php", "deno", "bun"})
      if (name == i || (name.starts_with(std::string(i) + "."))) return true;
    return false;
  }();
  const bool gh = name == "gh";
  // After git rev-parse, --git-dir is a query that takes no value, so the argument behind it is
  // not a directory to check.
  const bool rev_parse = name == "git" && !args.empty() && args[0] == "rev-parse";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (interpreter)
      FUZZ_CHECK(!(a == "-c" || a == "-e" || a == "--eval" || a == "--command" || a.starts_with("-c=") || a.starts_with("-e=")),
                 "inline code accepted: " + a);
    const bool eq = eq_form(a);
    if (kind_model(a) == ArgumentKind::Flag && !eq) {
      // A directory flag's value exists inside the roots.
      std::optional<std::string> dir_value;
      // A flag in last place has no value behind it, so there is nothing to follow.
      if ((a == "-C" || a == "--work-tree" || (a == "--git-dir" && !rev_parse)) && i + 1 < args.size()) dir_value = args[i + 1];
      if (a.starts_with("-C=") || a.starts_with("--work-tree=") || a.starts_with("--git-dir="))
        dir_value = a.substr(a.find('=') + 1);
      if (dir_value) {
        FUZZ_CHECK(!sensitive_model(*dir_value), a);
        auto to = destination(*dir_value, cwd);
        // The folder must exist, unlike the value of a path flag below, which may name a file
        // still to be made.
        FUZZ_CHECK(paths::canonicalize(execution::resolve_local_argument_path(*dir_value, cwd).value_or("")).has_value(),
                   "a directory flag names nothing: " + a + " " + *dir_value);
        if (to) FUZZ_CHECK(under(*to, tree->root), "a directory flag leads outside: " + a + " " + *dir_value + " -> " + *to);
      }
      // With a separate value, the loop also visits that value as an argument of its own in its
      // next step.
      if ((a == "--file" || a == "--config" || a == "--body-file" || a == "--template") && i + 1 < args.size()) {
        const std::string& v = args[i + 1];
        FUZZ_CHECK(!sensitive_model(v), a + " " + v);
        auto to = destination(v, cwd);
        if (to) FUZZ_CHECK(under(*to, tree->root), "a path flag leads outside: " + a + " " + v + " -> " + *to);
      }
      continue;
    }
    const std::string value = eq ? a.substr(a.find('=') + 1) : a;
    FUZZ_CHECK(!sensitive_model(value), "a credential location accepted: " + a);
    // Other gh arguments such as owner/name look like paths but name repositories. The credential
    // check above has already covered them.
    if (gh && !(a.starts_with("--file") || a.starts_with("--body-file") || a.starts_with("--template"))) continue;
    // Classified again from the value alone, because an argument such as --file=../x is a Flag as
    // a whole while its value is a path.
    const auto kind = kind_model(value);
    if (kind != ArgumentKind::ExplicitPath && kind != ArgumentKind::PathLike) continue;
    auto to = destination(value, cwd);
    if (to) FUZZ_CHECK(under(*to, tree->root), "a path argument leads outside: " + a + " -> " + *to);
  }
}

// Compared with the lower-case file name, so /bin/BASH is caught as bash.
constexpr std::string_view kSpecForbidden[] = {
    "su", "sh", "zsh", "csh", "cmd", "env", "sudo", "doas", "init", "bash", "fish", "tcsh", "pwsh", "eval", "chown",
    "xargs", "chroot", "reboot", "cmd.exe", "shutdown", "poweroff", "powershell"};

// Letter case matters, since -c and -C are different git flags. The first test also catches a
// setting joined to its flag, as in -cuser.name=x.
bool git_forbidden(std::string_view a, bool rev_parse) {
  if (a == "-c" || (a.size() >= 3 && a.starts_with("-c"))) return true;
  if (a == "-C" || a.starts_with("-C=")) return true;
  // Decided before the loop, which would refuse the bare flag after rev-parse too; the form with
  // an equals sign is refused in either case.
  if (a == "--git-dir") return !rev_parse;
  // Matches the whole flag or the flag with an equals sign, so --template=x is refused and
  // --templates is not.
  for (std::string_view f : {"--config-env", "--git-dir", "--work-tree", "--exec-path", "--upload-pack", "--template", "--namespace"})
    if (a == f || a.starts_with(std::string(f) + "=")) return true;
  return false;
}

void check_classification(const std::string& program, const std::string& name, const std::vector<std::string>& args) {
  auto risk = execution::classify_command(program, args);
  if (!risk) FUZZ_CHECK(fuzz::is_coded_error(risk.error(), "SECURITY_BLOCKED"), risk.error());
  // The full message is compared, so a change to its wording in the policy has to be made here as
  // well.
  for (auto f : kSpecForbidden)
    if (name == f) FUZZ_CHECK(!risk && risk.error() == "SECURITY_BLOCKED: Program '" + name + "' is forbidden by execution security policy",
                              "a forbidden program runs: " + program);
  // From here on the command was accepted, and the checks state what acceptance rules out.
  if (!risk) return;
  if (name == "git") {
    const bool rev_parse = !args.empty() && args[0] == "rev-parse";
    for (const auto& a : args) FUZZ_CHECK(!git_forbidden(a, rev_parse), "git runs with " + a);
  }
  if (name == "gh") {
    FUZZ_CHECK(*risk == execution::CommandRisk::low, program);
    // Values given after a flag are collected too: -R owner/name pr list yields the pair
    // "owner/name pr", so this check expects such a command to have been refused.
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const std::string l = lower(a);
      // Only a single dash with two or more characters behind it counts: -Rowner/x is clustered,
      // while -R and --web are not.
      FUZZ_CHECK(!(a.size() >= 3 && a[0] == '-' && a[1] != '-'), "gh runs a clustered flag " + a);
      FUZZ_CHECK(!(l == "-t" || l == "--show-token" || l.starts_with("--show-token=") || l.starts_with("-t=")), "gh shows its token: " + a);
      FUZZ_CHECK(!(l == "-w" || l == "--web" || l.starts_with("--web=") || l.starts_with("-w=")), "gh opens a browser: " + a);
      // l is lower case, so -H and -h are treated alike, and a missing host after the flag is a
      // failure as well.
      if (l == "--hostname" || l == "-h") FUZZ_CHECK(i + 1 < args.size() && lower(args[i + 1]) == "github.com", a);
      // 11 is the length of "--hostname=", which leaves just the host.
      if (l.starts_with("--hostname=")) FUZZ_CHECK(l.substr(11) == "github.com", a);
      if (l == "--repo" || l == "-r") FUZZ_CHECK(i + 1 < args.size() && execution::is_valid_github_repo_specifier(args[i + 1]), a);
      if (!a.starts_with("-")) positional.push_back(a);
    }
    FUZZ_CHECK(positional.size() >= 2, program);
    const std::string pair = positional[0] + " " + positional[1];
    // Eleven pairs in all: auth status, and view and list for each of the five groups.
    bool listed = pair == "auth status";
    for (auto g : {"pr", "run", "repo", "issue", "release"})
      listed = listed || pair == std::string(g) + " view" || pair == std::string(g) + " list";
    FUZZ_CHECK(listed, "gh runs " + pair);
  }
  static constexpr std::string_view kHigh[] = {"rm", "mv", "cp", "kill", "mkdir", "touch", "chmod"};
  for (auto h : kHigh)
    if (name == h) FUZZ_CHECK(*risk == execution::CommandRisk::high, name);
}

}  // namespace

// libFuzzer calls this once before the first input, so the test function can use tree without a
// null check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  return 0;
}

// The order in which values are drawn gives the input bytes their meaning; changing it makes saved
// inputs stand for other commands.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider p(data, size);
  const std::string program = pick(p, kPrograms, 24);
  const auto cwd_choice = p.ConsumeIntegralInRange<int>(0, 3);
  // The third choice enters src through the link in, so the working folder's spelling differs from
  // its real path.
  const std::string cwd = cwd_choice == 0 ? tree->root : cwd_choice == 1 ? tree->sub : cwd_choice == 2 ? tree->root + "/in" : tree->outside;
  const auto roots_choice = p.ConsumeIntegralInRange<int>(0, 7);
  // One value in eight gives no roots, one gives the root through a link, and the others give the
  // real root plus a folder that does not exist.
  std::vector<std::string> roots = roots_choice == 0 ? std::vector<std::string>{}
                                 : roots_choice == 1 ? std::vector<std::string>{tree->root_link}
                                                     : std::vector<std::string>{tree->root, tree->base + "/missing"};
  std::vector<std::string> args;
  const auto n = p.ConsumeIntegralInRange<int>(0, 7);
  for (int k = 0; k < n; ++k) args.push_back(pick(p, kWords, 40));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return 0;  // an argument vector cannot hold one
    FUZZ_CHECK(execution::classify_command_argument(a) == kind_model(a), a);
    FUZZ_CHECK(execution::references_sensitive_argument(a) == sensitive_model(a), a);
  }
  if (program.find('\0') != std::string::npos) return 0;

  auto valid = execution::validate_command_arguments(program, args, cwd, roots);
  // Without roots every command must be refused, even one with no arguments, and with exactly this
  // text.
  if (roots.empty()) FUZZ_CHECK(!valid && valid.error() == "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured", program);
  if (!valid) {
    FUZZ_CHECK(fuzz::is_coded_error(valid.error(), "PATH_OUTSIDE_ALLOWED_ROOT") ||
                   fuzz::is_coded_error(valid.error(), "SECURITY_BLOCKED") ||
                   fuzz::is_coded_error(valid.error(), "INLINE_SCRIPT_BLOCKED"),
               valid.error());
  } else {
    // When file_name finds no name in the program, the whole text is used instead.
    auto name_of = [](const std::string& prog) {
      auto n = paths::file_name(prog);
      return lower(n ? *n : prog);
    };
    check_accepted(name_of(program), args, cwd);
  }
  auto name = paths::file_name(program);
  // Runs after refused arguments too, so the classification has to hold without help from the
  // argument check.
  check_classification(program, lower(name ? *name : program), args);
  return 0;
}
