// The read rule, the read steps and the escapes, on real files.
#include "files/file_policy.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Checks which files may be read and how paths are held to the allowed roots. The first test
// judges names alone; the read tests run read_allowed_file on real files and compare exact error
// texts, which also shows the order of its checks. Two of them let a second thread swap a file or
// folder for a link while the main thread keeps reading, with an atomic flag to end the swapping.
// The last tests cover resolve_path_scope, which also accepts paths that do not exist yet, and the
// handling of the roots themselves.
struct ReadCase {
  std::string name;
  bool readable;
  std::string reason;
};

TEST(FilePolicyReadability, TableOfNames) {
  // The sensitive names ignore case, as "Id_Rsa" and "server.PEM" show, but the list of names
  // allowed as they stand does not: "Dockerfile" passes and "dockerfile" is blocked, likewise
  // "yarn.lock" and "Yarn.lock". A leading dot does not start an extension, so ".bashrc" is
  // extensionless, while "trailing." has an empty one and yields a reason ending in an underscore.
  // Only the last extension counts: "archive.tar.gz" is judged as "gz".
  const std::vector<ReadCase> cases = {
      {"Dockerfile", true, ""},
      {".gitignore", true, ""},
      {"dockerfile", false, "extensionless_file_blocked"},
      {"Makefile.bak", false, "unsupported_extension_bak"},
      {".ENV", false, "sensitive_file_policy"},
      {"Id_Rsa", false, "sensitive_file_policy"},
      {"server.PEM", false, "sensitive_file_policy"},
      {".key", false, "sensitive_file_policy"},
      {"credentials", false, "sensitive_file_policy"},
      {".GIT-CREDENTIALS", false, "sensitive_file_policy"},
      {".env.example", true, ""},
      {".env.test", false, "unsupported_extension_test"},
      {"README", false, "extensionless_file_blocked"},
      {"README.MD", true, ""},
      {"notes.PDF", false, "unsupported_extension_pdf"},
      {"trailing.", false, "unsupported_extension_"},
      {".bashrc", false, "extensionless_file_blocked"},
      {"archive.tar.gz", false, "unsupported_extension_gz"},
      {"main.CPP", true, ""},
      {"yarn.lock", true, ""},
      {"Yarn.lock", false, "unsupported_extension_lock"},
      // A name that is not UTF-8 skips the name lists; only its extension decides.
      {"\xff.txt", true, ""},
      {"\xff" "id_rsa", false, "extensionless_file_blocked"},
      {"\xff.key", false, "unsupported_extension_key"},
      {"bad.\xff", false, "extensionless_file_blocked"},
  };
  for (const auto& c : cases) {
    // None of these files is created: the verdict rests on the path's last component.
    auto v = file_policy::check_file_readability("/root/dir/" + c.name);
    EXPECT_EQ(v.readable, c.readable) << c.name;
    EXPECT_EQ(v.blocked_reason.value_or(""), c.reason) << c.name;
    // value_or above cannot tell a missing reason from an empty one; this check can.
    EXPECT_EQ(v.blocked_reason.has_value(), !c.readable) << c.name;
  }
  // The root directory has no file name to judge and must come out as blocked.
  EXPECT_FALSE(file_policy::check_file_readability("/").readable);
}

struct Tree {
  TempDir tmp;
  std::string root;
  Tree() : root(fs::canonical(tmp.path()).string() + "/r") { fs::create_directories(root); }
  // Returns the full path so that a test can write and read in one expression. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string put(const std::string& rel, const std::string& bytes) {
    std::string p = root + "/" + rel;
    EXPECT_TRUE(write_file(p, bytes));
    return p;
  }
};

