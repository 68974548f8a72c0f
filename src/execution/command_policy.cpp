// Command classification and argument policy.
#include "execution/command_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "execution/executable.hpp"
#include "execution/gh_allowlist.hpp"
#include "files/file_policy.hpp"
#include "platform/dirs.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace execution {
namespace {

// Decides whether a command's arguments are acceptable and how risky the command is.
// validate_command_arguments refuses outright when no roots are configured, then looks for inline
// code given to an interpreter, then makes three passes over the arguments: directory flags, path
// flags and the rest. classify_command works separately: it refuses forbidden programs and
// machine-stopping verbs, then looks the requested name up in risk tables, with finer rules for
// git and gh. No state is kept between calls, and a refusal is a failed Result whose text starts
// with a code.
constexpr std::array<std::string_view, 12> kInterpreters{"python",     "python3", "python3.10", "python3.11",
                                                         "python3.12", "python3.13", "node", "ruby",
                                                         "perl",       "php",     "deno",       "bun"};
// Searched for anywhere in the lowercased argument, so entries must be lowercase. The match is on
// text, not on whole path parts: "app.environment" is caught by ".env".
constexpr std::array<std::string_view, 6> kSensitiveMarkers{".ssh", ".aws", ".gnupg", "/etc/", ".env", ".git-credentials"};
// Flags whose value is the next argument. Keep this list in step with the "=" forms below, which
// check_path_flags and check_remaining split at the first "=".
constexpr std::array<std::string_view, 4> kPathFlags{"--file", "--config", "--body-file", "--template"};
constexpr std::array<std::string_view, 5> kPathFlagForms{"--file=", "--config=", "--body-file=", "--template=", "-f="};

constexpr std::string_view kInlineBlocked =
    "INLINE_SCRIPT_BLOCKED: Inline code execution flags (-c / -e / --eval) are forbidden. Execute an allowed script "
    "file instead.";

std::string quoted_pair(std::string_view a, std::string_view b) {
  return std::string(a) + " " + std::string(b);
}

std::string sensitive(std::string_view label) {
  return "SECURITY_BLOCKED: Argument '" + std::string(label) + "' references a sensitive system file or directory";
}

// Debian's own spellings: `nodejs`, and an interpreter's name followed by its version.
constexpr std::array<std::string_view, 1> kInterpreterAliases{"nodejs"};

// A version: digits and dots, perhaps with the build's own tail (perl5.36-x86_64-linux-gnu).
bool is_version(std::string_view rest) {
  // The first character must be a digit, so "node" followed by "mon" is not taken for a version of
  // node.
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return false;
  const auto end = rest.find_first_not_of("0123456789.");
  // For "5.36-x86_64-linux-gnu" the scan stops at index 4, a dash, and accepts; "3.14" has no
  // other character and is accepted too; "3x" stops at the x and is rejected.
  return end == std::string_view::npos || rest[end] == '-';
}

// Expects a lowercase name, as program_name returns it. Versions missing from the list still
// match: "python3.14" begins with "python" and leaves "3.14".
bool is_interpreter(std::string_view name) {
  const auto matches = [name](std::string_view i) {
    if (name == i) return true;
    // The size test guarantees that rest has at least one character, which the rest[0] read below
    // relies on.
    if (name.size() <= i.size() || !name.starts_with(i)) return false;
    const std::string_view rest = name.substr(i.size());
    // A leading dot accepts a file suffix, as in "node.exe", where rest is ".exe".
    return rest[0] == '.' || is_version(rest);
  };
  for (auto i : kInterpreters) {
    if (matches(i)) return true;
  }
  for (auto i : kInterpreterAliases) {
    if (matches(i)) return true;
  }
  return false;
}

// The requested program's name and, when it differs, the name of the file it resolves to.
std::vector<std::string> judged_names(std::string_view program) {
  std::vector<std::string> names{program_name(program)};
  // The result holds one or two names, the requested one first. A program that cannot be resolved
  // is judged by its requested name alone.
  if (auto resolved = resolved_program_name(program); resolved && *resolved != names.front()) names.push_back(*resolved);
  return names;
}

// systemctl's and loginctl's verbs (and the targets of the same names) that stop, restart,
// suspend or isolate the machine.
constexpr std::array<std::string_view, 13> kMachineStoppingVerbs{
    "poweroff", "reboot",      "halt",   "kexec",     "suspend", "hibernate", "hybrid-sleep",
    "suspend-then-hibernate", "soft-reboot", "rescue", "emergency", "isolate", "default"};

bool stops_the_machine(std::string_view name, const std::vector<std::string>& args) {
  if (name != "systemctl" && name != "loginctl") return false;
  // Each argument is examined, not just the first, because options may stand before the verb. The
  // price is that a unit called "default" is refused whatever the verb.
  for (const auto& a : args) {
    std::string word = util::ascii_lower(a);
    // Cuts the seven characters of ".target", so "reboot.target" becomes "reboot" and meets the
    // same list as the verb.
    if (word.ends_with(".target")) word.resize(word.size() - 7);
    for (auto verb : kMachineStoppingVerbs) {
      if (word == verb) return true;
    }
  }
  return false;
}

// Consulted only when one of the judged names is an interpreter; for other programs "-c" and "-e"
// have unrelated meanings.
bool is_inline_flag(std::string_view a) {
  return a == "-c" || a == "-e" || a == "--eval" || a == "--command" || a.starts_with("-c=") || a.starts_with("-e=");
}

template <std::size_t N>
bool is_one_of(std::string_view a, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (a == s) return true;
  }
  return false;
}

