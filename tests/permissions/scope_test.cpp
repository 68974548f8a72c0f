// Scope authorities on real directory trees: symlinks in and out, sibling prefixes, missing
// ancestors and ".." in the missing tail, for each sandbox scope.
#include <gtest/gtest.h>

#include <filesystem>

#include "permissions/trust/scope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trust;

// Builds two sibling directories, r as the root under test and rx beside it, with links crossing
// between them. The base is canonical, so paths joined from it can be compared directly with the
// resolved paths the authority reports.
struct Tree {
  test_support::TempDir tmp;
  // Depends on tmp, as r and rx depend on base; the declaration order is the initialisation order
  // and has to stay.
  std::string base = fs::canonical(tmp.path()).string();
  std::string r = base + "/r";
  // Shares its first letter with r on purpose: a string prefix check would count "/rx/new" as
  // lying inside "/r".
  std::string rx = base + "/rx";
  // The directories come first because a link can only be created in a folder that already exists.
  // The targets needn't exist, which is what makes the dangling link possible.
  Tree() {
    fs::create_directories(r + "/sub");
    fs::create_directories(rx);
    test_support::write_file(r + "/file.txt", "x");
    fs::create_directory_symlink(rx, r + "/out");         // leads outside the root
    fs::create_directory_symlink(r + "/sub", rx + "/in");  // leads into the root
    fs::create_symlink(r + "/nothing", r + "/dangling");
    // A second name for the root, used to show that roots are stored resolved and that duplicates
    // are found after resolving.
    fs::create_directory_symlink(r, base + "/r-link");
  }
};

// Sets only what decides the scope; the trust mode and credential policy keep their defaults.
EffectiveTrustPolicy policy(SandboxScope scope, std::optional<std::string> root) {
  EffectiveTrustPolicy p;
  p.workspace_id = "ws_1";
  p.canonical_root = std::move(root);
  p.sandbox_scope = scope;
  return p;
}

// Covers how an authority is built: the configured directories are resolved first, and a setting
// that can't be satisfied gives a SCOPE_CONFIG_INVALID error rather than an authority with fewer
// roots.
TEST(ScopeAuthority, BuildingEachScope) {
  Tree t;
  auto ws = ScopeAuthority::from_effective(policy(SandboxScope::workspace, t.base + "/r-link"), {});
  ASSERT_TRUE(ws.has_value()) << ws.error();
  EXPECT_EQ(ws->roots, std::vector<std::string>{t.r});
  EXPECT_EQ(ws->canonical_workspace_root, t.r);

  EXPECT_EQ(ScopeAuthority::from_effective(policy(SandboxScope::workspace, std::nullopt), {}).error(),
            "SCOPE_CONFIG_INVALID: Workspace scope requires a registered workspace root");
  EXPECT_EQ(ScopeAuthority::from_effective(policy(SandboxScope::allowed_roots, t.r), {}).error(),
            "SCOPE_CONFIG_INVALID: AllowedRoots scope requires at least one configured root");

  // The same folder through a link, and with a trailing slash, is one root.
  auto roots = ScopeAuthority::allowed_roots({t.base + "/r-link", t.rx, t.r + "/"});
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // The link resolves to r, rx follows, and the third entry is r again and is dropped: three
  // entries, two roots, in the order first seen.
  EXPECT_EQ(roots->roots, (std::vector<std::string>{t.r, t.rx}));
  EXPECT_EQ(roots->canonical_workspace_root, std::nullopt);

  // One bad entry fails the whole list, even though the first one is a proper directory.
  EXPECT_EQ(ScopeAuthority::allowed_roots({t.r, t.r + "/file.txt"}).error(),
            "SCOPE_CONFIG_INVALID: '" + t.r + "/file.txt' is not a directory");
  // Read as text, "/gone/.." would be r itself. It is refused because the path is resolved on
  // disk, where "gone" doesn't exist.
  EXPECT_EQ(ScopeAuthority::allowed_roots({t.r + "/gone/.."}).error(),
            "SCOPE_CONFIG_INVALID: Directory '" + t.r + "/gone/..' cannot be resolved: No such file or directory (os error 2)");

  auto device = ScopeAuthority::from_effective(policy(SandboxScope::device, std::nullopt), {});
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->roots, std::vector<std::string>{"/"});
}

