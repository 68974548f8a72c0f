// Seatbelt profile text: four fixed pieces around three generated lists of path lines.
#include "execution/sandbox_profile.hpp"

#include <string_view>

#include "execution/sandbox_paths.hpp"
#include "platform/dirs.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace execution {

namespace {

// Ends inside the open write list, so the root lines appended next extend that allow rule.
// Seatbelt lets the last matching rule decide, which is why the general deny stands before it.
constexpr std::string_view kPiece1 =
    "(version 1)\n"
    "(allow default)\n"
    "\n"
    ";; 1. Hard deny all file writes globally by default\n"
    "(deny file-write*)\n"
    "(allow file-write*\n"
    "    (subpath \"/private/tmp\")\n"
    "    (subpath \"/tmp\")\n"
    "    (subpath \"/private/var/folders\")\n"
    "    (subpath \"/var/folders\")\n"
    "    (literal \"/dev/null\")\n"
    "    (literal \"/dev/zero\")\n"
    "    (literal \"/dev/dtracehelper\")\n"
    "    (literal \"/dev/tty\")\n"
    "    (literal \"/dev/stdout\")\n"
    "    (literal \"/dev/stderr\")\n"
    "    (literal \"/dev/ptmx\")\n";

// The first parenthesis closes the write list of kPiece1. The last line opens the read list, which
// takes the roots and tool folders and so reopens them after the deny on the homes.
constexpr std::string_view kPiece2 =
    ")\n"
    "\n"
    ";; 2. Global deny file reading across all user homes, external volumes, and root directories\n"
    "(deny file-read*\n"
    "    (subpath \"/Users\")\n"
    "    (subpath \"/Volumes\")\n"
    "    (subpath \"/private/var/root\")\n"
    "    (subpath \"/private/var/mobile\")\n"
    ")\n"
    "(allow file-read*\n";

// Closes the read list and opens the credential deny. Coming after both allow lists, it also wins
// where a root holds the home directory.
constexpr std::string_view kPiece3 =
    ")\n"
    "\n"
    ";; 3. Hard deny sensitive user credentials & token configurations under all paths\n"
    "(deny file-read* file-write*\n";

constexpr std::string_view kPiece4 =
    ")\n"
    "\n"
    ";; 4. Network Policy: Restrict inbound network listener creation to loopback only\n"
    "(deny network-inbound)\n"
    "(allow network-inbound (local ip \"localhost:*\"))\n";

// A path between the profile's double quotes: backslash and double quote escaped, nothing else.
std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (char c : util::lossy_utf8(path)) {
    // Without the escape a quote in a folder name would end the string, and the rest of the name
    // would be read as profile rules. The path /a"b comes out as "/a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A subpath line covers the folder and everything below it, a literal line that one path alone.
void append_line(std::string& out, PathKind kind, std::string_view path) {
  out += kind == PathKind::subpath ? "    (subpath " : "    (literal ";
  out += quoted(path);
  out += ")\n";
}

}  // namespace

std::string generate_seatbelt_profile(const std::vector<std::string>& roots, const std::optional<std::string>& home) {
  std::string root_lines;
  for (const auto& root : roots) {
    // Rules are matched against resolved paths, so a root that is a link is written as its target.
    // One that cannot be resolved is kept as given.
    append_line(root_lines, PathKind::subpath, util::paths::canonicalize(root).value_or(root));
  }
  std::string tool_lines;
  std::string credential_lines;
  if (home) {
    // Tool and credential lines are written whether or not the path exists, unlike the bwrap
    // policy, which lists only existing ones.
    for (auto suffix : kHomeToolSuffixes) append_line(tool_lines, PathKind::subpath, *home + std::string(suffix));
    for (const auto& location : kHomeCredentialLocations) {
      append_line(credential_lines, location.kind, *home + std::string(location.suffix));
    }
  }
  std::string profile;
  profile += kPiece1;
  profile += root_lines;
  profile += kPiece2;
  // The same root lines go into the write list and the read list. The tool lines join only the
  // second, so a tool folder outside the roots is readable but not writable.
  profile += root_lines;
  profile += tool_lines;
  profile += kPiece3;
  profile += credential_lines;
  profile += kPiece4;
  return profile;
}

std::string generate_seatbelt_profile(const std::vector<std::string>& roots) {
  return generate_seatbelt_profile(roots, platform::home_dir());
}

}  // namespace execution
