// The mutation target policy on real files: names, links, size, encoding, hashes and roots.
#include "files/mutation_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Refusal texts that several rows or runs below expect. They are compared whole with EXPECT_EQ, so
// a change to the wording after the colon fails these tests just as a change to the code before it
// does.
constexpr const char* kExtensionless = "UNSUPPORTED_FILE_TYPE: Extensionless files are blocked for mutation";
constexpr const char* kSensitive = "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy";
constexpr const char* kSymlink = "SYMLINK_MUTATION_BLOCKED: Direct mutation of symlinks is blocked";
constexpr const char* kOutside = "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots";
constexpr const char* kNoRoots = "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots are configured";

// Feeds bare names to the name rule under a folder that this test never creates, so the verdict
// has to come from the name alone. An empty expected text means the name is accepted.
TEST(MutationTargetSafety, NameRuleTable) {
  // Special names match with their case: "Dockerfile" passes, while "dockerfile" falls through to
  // the extensionless refusal. Sensitive names match in any case, as ".ENV" and "server.PEM" show.
  // The last extension decides for ".env.local.txt", which passes as a .txt file, and a leading
  // dot starts no extension, so ".bashrc" counts as extensionless. "notes." does have an
  // extension, the lone '.', and gets the other message, which also prints ".GZ" in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dockerfile", ""},
      {"Makefile", ""},
      {".gitignore", ""},
      {".env.example", ""},
      {"package-lock.json", ""},
      {"dockerfile", kExtensionless},
      {"README", kExtensionless},
      {".bashrc", kExtensionless},
      {"NOTES.TXT", ""},
      {"Archive.GZ", "UNSUPPORTED_FILE_TYPE: Unsupported file extension '.gz'"},
      {"notes.", "UNSUPPORTED_FILE_TYPE: Unsupported file extension '.'"},
      {".ENV", kSensitive},
      {"Credentials", kSensitive},
      {"server.PEM", kSensitive},
      {"id.key", kSensitive},
      {".pem", kSensitive},
      {".env.local.txt", ""},
      {"\xff.txt", ""},  // a name that is not UTF-8: only its extension decides
      {"a.\xff", kExtensionless},
  };
  for (const auto& [name, expected] : cases) {
    auto verdict = file_policy::check_mutation_target_safety("/nowhere/" + name);
    // error() may be read only from a failed verdict, so a pass is turned into the empty string
    // that the table uses for it.
    EXPECT_EQ(verdict ? std::string() : verdict.error(), expected) << name;
  }
}

// One call of revalidate_mutation_target and its outcome. The error field picks the branch in the
// loop: when it is set, resolved is not looked at.
struct TargetCase {
  std::string label;
  std::string path;  // relative to the temp folder
  // True asks to change a file that is there, false to create one. On a pass it also tells whether
  // the answer must carry the current text.
  bool must_exist;
  // Without a value no hash is compared. For a new file even a wrong hash is ignored, as the row
  // with 64 zeros and must_exist false shows.
  std::optional<std::string> expected_hash;
  std::string error;  // empty: passes
  std::string resolved = "";  // relative: where the change goes (defaults to path)
};

