// The context generator as a program: page discovery and its refusals.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the context generator as a separate program and judges it by its exit status, its printed
// text and the source it wrote. Each test fills a dist folder in its own TempDir, and generate
// turns one run into a Run.
struct Run {
  int status;
  std::string output;
  std::string source;
};

// The log and the depfile get their names from out, so they land beside it. Paths are put in
// single quotes and must not contain one.
Run generate(const fs::path& dist, const fs::path& out) {
  const fs::path log = out.string() + ".log";
  const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + VORLANTHE_GEN_CONTEXT + "' --config '" +
                          VORLANTHE_DESKTOP_DIR + "' --dist '" + dist.string() + "' --out '" + out.string() +
                          "' --depfile '" + out.string() + ".d' >'" + log.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  auto slurp = [](const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so source is empty when nothing was
    // written.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // std::system gives a wait status, not the exit code: on Linux exit 1 arrives as 256, and
  // WEXITSTATUS makes it 1 again.
  return Run{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(log), slurp(out)};
}

}  // namespace

TEST(Generator, DiscoversEveryFileOfThePageButToolMetadata) {
  test_support::TempDir dir;
  const fs::path dist = dir.file("dist");
  ASSERT_TRUE(test_support::write_file(dist / "index.html", "<title>Vorlanthe</title>"));
  ASSERT_TRUE(test_support::write_file(dist / "assets" / "index-Zx91.js", "console.log(1)"));
  // The length is explicit because the leading zero byte would otherwise end the string at once.
  ASSERT_TRUE(test_support::write_file(dist / "assets" / "nested" / "font.woff2", std::string("\0\1\2", 3)));
  ASSERT_TRUE(test_support::write_file(dist / ".vite" / "manifest.json", "{}"));
  const auto run = generate(dist, dir.file("out.cpp"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.source.find("\"/index.html\"sv"), std::string::npos);
  EXPECT_NE(run.source.find("\"/assets/index-Zx91.js\"sv"), std::string::npos);
  EXPECT_NE(run.source.find("\"/assets/nested/font.woff2\"sv, kAsset"), std::string::npos);
  EXPECT_EQ(run.source.find("manifest.json"), std::string::npos);
  // The depfile names the page's files so the build reruns the step when they change.
  std::ifstream dep(dir.file("out.cpp.d"));
  const std::string deps(std::istreambuf_iterator<char>(dep), {});
  EXPECT_NE(deps.find("index-Zx91.js"), std::string::npos);
  // The test puts no app.json in dist, so the depfile must also name inputs from outside the page.
  EXPECT_NE(deps.find("app.json"), std::string::npos);
}

TEST(Generator, RefusesAPageWithoutIndex) {
  test_support::TempDir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("dist") / "assets" / "a.js", "x"));
  const auto missing_index = generate(dir.file("dist"), dir.file("out.cpp"));
  EXPECT_EQ(missing_index.status, 1);
  EXPECT_NE(missing_index.output.find("the built page has no index.html"), std::string::npos) << missing_index.output;
  // The folder is fresh, so an out.cpp here could only come from the refused run.
  EXPECT_FALSE(fs::exists(dir.file("out.cpp")));

  const auto no_dist = generate(dir.file("nowhere"), dir.file("out.cpp"));
  EXPECT_EQ(no_dist.status, 1);
  EXPECT_NE(no_dist.output.find("the built page is missing"), std::string::npos) << no_dist.output;
}
