// The Seatbelt profile text, byte for byte.
#include "execution/sandbox_profile.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using execution::generate_seatbelt_profile;

// Seatbelt applies the last rule that matches, so the order of the sections is part of what is
// checked: the roots and tool folders are opened again after the deny on /Users, and the
// credential deny comes after both. With /Users/me itself as a root, section 3 is what would still
// close /Users/me/.ssh. The roots stand in both the write list and the read list, the tool folders
// in the read list alone.
constexpr std::string_view kGolden =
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
    "    (literal \"/dev/ptmx\")\n"
    "    (subpath \"/no/such/work\")\n"
    "    (subpath \"/no/such/a\\\"b\\\\c\")\n"
    ")\n"
    "\n"
    ";; 2. Global deny file reading across all user homes, external volumes, and root directories\n"
    "(deny file-read*\n"
    "    (subpath \"/Users\")\n"
    "    (subpath \"/Volumes\")\n"
    "    (subpath \"/private/var/root\")\n"
    "    (subpath \"/private/var/mobile\")\n"
    ")\n"
    "(allow file-read*\n"
    "    (subpath \"/no/such/work\")\n"
    "    (subpath \"/no/such/a\\\"b\\\\c\")\n"
    "    (subpath \"/Users/me/.cargo/bin\")\n"
    "    (subpath \"/Users/me/.rustup/toolchains\")\n"
    "    (subpath \"/Users/me/.nvm/versions\")\n"
    "    (subpath \"/Users/me/.bun/bin\")\n"
    "    (subpath \"/Users/me/.pyenv/versions\")\n"
    "    (subpath \"/Users/me/.local/share\")\n"
    ")\n"
    "\n"
    ";; 3. Hard deny sensitive user credentials & token configurations under all paths\n"
    "(deny file-read* file-write*\n"
    "    (subpath \"/Users/me/.ssh\")\n"
    "    (subpath \"/Users/me/.aws\")\n"
    "    (subpath \"/Users/me/.gnupg\")\n"
    "    (subpath \"/Users/me/.config/gh\")\n"
    "    (subpath \"/Users/me/.config/gcloud\")\n"
    "    (subpath \"/Users/me/Library/Keychains\")\n"
    "    (subpath \"/Users/me/.docker\")\n"
    "    (subpath \"/Users/me/.kube\")\n"
    "    (literal \"/Users/me/.cargo/credentials\")\n"
    "    (literal \"/Users/me/.cargo/credentials.toml\")\n"
    "    (literal \"/Users/me/.cargo/config\")\n"
    "    (literal \"/Users/me/.cargo/config.toml\")\n"
    "    (literal \"/Users/me/.npmrc\")\n"
    "    (literal \"/Users/me/.pypirc\")\n"
    "    (literal \"/Users/me/.netrc\")\n"
    "    (literal \"/Users/me/.git-credentials\")\n"
    "    (literal \"/Users/me/.gitconfig\")\n"
    ")\n"
    "\n"
    ";; 4. Network Policy: Restrict inbound network listener creation to loopback only\n"
    "(deny network-inbound)\n"
    "(allow network-inbound (local ip \"localhost:*\"))\n";

// Missing roots are written as given, with the quote and the backslash escaped.
TEST(SeatbeltProfile, MatchesTheGoldenTextByteForByte) {
  // The second root is the raw path a"b\c; the profile puts a backslash before its quote and its
  // backslash, and the C++ literal above escapes that text once more. Neither root may exist on
  // the machine, since an existing path is written in its canonical form and could then differ
  // from the golden text.
  EXPECT_EQ(generate_seatbelt_profile({"/no/such/work", "/no/such/a\"b\\c"}, std::string("/Users/me")), kGolden);
}

// The four fixed pieces alone: no roots and no home leave nothing between them.
TEST(SeatbeltProfile, NoRootsAndNoHomeLeaveTheFixedPiecesOfTheirSpecifiedLengths) {
  std::string profile = generate_seatbelt_profile({}, std::nullopt);
  // The sum is 950 bytes: the text up to the first write root, the text from there to the head of
  // the read list, the head of the credential deny, and the network section with the bracket that
  // closes section 3. One stray byte between them fails here.
  EXPECT_EQ(profile.size(), 428u + 251u + 114u + 157u);
  EXPECT_EQ(profile.find("(subpath \"/Users/me"), std::string::npos);
  EXPECT_EQ(profile.substr(0, 428), kGolden.substr(0, 428));
  // The last piece starts at 428 + 251 + 114 = 793 here, but is counted from the end in the golden
  // text, where roots, tools and credentials push it further back.
  EXPECT_EQ(profile.substr(428 + 251 + 114), kGolden.substr(kGolden.size() - 157));
}

TEST(SeatbeltProfile, NoRootsWithAHomeAllowReadsOnlyInTheToolFolders) {
  std::string profile = generate_seatbelt_profile({}, std::string("/Users/me"));
  auto allow = profile.find("(allow file-read*\n");
  ASSERT_NE(allow, std::string::npos);
  std::string first_tool = "    (subpath \"/Users/me/.cargo/bin\")\n";
  // The header found above is 18 characters long with its newline, so this compares the very first
  // entry of the read list.
  EXPECT_EQ(profile.substr(allow + 18, first_tool.size()), first_tool);
}

TEST(SeatbeltProfile, ASymlinkedRootIsWrittenAsItsTarget) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  std::string canonical = std::filesystem::canonical(dir.file("real")).string();
  std::string profile = generate_seatbelt_profile({dir.file("link").string()}, std::nullopt);
  std::string line = "    (subpath \"" + canonical + "\")\n";
  auto first = profile.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(profile.find(line, first + 1), std::string::npos);  // in both root lists
  EXPECT_EQ(profile.find("/link\""), std::string::npos);
}

}  // namespace