// Builds one tree for each test: root is the folder the tests allow, while outside and rootx lie
// beside it and must stay out of reach.
class MutationTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // The policy answers resolved paths, and the tests compare them with base plus a relative
    // path. Without this step a temp folder that is itself reached through a link would break
    // those comparisons.
    base = *util::paths::canonicalize(tmp.str());
    // ASSERT_TRUE only leaves the lambda, so SetUp goes on after a failed write, but gtest then
    // skips the test body. No folder is made beforehand, so write_file has to create the parents
    // too.
    auto put = [&](const std::string& name, const std::string& bytes) { ASSERT_TRUE(write_file(base + "/" + name, bytes)); };
    put("root/notes.txt", "hello\n");
    // This file and the next sit on both sides of the limit, which is 1,000,000 bytes and not
    // 1,048,576: the first passes, one byte more is refused.
    put("root/exact.txt", std::string(1'000'000, 'a'));
    put("root/over.txt", std::string(1'000'001, 'a'));
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a".
    put("root/nul.txt", std::string("a\0b", 3));
    // Breaks two rules at once, NUL and UTF-8, so the error in the table shows which one is asked
    // first.
    put("root/nul_and_bad.txt", std::string("\xff\0", 2));
    // A lone 0xe9 opens a three-byte UTF-8 sequence that never comes, which makes the text invalid
    // without any NUL in it.
    put("root/latin1.txt", "caf\xe9");
    put("root/.env", "TOKEN=1");
    put("root/sub/deep.md", "# deep");
    // The byte 0xfe never occurs in UTF-8. The file system must accept raw bytes in names for this
    // folder to exist.
    put("root/\xfe-dir/.env", "TOKEN=1");
    put("root/\xfe-dir/notes.txt", "hello\n");
    put("outside/o.txt", "outside");
    // The path of rootx begins with the same characters as root, so a plain prefix comparison
    // without a separator would wrongly let it in.
    put("rootx/x.txt", "sibling");
    // A folder named like a text file gets past the name rule, so the check for a regular file is
    // what has to refuse it.
    fs::create_directories(base + "/root/folder.txt");
    // The link's own name is harmless and only its target is sensitive, so the name rule must also
    // see the resolved name.
    fs::create_symlink(".env", base + "/root/env-link.txt");
    fs::create_symlink("notes.txt", base + "/root/link.txt");
    fs::create_symlink("../outside/o.txt", base + "/root/out-link.txt");
    fs::create_symlink("missing.txt", base + "/root/dangling.txt");
    fs::create_symlink("../outside", base + "/root/out-dir");
  }

  TempDir tmp;
  std::string base;
};

const std::string kNotUtf8Path =
    "UNSUPPORTED_FILE_TYPE: Target path is not valid UTF-8, so its change could not be undone";

