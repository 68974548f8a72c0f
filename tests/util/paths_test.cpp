// Path rules: names, parents, extensions, joins, component-wise containment, canonical forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/paths.hpp"

namespace {

namespace p = util::paths;
using Opt = std::optional<std::string>;

TEST(Paths, FileNameAndParent) {
  struct Case {
    const char* path;
    Opt name;
    Opt parent;
  };
  const Case cases[] = {
      {"/a/b/", "b", "/a"},
      {"/a/b", "b", "/a"},
      {"/a", "a", "/"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a", "a", ""},
      {"a/b", "b", "a"},
      {"a/..", std::nullopt, "a"},
      {"/a//b/./c", "c", "/a/b"},
      {"./a", "a", "."},
      {".", std::nullopt, ""},
      {"/a/b/..", std::nullopt, "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::file_name(c.path), c.name) << c.path;
    EXPECT_EQ(p::parent(c.path), c.parent) << c.path;
  }
}

TEST(Paths, ExtensionAndStem) {
  struct Case {
    const char* path;
    Opt ext;
    Opt stem;
  };
  const Case cases[] = {
      {"/x/a.tar.gz", "gz", "a.tar"},
      {"/x/.bashrc", std::nullopt, ".bashrc"},
      {"/x/.env.local", "local", ".env"},
      {"a.", "", "a"},
      {"Makefile", std::nullopt, "Makefile"},
      {"/x/README.md/", "md", "README"},
      {"/", std::nullopt, std::nullopt},
      {"a/..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::extension(c.path), c.ext) << c.path;
    EXPECT_EQ(p::file_stem(c.path), c.stem) << c.path;
  }
}

TEST(Paths, Join) {
  EXPECT_EQ(p::join("/a", "b"), "/a/b");
  EXPECT_EQ(p::join("/a/", "b/c"), "/a/b/c");
  EXPECT_EQ(p::join("/a", "/etc"), "/etc");
  EXPECT_EQ(p::join("", "b"), "b");
}

TEST(Paths, LiesUnderIsComponentWise) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
    Opt rest;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true, ""},
      {"/a/b/", "/a/b", true, ""},
      {"/a/b/c/d", "/a/b", true, "c/d"},
      {"/a/bc", "/a/b", false, std::nullopt},
      {"/a", "/a/b", false, std::nullopt},
      {"/a//b/./c", "/a/b/", true, "c"},
      {"/a/b/../c", "/a/b", true, "../c"},  // text only: callers canonicalise first
      {"a/b", "/a", false, std::nullopt},
      {"/x", "/", true, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::lies_under(c.path, c.root), c.under) << c.path << " under " << c.root;
    EXPECT_EQ(p::relative_to(c.path, c.root), c.rest) << c.path << " under " << c.root;
  }
  EXPECT_TRUE(p::is_absolute("/a"));
  EXPECT_FALSE(p::is_absolute("a"));
}

TEST(Paths, CanonicalizeResolvesLinks) {
  auto dir = std::filesystem::temp_directory_path() / ("paths_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "real");
  std::ofstream(dir / "real" / "f.txt") << "x";
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto canon_dir = p::canonicalize(dir.string());
  ASSERT_TRUE(canon_dir.has_value());
  EXPECT_EQ(p::canonicalize((dir / "link" / "f.txt").string()), *canon_dir + "/real/f.txt");
  EXPECT_EQ(p::canonicalize((dir / "real" / ".." / "real" / "f.txt").string()), *canon_dir + "/real/f.txt");
  EXPECT_EQ(p::canonicalize((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(p::canonicalize(""), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
