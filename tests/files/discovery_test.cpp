// Listing, search and stat on real trees.
#include "files/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Builds real folder trees in a temporary directory and checks what listing, name search, pattern
// matching and stat report for them. Each Tree owns its temporary directory and uses the subfolder
// "r" as the root, so a test can place siblings beside the root that lie outside the allowed area.
// The root is made canonical because results are compared as strings with resolved paths. Most
// tests pass that root both as the path and as the only allowed root, and the refusal tests vary
// one of the two.
struct Tree {
  // Must stay declared before root: members are initialised in declaration order and root is
  // computed from tmp.
  TempDir tmp;
  std::string root;
  Tree() : root(fs::canonical(tmp.path()).string() + "/r") { fs::create_directories(root); }
  // ASSERT_TRUE leaves only this helper, so after a failed write the test is marked failed but
  // goes on.
  void put(const std::string& rel, const std::string& bytes = "x") { ASSERT_TRUE(write_file(root + "/" + rel, bytes)); }
  void dir(const std::string& rel) { fs::create_directories(root + "/" + rel); }
};

// Keeps the order of the entries, because the callers check the sorting through it.
std::vector<std::string> names(const discovery::ListDirectoryResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.name);
  return out;
}

TEST(DiscoveryList, SortsDirectoriesFirstAndReportsEachEntry) {
  Tree t;
  t.put("alpha.txt", "abc");
  t.dir("Zeta");
  t.put(".env");
  t.put("b.PDF");
  fs::create_symlink(t.root + "/Zeta", t.root + "/link");
  auto r = discovery::list_directory(t.root, std::nullopt, {t.root});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, t.root);
  EXPECT_FALSE(r->truncated);
  // The link points to a directory but is sorted by name among the non-directories, so it comes
  // last and not beside "Zeta".
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Zeta", ".env", "alpha.txt", "b.PDF", "link"}));
  const auto& alpha = r->entries[2];
  EXPECT_EQ(alpha.type, "file");
  EXPECT_EQ(alpha.size, 3u);
  EXPECT_EQ(alpha.extension, "txt");
  EXPECT_TRUE(alpha.readable);
  EXPECT_EQ(r->entries[1].blocked_reason, "sensitive_file_policy");
  // The reason is built from the lower-cased extension: "b.PDF" gives "unsupported_extension_pdf".
  EXPECT_EQ(r->entries[3].blocked_reason, "unsupported_extension_pdf");
  EXPECT_EQ(r->entries[3].extension, "pdf");
  const auto& link = r->entries[4];
  EXPECT_EQ(link.type, "symlink");
  // A link named "link" has no extension, yet the listing does not apply the extension rule to it.
  EXPECT_TRUE(link.readable);
  EXPECT_FALSE(link.blocked_reason);
  auto j = discovery::to_json(alpha);
  // An absent reason is left out of the JSON altogether, not written as null, which makes
  // "extension" the first key.
  EXPECT_EQ(j.dump().find("blocked_reason"), std::string::npos);
  EXPECT_EQ(j.begin().key(), "extension");
}

TEST(DiscoveryList, EqualLowerCasedNamesKeepEnumerationOrder) {
  Tree t;
  t.put("README.md");
  // Where the file system ignores case this overwrites the first file; both enumerations then hold
  // one name and the check still works.
  t.put("readme.md");
  auto r = discovery::list_directory(t.root, std::nullopt, {t.root});
  ASSERT_TRUE(r);
  // Whatever order the platform gave, a stable sort keeps it; compare with a raw enumeration.
  std::vector<std::string> raw;
  for (const auto& e : fs::directory_iterator(t.root)) raw.push_back(e.path().filename().string());
  EXPECT_EQ(names(*r), raw);
}