TEST_F(MutationTarget, TableOfTargets) {
  const std::string hello = util::sha256_hex("hello\n");
  std::string upper = hello;
  // An upper-case copy of the right hash must still be refused, since hashes are compared by case.
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same link gives different answers by request: link.txt is followed when an existing file
  // is wanted, but refused as a symlink when a new name is asked for. Likewise dangling.txt is
  // "not found" as an existing target, yet counts as a taken name for a new one.
  const std::vector<TargetCase> cases = {
      {"existing file", "root/notes.txt", true, hello, ""},
      {"existing without hash", "root/notes.txt", true, std::nullopt, ""},
      {"link resolved to its file", "root/link.txt", true, std::nullopt, "", "root/notes.txt"},
      {"link to a sensitive name", "root/env-link.txt", true, std::nullopt, kSensitive},
      {"link out of the roots", "root/out-link.txt", true, std::nullopt, kOutside},
      {"folder link out of the roots", "root/out-dir/o.txt", true, std::nullopt, kOutside},
      {"dangling link", "root/dangling.txt", true, std::nullopt,
       "FILE_NOT_FOUND: Target file does not exist or cannot be resolved"},
      {"missing", "root/missing.txt", true, std::nullopt,
       "FILE_NOT_FOUND: Target file does not exist or cannot be resolved"},
      {"prefix sibling", "rootx/x.txt", true, std::nullopt, kOutside},
      {"a folder", "root/folder.txt", true, std::nullopt, "UNSUPPORTED_FILE_TYPE: Target path is not a regular file"},
      {"exactly 1,000,000 bytes", "root/exact.txt", true, std::nullopt, ""},
      {"one byte more", "root/over.txt", true, std::nullopt, "WRITE_TOO_LARGE: Target file exceeds the 1 MB limit"},
      {"NUL", "root/nul.txt", true, std::nullopt, "UNSUPPORTED_ENCODING: Binary/NUL-containing files are blocked"},
      {"NUL before UTF-8", "root/nul_and_bad.txt", true, std::nullopt,
       "UNSUPPORTED_ENCODING: Binary/NUL-containing files are blocked"},
      {"not UTF-8", "root/latin1.txt", true, std::nullopt, "UNSUPPORTED_ENCODING: File is not valid UTF-8"},
      {"hash mismatch", "root/notes.txt", true, std::string(64, '0'),
       "FILE_CHANGED: Expected sha256 '" + std::string(64, '0') + "' does not match current file sha256 '" + hello +
           "'. Please re-read the file."},
      {"upper-case hash", "root/notes.txt", true, upper,
       "FILE_CHANGED: Expected sha256 '" + upper + "' does not match current file sha256 '" + hello +
           "'. Please re-read the file."},
      {"sensitive existing", "root/.env", true, std::nullopt, kSensitive},
      {"new file", "root/sub/new.ts", false, std::nullopt, ""},
      {"new file ignores the hash", "root/new.txt", false, std::string(64, '0'), ""},
      {"new name taken by a file", "root/notes.txt", false, std::nullopt,
       std::string("FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files.")},
      {"new name taken by a folder", "root/folder.txt", false, std::nullopt,
       std::string("FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files.")},
      {"new name taken by a dangling link", "root/dangling.txt", false, std::nullopt, kSymlink},
      {"new name taken by a link", "root/link.txt", false, std::nullopt, kSymlink},
      {"new in a missing folder", "root/nope/new.txt", false, std::nullopt,
       "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory does not exist or cannot be resolved"},
      {"new outside", "outside/new.txt", false, std::nullopt, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
      {"new through a folder link out", "root/out-dir/new.txt", false, std::nullopt,
       "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
      {"new sensitive", "root/.npmrc", false, std::nullopt, kSensitive},
      {"new extensionless", "root/LICENSE", false, std::nullopt, kExtensionless},
      {"new with a name that is not UTF-8", "root/\xff.txt", false, std::nullopt,
       "UNSUPPORTED_FILE_TYPE: Invalid file name"},
      // A path that is not UTF-8 cannot be undone, but the name rule is asked first.
      {"existing in a folder that is not UTF-8", "root/\xfe-dir/notes.txt", true, std::nullopt, kNotUtf8Path},
      {"new in a folder that is not UTF-8", "root/\xfe-dir/new.txt", false, std::nullopt, kNotUtf8Path},
      {"sensitive in a folder that is not UTF-8", "root/\xfe-dir/.env", true, std::nullopt, kSensitive},
      {"new sensitive in a folder that is not UTF-8", "root/\xfe-dir/.npmrc", false, std::nullopt, kSensitive},
  };
  const std::vector<std::string> roots = {base + "/root"};
  for (const auto& c : cases) {
    auto got = file_policy::revalidate_mutation_target(base + "/" + c.path, roots, c.must_exist, c.expected_hash);
    if (c.error.empty()) {
      // ASSERT ends the whole test here, because the next lines dereference got.
      ASSERT_TRUE(got) << c.label << ": " << got.error();
      // For link.txt this must be root/notes.txt, so a later write goes to the real file and
      // leaves the link in place.
      EXPECT_EQ(got->path, base + "/" + (c.resolved.empty() ? c.path : c.resolved)) << c.label;
      EXPECT_EQ(got->current_text.has_value(), c.must_exist) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error(), c.error) << c.label;
    }
  }
}

// The table only checks that a text is present. This checks its content, read through a link.
TEST_F(MutationTarget, ExistingTargetAnswersItsText) {
  auto got = file_policy::revalidate_mutation_target(base + "/root/link.txt", {base + "/root"}, true, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->current_text, "hello\n");
}

TEST_F(MutationTarget, WithoutUsableRootsEverythingIsRefused) {
  // The list is once empty and once holds only a folder that SetUp never makes. Both must read as
  // no roots at all.
  for (const auto& roots : std::vector<std::vector<std::string>>{{}, {base + "/gone"}}) {
    for (bool must_exist : {true, false}) {
      // notes.txt exists, so with must_exist false it would otherwise be refused as a taken name.
      // Getting kNoRoots instead shows that the roots are checked before that.
      auto got = file_policy::revalidate_mutation_target(base + "/root/notes.txt", roots, must_exist, std::nullopt);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kNoRoots);
    }
  }
}

TEST_F(MutationTarget, PathWithoutParentIsRefused) {
  // The root folder has no parent to hold against the roots, so it gets a message of its own.
  auto got = file_policy::revalidate_mutation_target("/", {base + "/root"}, false, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "PATH_OUTSIDE_ALLOWED_ROOT: Invalid file path without parent directory");
}

}  // namespace