template <std::size_t N>
bool begins_with_one_of(std::string_view a, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (a.starts_with(s)) return true;
  }
  return false;
}

// Containment is decided by matching_root, so the path should already be canonical or at least
// lexically normalised when it gets here.
bool inside(std::string_view path, const util::paths::CanonicalRoots& canonical_roots) {
  return file_policy::matching_root(path, canonical_roots).has_value();
}

// A directory flag's value: not sensitive, resolvable, existing, inside the roots.
Result<void> check_directory_value(std::string_view value, std::string_view sensitive_label, std::string_view outside_label,
                                   std::string_view cwd, const util::paths::CanonicalRoots& canonical_roots) {
  // The marker test comes first, so a value that names a sensitive place is refused before the
  // file system is consulted.
  if (references_sensitive_argument(value)) return fail(sensitive(sensitive_label));
  auto resolved = TRY(resolve_local_argument_path(value, cwd));
  auto canonical = util::paths::canonicalize(resolved);
  // Unlike validate_local_argument_scope, there is no lexical fallback: a directory that cannot be
  // canonicalized is refused.
  if (!canonical)
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Directory '" + std::string(value) + "' does not exist or cannot be resolved");
  if (!inside(*canonical, canonical_roots))
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '" + std::string(outside_label) + "' points outside Allowed Roots");
  return ok();
}

// Runs for every program, not just git, so the -C of another tool is held to the same roots.
Result<void> check_directory_flags(bool rev_parse, const std::vector<std::string>& args, std::string_view cwd,
                                   const util::paths::CanonicalRoots& canonical_roots) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // In "git rev-parse --git-dir" the flag is a question and takes no value, so the next argument
    // must not be consumed as a directory.
    if (a == "-C" || a == "--work-tree" || (a == "--git-dir" && !rev_parse)) {
      if (i + 1 >= args.size()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '" + a + "' requires a directory path");
      const std::string label = quoted_pair(a, args[i + 1]);
      TRY(check_directory_value(args[i + 1], label, label, cwd, canonical_roots));
      // Steps over the value just checked, so that it is not read again as a flag.
      ++i;
    } else if (a.starts_with("-C=") || a.starts_with("--work-tree=") || a.starts_with("--git-dir=")) {
      // Splits at the first "=", which leaves later ones in the value: "--git-dir=/a=b" gives
      // "/a=b".
      const std::string_view value = std::string_view(a).substr(a.find('=') + 1);
      TRY(check_directory_value(value, a, a, cwd, canonical_roots));
    }
  }
  return ok();
}