TEST(FilePolicyRead, ReadsTextWithHashAndTime) {
  Tree t;
  auto p = t.put("a.txt", "héllo\n");
  auto r = file_policy::read_allowed_file(p, {t.root});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, p);
  EXPECT_EQ(r->content, "héllo\n");
  // The count is in bytes: six characters, of which "é" takes two, give 7.
  EXPECT_EQ(r->bytes, 7u);
  EXPECT_EQ(r->sha256, util::sha256_hex("héllo\n"));
  ASSERT_TRUE(r->modified_at);
  auto j = file_policy::to_json(*r);
  EXPECT_EQ(j.dump().substr(0, 10), "{\"bytes\":7");

  auto empty = file_policy::read_allowed_file(t.put("e.md", ""), {t.root});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  // An empty file is readable and still gets a hash. The digest is written out, so this check does
  // not depend on util::sha256_hex.
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FilePolicyRead, StepsInOrderWithTheirTexts) {
  Tree t;
  // A directory with an allowed extension, so only its type can be the reason for the refusal.
  fs::create_directories(t.root + "/notes.md");
  t.put("big.txt", std::string(1'000'001, 'a'));
  t.put("big.env", std::string(2'000'000, 'a'));  // size is checked before the name
  t.put(".env", "A=1");
  t.put("README", "x");
  t.put("doc.pdf", "x");
  // The explicit length keeps the bytes after the NUL; without it the string would end at "ab".
  t.put("nul.txt", std::string("ab\0cd", 5));
  // \xc3 opens a two-byte sequence, but \x28 is not a continuation byte, so the text is invalid
  // UTF-8.
  t.put("bad.txt", "ok \xc3\x28 no");
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string error;
  };
  // "x.txt" is never created. With no roots the answer is about the roots, so that check comes
  // before existence; with a root that cannot be resolved the answer is about the missing file, so
  // existence comes before the comparison with the roots. "/etc/hostname" has to exist on the
  // machine for its case to get as far as that comparison.
  const std::vector<Case> cases = {
      {t.root + "/x.txt", {}, "No Allowed Roots are configured"},
      {t.root + "/missing.txt", {t.root}, "File does not exist or cannot be resolved"},
      {"/etc/hostname", {t.root}, "Path is outside Allowed Roots"},
      {t.root + "/notes.md", {t.root}, "Requested path is not a regular file"},
      {t.root + "/big.txt", {t.root}, "File exceeds the 1 MB Phase 1 limit"},
      {t.root + "/big.env", {t.root}, "File exceeds the 1 MB Phase 1 limit"},
      {t.root + "/.env", {t.root}, "Sensitive file type is blocked by policy"},
      {t.root + "/README", {t.root}, "Extensionless files are blocked in Phase 1"},
      {t.root + "/doc.pdf", {t.root}, "unsupported_extension_pdf"},
      {t.root + "/nul.txt", {t.root}, "Binary/NUL-containing files are blocked"},
      {t.root + "/bad.txt", {t.root}, "Only UTF-8 text files are supported"},
      {t.root + "/x.txt", {"/nonexistent-root"}, "File does not exist or cannot be resolved"},
  };
  for (const auto& c : cases) {
    auto r = file_policy::read_allowed_file(c.path, c.roots);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST(FilePolicyRead, SizeBoundaryIsDecimalMegabyte) {
  Tree t;
  // The limit is inclusive and decimal: 1,000,000 bytes pass and one more is refused, although
  // that is still below 1,048,576.
  auto exact = file_policy::read_allowed_file(t.put("exact.txt", std::string(1'000'000, 'z')), {t.root});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->bytes, 1'000'000u);
  auto over = file_policy::read_allowed_file(t.put("over.txt", std::string(1'000'001, 'z')), {t.root});
  EXPECT_EQ(over.error(), "File exceeds the 1 MB Phase 1 limit");
}

TEST(FilePolicyRead, LinksAreJudgedByTheirTarget) {
  Tree t;
  t.put("real.txt", "target");
  t.put(".env", "SECRET=1");
  // ".bin" stands only in the link's name; the read succeeds because "real.txt" is what gets
  // judged.
  fs::create_symlink(t.root + "/real.txt", t.root + "/alias.bin");
  // The opposite case: a harmless link name must not open the way to a sensitive target.
  fs::create_symlink(t.root + "/.env", t.root + "/notes.txt");
  auto via_alias = file_policy::read_allowed_file(t.root + "/alias.bin", {t.root});
  ASSERT_TRUE(via_alias) << via_alias.error();
  EXPECT_EQ(via_alias->path, t.root + "/real.txt");
  EXPECT_EQ(file_policy::read_allowed_file(t.root + "/notes.txt", {t.root}).error(),
            "Sensitive file type is blocked by policy");
}

TEST(FilePolicyRead, OneRootGoneOtherStillServes) {
  Tree t;
  auto p = t.put("a.txt", "x");
  // A root that cannot be resolved is passed over and does not make the whole call fail.
  EXPECT_TRUE(file_policy::read_allowed_file(p, {"/no/such/root", t.root}));
}