TEST(DiscoveryList, LimitsAndTruncation) {
  Tree t;
  // 600 files exceed the highest number of entries a listing returns, so each case below is cut.
  for (int i = 0; i < 600; ++i) t.put("f" + std::to_string(i) + ".txt");
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t entries;
    bool truncated;
  };
  // No limit means 200, 0 is raised to 1, 5 is taken as it is and 10000 is lowered to 500.
  for (const auto& c : std::vector<Case>{{std::nullopt, 200, true}, {0, 1, true}, {5, 5, true}, {10000, 500, true}}) {
    auto r = discovery::list_directory(t.root, c.limit, {t.root});
    ASSERT_TRUE(r);
    // 999 only labels the case without a limit in a failure message.
    EXPECT_EQ(r->entries.size(), c.entries) << c.limit.value_or(999);
    EXPECT_EQ(r->truncated, c.truncated);
  }
  Tree exact;
  for (int i = 0; i < 200; ++i) exact.put("f" + std::to_string(i) + ".txt");
  // Exactly 200 files with the default limit of 200 still count as truncated: the flag says that
  // the limit was reached, not that more entries exist.
  EXPECT_TRUE(discovery::list_directory(exact.root, std::nullopt, {exact.root})->truncated);
  Tree empty;
  auto e = discovery::list_directory(empty.root, std::nullopt, {empty.root});
  EXPECT_TRUE(e->entries.empty());
  EXPECT_FALSE(e->truncated);
}