Result<void> check_path_flags(const std::vector<std::string>& args, std::string_view cwd,
                              const util::paths::CanonicalRoots& canonical_roots) {
  // The value is not stepped over here. With "--file --config x", "--config" is checked as the
  // value of "--file" and then handled as a flag in its own right.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_one_of(a, kPathFlags)) {
      if (i + 1 >= args.size()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Flag '" + a + "' requires a path value");
      TRY(validate_local_argument_scope(quoted_pair(a, args[i + 1]), args[i + 1], cwd, canonical_roots));
    } else if (begins_with_one_of(a, kPathFlagForms)) {
      TRY(validate_local_argument_scope(a, std::string_view(a).substr(a.find('=') + 1), cwd, canonical_roots));
    }
  }
  return ok();
}

// Covers positional arguments, which the two flag passes do not look at, and applies the marker
// test to them and to "=" values for each program, gh included.
Result<void> check_remaining(bool gh, const std::vector<std::string>& args, std::string_view cwd,
                             const util::paths::CanonicalRoots& canonical_roots) {
  for (const auto& a : args) {
    const bool eq_form = begins_with_one_of(a, kPathFlagForms);
    // Other flags are skipped. A bare "--file" is skipped too, since check_path_flags has already
    // dealt with it and its value.
    if (classify_command_argument(a) == ArgumentKind::Flag && !eq_form) continue;
    const std::string_view value = eq_form ? std::string_view(a).substr(a.find('=') + 1) : std::string_view(a);
    if (references_sensitive_argument(value)) return fail(sensitive(a));
    // Words such as owner/repo contain a slash without being local files, so for gh only these
    // file flags go on to the root check. The marker test above has already been applied.
    if (gh && !(a.starts_with("--file") || a.starts_with("--body-file") || a.starts_with("--template"))) continue;
    // The value is classified again without its flag: "--file=../x" as a whole is a Flag, but
    // "../x" is an ExplicitPath. Kinds other than the two path kinds, such as a URL, are not
    // resolved.
    const ArgumentKind kind = classify_command_argument(value);
    if (kind == ArgumentKind::ExplicitPath || kind == ArgumentKind::PathLike) {
      TRY(validate_local_argument_scope(a, value, cwd, canonical_roots));
    }
  }
  return ok();
}

// Only text is lowercased, so prefix must be given in lowercase or it can't match.
bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Resolves "." and ".." on the text alone, for paths that canonicalize cannot resolve, such as a
// file yet to be created: "/work/./a/../b" becomes "/work/b".
std::string lexical_normal(std::string_view path) {
  const auto c = util::paths::components(path);
  std::vector<std::string> parts;
  for (const auto& p : c.parts) {
    if (p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x" and does not climb
      // above the root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out = c.rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out;
}

// Despite the name, dash, dot and underscore are accepted as well; an empty host is not.
bool ascii_alnum_host(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) return false;
  }
  return !host.empty();
}

// Recognises host:path with no scheme. "git@host:repo" qualifies through its "@" and
// "example.com:repo" through the dot in its host, while "key:value" has neither and stays an
// ordinary word.
bool is_scp_remote(std::string_view arg) {
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view before = arg.substr(0, colon);
  const std::string_view after = arg.substr(colon + 1);
  const auto at = before.rfind('@');
  const std::string_view host = at == std::string_view::npos ? before : before.substr(at + 1);
  // The host test already rejects slashes in the host; the last condition also covers the part
  // before "@", as in "dir/a@host:x", which is a path.
  return !after.empty() && ascii_alnum_host(host) && (at != std::string_view::npos || host.find('.') != std::string_view::npos) &&
         before.find_first_of("/\\") == std::string_view::npos;
}