// Each of these must be refused without reading anything outside the root.
TEST(FilePolicyRead, EscapesAreRefused) {
  Tree t;
  t.put("in.txt", "inside");
  std::string base = fs::path(t.root).parent_path().string();
  ASSERT_TRUE(write_file(base + "/outside.txt", "outside"));
  // "rx" shares the text prefix of the root "r", so this catches a comparison that ignores path
  // separators.
  ASSERT_TRUE(write_file(base + "/rx/secret.txt", "sibling"));
  fs::create_symlink(base + "/outside.txt", t.root + "/link.txt");
  fs::create_symlink(base, t.root + "/up");
  struct Case {
    std::string path;
    std::string why;
  };
  // The targets exist and have a readable ".txt" name, so only their place outside the root can
  // refuse them.
  const std::vector<Case> cases = {
      {t.root + "/../outside.txt", "parent reference"},
      {t.root + "/link.txt", "symlink to outside"},
      {t.root + "/up/outside.txt", "directory symlink to outside"},
      {base + "/rx/secret.txt", "sibling sharing the prefix"},
      {t.root + "/../rx/secret.txt", "parent into sibling"},
  };
  for (const auto& c : cases) {
    auto r = file_policy::read_allowed_file(c.path, {t.root});
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), "Path is outside Allowed Roots") << c.why;
  }
  // A non-UTF-8 name outside is refused, inside it is read and reported lossily.
  ASSERT_TRUE(write_file(base + "/\xff.txt", "outside"));
  EXPECT_EQ(file_policy::read_allowed_file(base + "/\xff.txt", {t.root}).error(), "Path is outside Allowed Roots");
  t.put("\xfe.txt", "in");
  auto lossy = file_policy::read_allowed_file(t.root + "/\xfe.txt", {t.root});
  ASSERT_TRUE(lossy) << lossy.error();
  // The three bytes are U+FFFD in UTF-8, in place of the single byte \xfe.
  EXPECT_EQ(lossy->path, t.root + "/\xef\xbf\xbd.txt");
}

TEST(FilePolicyRead, RootGivenThroughASymlinkIsItsTarget) {
  Tree t;
  auto p = t.put("a.txt", "x");
  std::string base = fs::path(t.root).parent_path().string();
  fs::create_symlink(t.root, base + "/via");
  // "via.txt" lies next to the link and also begins with the root's given name.
  ASSERT_TRUE(write_file(base + "/via.txt", "beside the link"));
  auto r = file_policy::read_allowed_file(base + "/via/a.txt", {base + "/via"});
  ASSERT_TRUE(r) << r.error();
  // The reported path runs through the real folder, not through the link it was asked for.
  EXPECT_EQ(r->path, p);
  // The link's own folder is not a root: its neighbours stay outside.
  EXPECT_EQ(file_policy::read_allowed_file(base + "/via.txt", {base + "/via"}).error(), "Path is outside Allowed Roots");
}

// A file swapped for a link to /etc/passwd between the check and the read never yields the link's
// target: the read goes through a descriptor opened without following links.
TEST(FilePolicyRead, FileSwappedForLinkNeverLeaks) {
  Tree t;
  const std::string target = t.root + "/notes.txt";
  // Both copies lie in the target's folder, so rename replaces the target in one step and a reader
  // finds either the file or the link.
  const std::string file_copy = t.root + "/file.tmp", link_copy = t.root + "/link.tmp";
  t.put("notes.txt", "mine");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The target starts as a regular file, so the first swap puts the link in place.
    bool as_link = false;
    while (!stop) {
      if (as_link) {
        // Written under another name first, so the target is never seen half written.
        write_file(file_copy, "mine");
        ::rename(file_copy.c_str(), target.c_str());
      } else {
        ::unlink(link_copy.c_str());
        ::symlink("/etc/passwd", link_copy.c_str());
        ::rename(link_copy.c_str(), target.c_str());
      }
      as_link = !as_link;
    }
  });
  int ok = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r = file_policy::read_allowed_file(target, {t.root});
    if (r) {
      ++ok;
      // A refusal is acceptable at any moment, but a read that succeeds must return the file's own
      // text.
      ASSERT_EQ(r->content, "mine");
      ASSERT_EQ(r->path, target);
    } else {
      ++refused;
    }
  }
  // The thread uses locals by reference, so it has to end before they and the tree go away.
  stop = true;
  swapper.join();
  // How often each outcome occurs depends on timing, so neither has a minimum of its own.
  EXPECT_GT(ok + refused, 0);
}