TEST(DiscoveryList, Refusals) {
  Tree t;
  t.put("a.txt");
  std::string base = fs::path(t.root).parent_path().string();
  // "rx" begins with the root's own name "r", so comparing paths as plain string prefixes would
  // wrongly accept it.
  fs::create_directories(base + "/rx");
  // The link lies inside the root but leads to the root's parent, so the resolved path has to be
  // judged, not the given one.
  fs::create_symlink(base, t.root + "/up");
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string error;
  };
  // The paths ending in "rx", ".." and "up" all exist, so they get past the existence check and
  // are refused for their place alone.
  const std::vector<Case> cases = {
      {t.root, {}, "No Allowed Roots are configured"},
      {t.root + "/missing", {t.root}, "PATH_NOT_FOUND: Directory does not exist or cannot be resolved"},
      {base + "/rx", {t.root}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
      {t.root + "/..", {t.root}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
      {t.root + "/up", {t.root}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
      {t.root + "/a.txt", {t.root}, "NOT_A_DIRECTORY: Requested path is not a directory"},
  };
  for (const auto& c : cases) {
    auto r = discovery::list_directory(c.path, std::nullopt, c.roots);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST(DiscoveryGlob, Table) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // A pattern has to cover the whole name: "*.rs" rejects "main.rs.bak". "*" also stands for
  // nothing, while "?" needs exactly one character, and "é" counts as one although it is two bytes
  // in UTF-8. Brackets are ordinary characters, so "[ab]" matches only the text "[ab]".
  const std::vector<Case> cases = {
      {"*.rs", "main.rs", true},      {"*.rs", "main.rs.bak", false}, {"ma?n", "main", true},
      {"ma?n", "maiin", false},       {"*", "", true},                {"?", "", false},
      {"?", "é", true},               {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},
      {"[ab]", "[ab]", true},         {"[ab]", "a", false},           {"**a", "a", true},
      {"*a*", "bab", true},           {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::matches_query(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(DiscoveryGlob, ManyStarsAgainstALongNameStayLinearTimesPattern) {
  // Exponential backtracking would never finish this; the bounded matcher does it at once.
  std::string pattern(60, '*');
  pattern += "b";
  // The name holds no "b", so the match can only fail after the possibilities are used up.
  // Visiting each pair of pattern and name positions once is about 61 * 4000 = 244,000 steps.
  std::string name(4000, 'a');
  EXPECT_FALSE(discovery::matches_query(pattern, name));
  std::string alternating;
  // Neighbouring stars could be merged into one; with an "a" between them each star has its own
  // choice of where to end, which is the harder case.
  for (int i = 0; i < 40; ++i) alternating += "a*";
  EXPECT_FALSE(discovery::matches_query(alternating + "b", std::string(4000, 'a')));
}

std::vector<std::string> relative(const discovery::SearchFilesResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.matches) out.push_back(m.relative_path);
  // Matches arrive in an order that depends on directory enumeration, so they are sorted here. The
  // comparison is by byte, which puts "Build" before "domain.txt" in the expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiscoverySearch, QueriesAsATable) {
  Tree t;
  t.put("src/main.rs");
  t.put("src/lib.Rs");
  t.put("src/main.rs.bak");
  t.put("domain.txt");
  t.put("maiin");
  // This file and the two below contain "main" but lie in folders the search does not enter; only
  // the folders themselves can be found.
  t.put("node_modules/main.js");
  t.put(".git/main.txt");
  t.put("Build/main.c");
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  // A query with a wildcard must match the whole name: "ma?n" finds neither "maiin" nor "main.rs".
  // A query without one matches any part of the name, so "main" finds "domain.txt". Case is
  // ignored both ways, as "*.RS" finds "lib.Rs" and "build" finds "Build". The empty query returns
  // each entry reached.
  const std::vector<Case> cases = {
      {"*.RS", {"src/lib.Rs", "src/main.rs"}},
      {"ma?n", {}},
      {"main", {"domain.txt", "src/main.rs", "src/main.rs.bak"}},
      {"node", {"node_modules"}},
      {"build", {"Build"}},
      {"", {".git", "Build", "domain.txt", "maiin", "node_modules", "src", "src/lib.Rs", "src/main.rs", "src/main.rs.bak"}},
  };
  for (const auto& c : cases) {
    auto r = discovery::search_files(t.root, c.query, std::nullopt, {t.root});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(relative(*r), c.found) << c.query;
    EXPECT_EQ(r->query, c.query);
    // Leaving out the contents of the skipped folders does not count as truncation.
    EXPECT_FALSE(r->truncated);
  }
  auto r = discovery::search_files(t.root, "lib", std::nullopt, {t.root});
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->matches[0].path, t.root + "/src/lib.Rs");
  EXPECT_EQ(r->matches[0].type, "file");
  EXPECT_EQ(r->matches[0].size, 1u);
  auto dirs = discovery::search_files(t.root, "src", std::nullopt, {t.root});
  EXPECT_EQ(dirs->matches[0].type, "directory");
  EXPECT_FALSE(dirs->matches[0].size);
}

TEST(DiscoverySearch, SymlinksMatchButAreNeverFollowed) {
  Tree t;
  std::string base = fs::path(t.root).parent_path().string();
  // Lies beside the root, so it could only be reached by following the link "out".
  ASSERT_TRUE(write_file(base + "/outside/secret.txt", "s"));
  t.put("inner/secret.txt");
  fs::create_symlink(base + "/outside", t.root + "/out");
  // This target is inside the allowed root, yet it is not followed either; otherwise
  // "again/secret.txt" would appear as a second path to the same file.
  fs::create_symlink(t.root + "/inner", t.root + "/again");
  auto r = discovery::search_files(t.root, "", std::nullopt, {t.root});
  ASSERT_TRUE(r);
  EXPECT_EQ(relative(*r), (std::vector<std::string>{"again", "inner", "inner/secret.txt", "out"}));
  for (const auto& m : r->matches) {
    if (m.relative_path == "out") {
      // Search reports a link as "file", even one that points to a directory, while the listing
      // above calls it "symlink".
      EXPECT_EQ(m.type, "file");
    }
  }
}

TEST(DiscoverySearch, LimitsDepthAndScanBounds) {
  Tree t;
  for (int i = 0; i < 10; ++i) t.put("hit" + std::to_string(i) + ".txt");
  // A limit of 0 is raised to 1 here too, so a search can return a match.
  auto zero = discovery::search_files(t.root, "hit", 0, {t.root});
  EXPECT_EQ(zero->matches.size(), 1u);
  EXPECT_TRUE(zero->truncated);
  auto three = discovery::search_files(t.root, "hit", 3, {t.root});
  EXPECT_EQ(three->matches.size(), 3u);
  EXPECT_TRUE(three->truncated);

  Tree deep;
  std::string chain;
  // Makes 13 nested folders, d0 to d12, two more than the search reads.
  for (int i = 0; i <= 12; ++i) chain += "/d" + std::to_string(i);
  fs::create_directories(deep.root + chain);
  auto d = discovery::search_files(deep.root, "zzz", std::nullopt, {deep.root});
  // Nothing matched, so the flag comes from the depth bound and not from the match limit.
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(d->scanned_count, 11u);  // d0..d10 read, the directory at depth 11 is not

  Tree wide;
  // 5100 entries pass the bound of 5000 scanned entries; the query matches none, so the match
  // limit cannot end the search first.
  for (int i = 0; i < 5100; ++i) wide.put("n" + std::to_string(i) + ".txt", "");
  auto w = discovery::search_files(wide.root, "zzz", std::nullopt, {wide.root});
  EXPECT_EQ(w->scanned_count, 5000u);
  EXPECT_TRUE(w->truncated);

  Tree file_root;
  file_root.put("only.txt");
  // A search root that is a file is not an error, unlike in list_directory: the result is empty
  // and nothing is scanned.
  auto f = discovery::search_files(file_root.root + "/only.txt", "", std::nullopt, {file_root.root});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->matches.empty());
  EXPECT_EQ(f->scanned_count, 0u);
  EXPECT_FALSE(f->truncated);
}

TEST(DiscoverySearch, Refusals) {
  Tree t;
  std::string base = fs::path(t.root).parent_path().string();
  fs::create_directories(base + "/rx");
  // The path is valid here, so only the empty list of roots can cause the refusal.
  EXPECT_EQ(discovery::search_files(t.root, "", std::nullopt, {}).error(), "No Allowed Roots are configured");
  EXPECT_EQ(discovery::search_files(t.root + "/nope", "", std::nullopt, {t.root}).error(),
            "PATH_NOT_FOUND: Search root does not exist or cannot be resolved");
  EXPECT_EQ(discovery::search_files(base + "/rx", "", std::nullopt, {t.root}).error(),
            "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots");
}

// Names are bytes: a name that is not UTF-8 is shown with U+FFFD, and the name lists do not
// apply to it (only its extension decides).
TEST(DiscoveryNames, NamesThatAreNotUtf8AreShownLossily) {
  Tree t;
  t.put("\xff.txt");
  t.put("\xfe" "id_rsa");
  // The literal is split because a hex escape takes in all hex digits that follow, and "d" is one.
  t.dir("\xfd" "dir");
  auto list = discovery::list_directory(t.root, std::nullopt, {t.root});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->entries.size(), 3u);
  const auto& dir = list->entries[0];
  EXPECT_EQ(dir.name, "\uFFFD" "dir");
  EXPECT_EQ(dir.type, "directory");
  // The order follows the shown names: after the same U+FFFD, "." sorts before "i". By raw bytes
  // \xfe would come before \xff and put the key file first.
  const auto& text = list->entries[1];
  EXPECT_EQ(text.name, "\uFFFD.txt");
  EXPECT_TRUE(text.readable);
  EXPECT_EQ(text.extension, "txt");
  const auto& key = list->entries[2];
  EXPECT_EQ(key.name, "\uFFFD" "id_rsa");
  // With the stray byte in front the name is not recognised as sensitive; it is still blocked, for
  // having no extension.
  EXPECT_EQ(key.blocked_reason, "extensionless_file_blocked");
  EXPECT_NO_THROW(discovery::to_json(*list).dump());

  auto found = discovery::search_files(t.root, "txt", std::nullopt, {t.root});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_EQ(found->matches[0].path, t.root + "/\uFFFD.txt");
  EXPECT_EQ(found->matches[0].relative_path, "\uFFFD.txt");
  EXPECT_NO_THROW(discovery::to_json(*found).dump());

  // The call needs the raw bytes. The path it reports has the byte replaced, so that path does not
  // lead back to the file.
  auto stat = discovery::stat_file(t.root + "/\xff.txt", {t.root});
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_EQ(stat->path, t.root + "/\uFFFD.txt");
}

TEST(DiscoveryStat, DescribesThePathItself) {
  Tree t;
  t.put("a.TXT", "12345");
  t.put("id_rsa");
  t.dir("notes.md");
  fs::create_symlink(t.root + "/a.TXT", t.root + "/alias");
  auto f = discovery::stat_file(t.root + "/alias", {t.root});
  ASSERT_TRUE(f) << f.error();
  // The link is resolved first, so path, size and extension describe "a.TXT"; "alias" itself has
  // no extension.
  EXPECT_EQ(f->path, t.root + "/a.TXT");
  EXPECT_EQ(f->type, "file");
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->extension, "txt");
  EXPECT_TRUE(f->readable);
  auto d = discovery::stat_file(t.root + "/notes.md", {t.root});
  EXPECT_EQ(d->type, "directory");
  EXPECT_FALSE(d->size);
  // A directory gets an extension from its name as a file does, but no size.
  EXPECT_EQ(d->extension, "md");
  EXPECT_EQ(discovery::stat_file(t.root + "/id_rsa", {t.root})->blocked_reason, "sensitive_file_policy");
  EXPECT_EQ(discovery::stat_file(t.root + "/missing", {t.root}).error(),
            "NOT_FOUND: Path does not exist or cannot be resolved");
  EXPECT_EQ(discovery::stat_file("/etc", {t.root}).error(), "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots");
}

}  // namespace