// Looks at the first argument only, so the flag does not lower the risk when it follows a script
// name. With no arguments the answer is false.
bool is_version_flag(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "-v" || args[0] == "--help" || args[0] == "--version");
}

bool git_forbidden_flag(std::string_view a, bool rev_parse) {
  // Catches both "-c" and the joined form "-cname=value". "--cached" is not affected, because its
  // second character is a dash.
  if (a == "-c" || (a.size() >= 3 && a.starts_with("-c"))) return true;
  if (a == "-C" || a.starts_with("-C=")) return true;
  // Returns before the loop, so the bare flag is allowed for rev-parse, while the loop still
  // refuses "--git-dir=value" there.
  if (a == "--git-dir") return !rev_parse;
  static constexpr std::array<std::string_view, 7> kLong{"--config-env", "--git-dir",  "--work-tree", "--exec-path",
                                                         "--upload-pack", "--template", "--namespace"};
  for (auto flag : kLong) {
    if (a == flag) return true;
    // The character after the flag must be "=", so a longer option that merely begins with the
    // same letters is not refused. The size test keeps that index in range.
    if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') return true;
  }
  return false;
}

// The flag check covers all arguments before the subcommand is rated, so a forbidden flag refuses
// even a low-risk "git log".
Result<CommandRisk> classify_git(const std::vector<std::string>& args) {
  if (args.empty()) return CommandRisk::medium;
  const bool rev_parse = args[0] == "rev-parse";
  for (const auto& a : args) {
    if (git_forbidden_flag(a, rev_parse))
      return fail("SECURITY_BLOCKED: Flag '" + a + "' is forbidden by execution security policy");
  }
  static constexpr std::array<std::string_view, 10> kLow{"log",    "tag",    "diff",     "show",      "status",
                                                         "branch", "remote", "describe", "rev-parse", "ls-remote"};
  static constexpr std::array<std::string_view, 6> kHigh{"reset", "clean", "stash", "push", "commit", "rebase"};
  // The subcommand is taken from the first argument. With a leading option, as in "git --no-pager
  // log", neither table matches and the rating is medium.
  if (is_one_of(args[0], kLow)) return CommandRisk::low;
  if (is_one_of(args[0], kHigh)) return CommandRisk::high;
  return CommandRisk::medium;
}

// Yields low or a refusal, with nothing between: an operation that is_allowed_gh_operation does
// not accept is not rated at all.
Result<CommandRisk> classify_gh(const std::vector<std::string>& args) {
  // A full pass of its own, made before the single flags are compared, so a clustered flag
  // anywhere is reported ahead of a token or web flag.
  for (const auto& a : args) {
    if (is_clustered_short_flag(a))
      return fail("SECURITY_BLOCKED: Compact or clustered shorthand flag '" + a +
                  "' is forbidden. Use separate canonical options.");
  }
  for (const auto& a : args) {
    const std::string lower = util::ascii_lower(a);
    if (is_gh_token_flag(lower)) return fail("SECURITY_BLOCKED: Flag '--show-token' / '-t' is forbidden");
    if (is_gh_web_flag(lower)) return fail("SECURITY_BLOCKED: Flag '--web' / '-w' is forbidden in authenticated mode");
  }
  if (is_allowed_gh_operation(args)) return CommandRisk::low;
  // The positionals serve only the message; missing ones become empty text, so "gh" alone is
  // reported without reading past the end.
  const auto positional = gh_positionals(args);
  const std::string first = positional.size() > 0 ? positional[0] : "";
  const std::string second = positional.size() > 1 ? positional[1] : "";
  return fail("SECURITY_BLOCKED: The 'gh " + first + " " + second + "' command is not on the permitted allowlist");
}

}  // namespace

std::string_view risk_word(CommandRisk risk) {
  switch (risk) {
    case CommandRisk::low: return "low";
    case CommandRisk::medium: return "medium";
    case CommandRisk::high: return "high";
  }
  // Reached only by a value outside the three enumerators, which a cast could produce; it is
  // described as medium.
  return "medium";
}