// A folder on the way swapped for a link to a folder outside between the check and the open: the
// open follows the link, so the descriptor's own path is checked and the outside file is never
// returned.
TEST(FilePolicyRead, FolderSwappedForLinkNeverLeaks) {
  Tree t;
  std::string base = fs::path(t.root).parent_path().string();
  ASSERT_TRUE(write_file(base + "/outside/notes.txt", "outside"));
  t.put("sub/notes.txt", "mine");
  const std::string sub = t.root + "/sub", link = t.root + "/sub.link";
  fs::create_symlink(base + "/outside", link);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "sub" is at each moment either the real
  // folder or the link to the outside one, and never missing.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int ok = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = file_policy::read_allowed_file(sub + "/notes.txt", {t.root});
    if (r) {
      ++ok;
      ASSERT_EQ(r->content, "mine");
    } else {
      // Which refusal comes depends on where the swap falls between resolving, opening and
      // checking the path; any other text is a failure.
      ASSERT_TRUE(r.error() == "Path is outside Allowed Roots" || r.error().starts_with("Cannot read file: ") ||
                  r.error() == "File does not exist or cannot be resolved")
          << r.error();
    }
  }
  stop = true;
  swapper.join();
  // Without at least one successful read the loop could pass on refusals alone and the content
  // check would never have run.
  EXPECT_GT(ok, 0);
}

TEST(FilePolicyScope, ResolvesExistingAndMissingPaths) {
  Tree t;
  t.put("a.txt", "x");
  std::string base = fs::path(t.root).parent_path().string();
  // The link exists but its target does not, so it is neither a usable folder nor a free name.
  fs::create_symlink("/nonexistent/target", t.root + "/dangling");
  auto existing = file_policy::resolve_path_scope(t.root + "/a.txt", {t.root});
  ASSERT_TRUE(existing) << existing.error();
  EXPECT_TRUE(existing->exists);
  EXPECT_EQ(existing->root, t.root);
  // Neither "new" nor "dir" exists; the path is accepted on the strength of its nearest existing
  // ancestor, the root.
  auto fresh = file_policy::resolve_path_scope(t.root + "/new/dir/file.txt", {t.root});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->exists);
  EXPECT_EQ(fresh->path, t.root + "/new/dir/file.txt");

  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string error;
  };
  // ".." is refused as such, even where "sub/../a.txt" would end inside the root. Roots that all
  // fail to resolve count as none configured. The child of the dangling link must not pass for a
  // merely missing path, since the link leads outside the root.
  const std::vector<Case> cases = {
      {"rel/a.txt", {t.root}, "INVALID_ARGUMENT: Path must be absolute"},
      {t.root + "/sub/../a.txt", {t.root}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
      {t.root + "/a.txt", {"/no/such/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots are configured"},
      {base + "/elsewhere.txt", {t.root}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
      {base + "x/new.txt", {t.root}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
      {t.root + "/dangling/child.txt", {t.root},
       "PATH_OUTSIDE_ALLOWED_ROOT: Existing ancestor cannot be safely resolved"},
  };
  for (const auto& c : cases) {
    auto r = file_policy::resolve_path_scope(c.path, c.roots);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST(FilePolicyRoots, CanonicalRootsKeepOrderAndDropBrokenOnes) {
  Tree t;
  std::string base = fs::path(t.root).parent_path().string();
  // The first entry loses its "/./", the missing one is dropped, and the repeated root stays, so
  // the result is not free of duplicates.
  auto roots = file_policy::canonical_roots({t.root + "/./", "/no/such", base, t.root});
  EXPECT_EQ(roots, (std::vector<std::string>{t.root, base, t.root}));
  // The added "x" makes a different folder name, not a path below the root; the root itself does
  // match.
  EXPECT_EQ(file_policy::matching_root(t.root + "x", {t.root}), std::nullopt);
  EXPECT_EQ(file_policy::matching_root(t.root, {t.root}), t.root);
}

}  // namespace