// The expectations follow from resolving the part of a path that exists and appending the missing
// rest. For r/out/x.txt the existing part r/out leads to rx, so rx/x.txt is judged and refused. A
// ".." in the missing rest has no directory to be resolved against, so the path is refused even
// where its text would end up inside.
TEST(ScopeAuthority, AuthorizePathOnARealTree) {
  Tree t;
  auto ws = *ScopeAuthority::from_effective(policy(SandboxScope::workspace, t.r), {});
  auto roots = *ScopeAuthority::allowed_roots({t.r});
  auto device = ScopeAuthority::device();
  const std::string outside_ws = " is outside the selected Workspace authority scope";
  struct Case {
    std::string path;
    // Holds the text without its "SCOPE_BOUNDARY: " prefix, which the comparison in the loop adds.
    std::optional<std::string> refusal;  // for the workspace scope; nullopt: inside
  };
  const Case cases[] = {
      {t.r, std::nullopt},
      {t.r + "/file.txt", std::nullopt},
      {t.r + "/new/deeper/file.txt", std::nullopt},  // two missing levels below the root
      {t.r + "/sub/../file.txt", std::nullopt},      // ".." in the existing part is settled
      {t.rx + "/new/file.txt", "Path '" + t.rx + "/new/file.txt'" + outside_ws},
      {t.rx, "Path '" + t.rx + "'" + outside_ws},
      {t.r + "/out/x.txt", "Path '" + t.rx + "/x.txt'" + outside_ws},  // a link out is judged by its target
      {t.r + "/out", "Path '" + t.rx + "'" + outside_ws},
      {t.rx + "/in/a.txt", std::nullopt},  // a link in from outside lands inside
      {t.r + "/dangling", std::nullopt},   // a dangling link counts as missing: its own place is checked
      {t.r + "/missing/../../etc/passwd", "Path '" + t.r + "/missing/../../etc/passwd' has no resolvable existing ancestor"},
      {t.r + "/missing/..", "Path '" + t.r + "/missing/..' has no resolvable existing ancestor"},
      {"relative/path", "Relative path 'relative/path' must be resolved before scope authorization"},
      {"", "Relative path '' must be resolved before scope authorization"},
  };
  for (const auto& c : cases) {
    auto got = ws.authorize_path(c.path);
    // Reading got.error() in the message is fine here, because gtest evaluates the streamed part
    // only when the expectation fails.
    if (!c.refusal) {
      EXPECT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().to_string(), "SCOPE_BOUNDARY: " + *c.refusal);
    EXPECT_EQ(got.error().code, "SCOPE_BOUNDARY");
    EXPECT_EQ(got.error().scope, SandboxScope::workspace);
  }

  // The refusal names the resolved path for an outside target, the path as given otherwise.
  EXPECT_EQ(ws.authorize_path(t.r + "/out/x.txt").error().path, t.rx + "/x.txt");
  EXPECT_EQ(ws.authorize_path(t.r + "/missing/..").error().path, t.r + "/missing/..");

  // Same check with a different kind of authority: the message has to name AllowedRoots, not
  // Workspace.
  auto in_roots = roots.authorize_path(t.rx + "/a");
  ASSERT_FALSE(in_roots.has_value());
  EXPECT_EQ(in_roots.error().message, "Path '" + t.rx + "/a' is outside the selected AllowedRoots authority scope");
  EXPECT_TRUE(roots.authorize_path(t.r + "/sub/new.txt").has_value());

  // A device authority accepts absolute paths on either side of r, but the rules about form still
  // hold: relative paths and a ".." after a missing directory are refused here too.
  EXPECT_TRUE(device.authorize_path(t.rx + "/new/file.txt").has_value());
  EXPECT_TRUE(device.authorize_path("/etc/passwd").has_value());
  EXPECT_EQ(device.authorize_path("etc").error().message,
            "Relative path 'etc' must be resolved before scope authorization");
  EXPECT_FALSE(device.authorize_path(t.r + "/missing/../x").has_value());
  // The explicit length keeps what follows the NUL: 9 characters for "/file.txt", 1 for the NUL
  // and 8 for "/../../x" make 18. Without it the string would end at the NUL and name the existing
  // file, which is accepted.
  EXPECT_FALSE(ws.authorize_path(t.r + std::string("/file.txt\0/../../x", 18)).has_value());  // NUL byte
}

// Follows the configured roots through each kind of context. Without one they come back exactly as
// written, link and trailing slash included; a device scope ignores them in favour of "/";
// allowed_roots returns them resolved.
TEST(OperationTrustContext, EffectiveRoots) {
  Tree t;
  const std::vector<std::string> configured = {t.base + "/r-link/", t.rx};
  EXPECT_EQ(effective_execution_roots(std::nullopt, configured), configured);
  auto device = OperationTrustContext::make(policy(SandboxScope::device, std::nullopt), configured);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(effective_execution_roots(*device, configured), std::vector<std::string>{"/"});
  auto roots = OperationTrustContext::make(policy(SandboxScope::allowed_roots, std::nullopt), configured);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(effective_execution_roots(*roots, configured), (std::vector<std::string>{t.r, t.rx}));
  // The configured roots don't stand in for a missing workspace root; the scope error is passed
  // through unchanged.
  EXPECT_EQ(OperationTrustContext::make(policy(SandboxScope::workspace, std::nullopt), configured).error(),
            "SCOPE_CONFIG_INVALID: Workspace scope requires a registered workspace root");
}

}  // namespace