bool references_sensitive_argument(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  for (auto m : kSensitiveMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// The order of the tests decides the kind: flags first, then schemes and explicit paths, then the
// scp form, and last anything with a slash or a leading dot. A word with none of these is a Word.
ArgumentKind classify_command_argument(std::string_view a) {
  // Must come first, because the tests below read a[0].
  if (a.empty()) return ArgumentKind::Word;
  if (a[0] == '-') return ArgumentKind::Flag;
  if (ascii_iequals_prefix(a, "file://")) return ArgumentKind::ExplicitPath;
  for (auto scheme : {"http://", "https://", "ssh://", "git://"}) {
    if (ascii_iequals_prefix(a, scheme)) return ArgumentKind::RemoteUrl;
  }
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive path such as "C:\x" has a colon but is local, so it is settled before the scp test.
  if (a.size() >= 3 && ascii_letter(a[0]) && a[1] == ':' && (a[2] == '/' || a[2] == '\\')) return ArgumentKind::ExplicitPath;
  if (a[0] == '/' || a == "~" || a.starts_with("./") || a.starts_with("../") || a.starts_with("~/") ||
      a.starts_with("\\\\"))
    return ArgumentKind::ExplicitPath;
  if (is_scp_remote(a)) return ArgumentKind::ScpRemote;
  // Takes in what the explicit forms leave: "src/main.c", ".gitignore" and a lone "..".
  if (a.find_first_of("/\\") != std::string_view::npos || a[0] == '.') return ArgumentKind::PathLike;
  return ArgumentKind::Word;
}

// Turns a value into path text without checking that it exists or lies inside the roots; callers
// canonicalize and check the result.
Result<std::string> resolve_local_argument_path(std::string_view value, std::string_view cwd) {
  if (value.size() >= 7 && ascii_iequals_prefix(value, "file://")) {
    auto url = util::url::parse(value);
    if (!url) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Invalid file URI '" + std::string(value) + "': " + url.error());
    // Only an empty host or "localhost" denotes this machine; a file URI naming another host has
    // no local path to check.
    if (url->scheme != "file" || (!url->host.empty() && url->host != "localhost") || url->opaque_path ||
        !url->path.starts_with('/'))
      return fail("PATH_OUTSIDE_ALLOWED_ROOT: File URI '" + std::string(value) + "' cannot be resolved to a local path");
    return util::url::percent_decode(url->path);
  }
  if (value == "~" || value.starts_with("~/")) {
    // If the home directory is unknown, control falls through and the text is joined to cwd with
    // its "~" kept.
    if (auto home = platform::home_dir()) {
      std::string_view rest = value;
      if (rest == "~") return *home;
      while (rest.starts_with("~/")) rest.remove_prefix(2);
      return util::paths::join(*home, rest);
    }
  }
  if (value.empty()) return std::string(cwd);
  return util::paths::join(cwd, value);
}

// label is what the message shows, often flag and value together, while value is what gets
// checked.
Result<void> validate_local_argument_scope(std::string_view label, std::string_view value, std::string_view cwd,
                                           const util::paths::CanonicalRoots& canonical_roots) {
  if (references_sensitive_argument(value)) return fail(sensitive(label));
  auto resolved = TRY(resolve_local_argument_path(value, cwd));
  auto canonical = util::paths::canonicalize(resolved);
  // An existing path is judged by its canonical form, links resolved. Otherwise the normalised
  // text is judged: with cwd "/work/app", a missing "../../x" becomes "/x", which lies outside a
  // root "/work".
  const std::string checked = canonical ? std::move(*canonical) : lexical_normal(resolved);
  if (inside(checked, canonical_roots)) return ok();
  return fail("PATH_OUTSIDE_ALLOWED_ROOT: Path argument '" + std::string(label) + "' resolves to '" +
              util::lossy_utf8(checked) + "' which is outside configured Allowed Roots");
}

Result<void> validate_command_arguments(std::string_view program, const std::vector<std::string>& args,
                                        std::string_view cwd, const std::vector<std::string>& roots) {
  // Resolves the roots on each call; a caller with several commands to check can resolve them once
  // and use the other overload.
  return validate_command_arguments(program, args, cwd, file_policy::canonical_roots(roots));
}

Result<void> validate_command_arguments(std::string_view program, const std::vector<std::string>& args,
                                        std::string_view cwd, const util::paths::CanonicalRoots& canonical_roots) {
  // Applies even to a command without arguments: with no roots configured nothing is accepted.
  if (canonical_roots.none_configured()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured");
  const std::string name = program_name(program);
  const auto names = judged_names(program);
  // Either name is enough, so a link with an unrelated name that leads to python3 is still held to
  // the inline-code rule.
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_interpreter(n); })) {
    for (const auto& a : args) {
      if (is_inline_flag(a)) return fail(std::string(kInlineBlocked));
    }
  }
  // The exemption depends on the requested name and on rev-parse being the very first argument.
  const bool rev_parse = name == "git" && !args.empty() && args[0] == "rev-parse";
  TRY(check_directory_flags(rev_parse, args, cwd, canonical_roots));
  TRY(check_path_flags(args, cwd, canonical_roots));
  return check_remaining(name == "gh", args, cwd, canonical_roots);
}

