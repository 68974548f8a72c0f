// The resolved Allowed Roots: made only by resolving, in order, broken roots left out; a value
// keeps the roots as they were when resolved, whatever the disk does afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "util/canonical_roots.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using util::paths::CanonicalRoots;

// Builds a small directory tree on the real disk and checks how configured roots are resolved,
// listed and matched against paths. Each test makes its own Dir, passes paths from at() to
// CanonicalRoots::resolve, and compares the outcome with strings built from the same Dir. The
// destructor removes the tree, so it must outlive every use of the disk in its test.
struct Dir {
  fs::path path;
  Dir() {
    path = fs::temp_directory_path() / ("canonical_roots_test_" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path / "a" / "inner");
    fs::create_directories(path / "b");
    fs::create_directory_symlink(path / "b", path / "to-b");
    // The temporary directory may itself be reached through a link; without this step the expected
    // strings could differ from the resolved ones.
    path = *util::paths::canonicalize(path.string());
  }
  ~Dir() { fs::remove_all(path); }
  std::string at(const char* rest) const { return (path / rest).string(); }
};

TEST(CanonicalRoots, ResolvesInOrderAndLeavesOutBrokenRoots) {
  Dir d;
  // The link gives b, the missing entry is dropped, and both spellings of a give a: duplicates are
  // kept.
  auto roots = CanonicalRoots::resolve({d.at("to-b"), d.at("gone"), d.at("a/./"), d.at("a/inner/..")});
  EXPECT_EQ(roots, (std::vector<std::string>{d.at("b"), d.at("a"), d.at("a")}));
  EXPECT_FALSE(roots.none_configured());
  EXPECT_FALSE(roots.empty());
}

TEST(CanonicalRoots, NoneConfiguredIsNotNoneResolving) {
  Dir d;
  auto none = CanonicalRoots::resolve({});
  EXPECT_TRUE(none.none_configured());
  EXPECT_TRUE(none.empty());
  auto broken = CanonicalRoots::resolve({d.at("gone"), ""});
  EXPECT_FALSE(broken.none_configured());
  EXPECT_TRUE(broken.empty());
  EXPECT_EQ(broken.holding(d.at("gone")), std::nullopt);
}

TEST(CanonicalRoots, HoldingIsTheFirstRootByWholeComponents) {
  Dir d;
  // a/inner is listed before a, so a path below it, which both roots hold, gets a/inner.
  auto roots = CanonicalRoots::resolve({d.at("a/inner"), d.at("a"), d.at("b")});
  struct Case {
    std::string path;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {d.at("a/inner/x.txt"), d.at("a/inner")},
      {d.at("a/x.txt"), d.at("a")},
      {d.at("a"), d.at("a")},
      {d.at("ab"), std::nullopt},
      {d.at("b/c/d"), d.at("b")},
      {d.path.string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(roots.holding(c.path), c.root) << c.path;
}

TEST(CanonicalRoots, KeepTheRootsAsResolvedWhenOneBecomesALink) {
  Dir d;
  auto before = CanonicalRoots::resolve({d.at("a")});
  fs::rename(d.at("a"), d.at("a-moved"));
  fs::create_directory_symlink(d.at("b"), d.at("a"));
  EXPECT_EQ(before, std::vector<std::string>{d.at("a")});
  EXPECT_EQ(CanonicalRoots::resolve({d.at("a")}), std::vector<std::string>{d.at("b")});
}

}  // namespace