Result<CommandRisk> classify_command(std::string_view program, const std::vector<std::string>& args) {
  const std::string name = program_name(program);
  // Both the requested and the resolved name must pass. The risk tables further down use the
  // requested name only.
  for (const auto& judged : judged_names(program)) {
    if (is_forbidden_program_name(judged) || stops_the_machine(judged, args))
      return fail("SECURITY_BLOCKED: Program '" + judged + "' is forbidden by execution security policy");
  }
  static constexpr std::array<std::string_view, 10> kLow{"ls", "wc", "pwd", "echo", "stat", "head", "tail", "diff", "which", "whoami"};
  static constexpr std::array<std::string_view, 7> kHigh{"rm", "mv", "cp", "kill", "mkdir", "touch", "chmod"};
  static constexpr std::array<std::string_view, 8> kRunsCode{"pip", "pip3", "python", "python3", "pytest", "node", "deno", "make"};
  static constexpr std::array<std::string_view, 3> kCompilers{"go", "tsc", "rustc"};
  static constexpr std::array<std::string_view, 5> kPackageRunners{"npm", "npx", "bun", "pnpm", "yarn"};
  static constexpr std::array<std::string_view, 8> kCargoHigh{"run", "add", "test", "bench", "clean", "remove", "update", "publish"};
  if (is_one_of(name, kLow)) return CommandRisk::low;
  if (is_one_of(name, kHigh)) return CommandRisk::high;
  // These run code from files or packages, so they rate high unless the first argument merely asks
  // for help or the version: "node --version" is low, "node app.js" is high.
  if (is_one_of(name, kRunsCode)) return is_version_flag(args) ? CommandRisk::low : CommandRisk::high;
  if (is_one_of(name, kCompilers)) return is_version_flag(args) ? CommandRisk::low : CommandRisk::medium;
  if (is_one_of(name, kPackageRunners)) {
    static constexpr std::array<std::string_view, 3> kScripts{"lint", "typecheck", "build"};
    // "npm run build" is routine and rates medium; "npm install", or "npm run" with any other
    // script, rates high. The size test protects args[1].
    const bool routine = args.size() >= 2 && args[0] == "run" && is_one_of(args[1], kScripts);
    return routine ? CommandRisk::medium : CommandRisk::high;
  }
  if (name == "cargo") return !args.empty() && is_one_of(args[0], kCargoHigh) ? CommandRisk::high : CommandRisk::medium;
  if (name == "git") return classify_git(args);
  if (name == "gh") return classify_gh(args);
  // A program in none of the tables is neither refused nor treated as harmless.
  return CommandRisk::medium;
}

}  // namespace execution
