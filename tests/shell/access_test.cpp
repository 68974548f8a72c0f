// The access table, the application's origin and the opener scope.
#include <gtest/gtest.h>

#include "shell/access.hpp"

namespace {

shell::Context context() {
  auto c = shell::generate_context(shell::embedded_assets());
  EXPECT_TRUE(c.has_value());
  return *c;
}

}  // namespace

TEST(AccessTable, LocalGrantedCommandsOnlyForTheMainWindow) {
  const auto c = context();
  // A command passes only if window, page origin and name all fit. Several refused rows differ
  // from an allowed one in a single column: get_state is allowed for main and local, but refused
  // for main and remote and for other and local. The LISTEN row shows that names are compared with
  // regard to case.
  struct Case {
    const char* window;
    bool local;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", true, "plugin:event|listen", true},
      {"main", true, "plugin:event|unlisten", true},
      {"main", true, "plugin:dialog|open", true},
      {"main", true, "plugin:dialog|save", true},
      {"main", true, "plugin:dialog|message", true},
      {"main", true, "plugin:opener|open_url", true},
      {"main", true, "plugin:opener|reveal_item_in_dir", true},
      {"main", true, "plugin:window|toggle_maximize", true},
      // Granted, but not to a remote page.
      {"main", false, "plugin:event|listen", false},
      {"main", false, "plugin:opener|open_url", false},
      // Never granted: nothing moves, resizes, closes or retitles the window.
      {"main", true, "plugin:window|set_title", false},
      {"main", true, "plugin:window|close", false},
      {"main", true, "plugin:window|set_size", false},
      {"main", true, "plugin:shell|execute", false},
      {"main", true, "plugin:event|LISTEN", false},
      // Another window gets nothing.
      {"other", true, "plugin:event|listen", false},
      // The program's own commands: the main window, own pages only.
      {"main", true, "get_state", true},
      {"main", true, "set_workspace_trust_policy", true},
      {"main", false, "get_state", false},
      {"other", true, "get_state", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(shell::is_allowed(c, k.window, k.local, k.command), k.allowed)
        << k.window << " " << (k.local ? "local " : "remote ") << k.command;
  }
}

TEST(AppOrigin, OnlyTheAppSchemeOnLocalhost) {
  // The path, query and fragment play no part in the decision, and the slash after the host may be
  // missing.
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/index.html",
                          "app://localhost/assets/x.js?v=1#top"}) {
    EXPECT_TRUE(shell::is_app_origin(uri)) << uri;
  }
  for (const char* uri : {"", "app://", "app://localhost.evil.com/", "app://localhost:8080/", "app://user@localhost/",
                          "app://localhostx/", "app://other/index.html", "https://localhost/", "http://localhost/",
                          "file:///index.html", "about:blank", "APP://localhost/", "data:text/html,hi"}) {
    EXPECT_FALSE(shell::is_app_origin(uri)) << uri;
  }
}

TEST(OpenerScope, WebMailAndTelephoneOnly) {
  const auto c = context();
  // The number of patterns is pinned, so widening the scope fails here until the test is changed
  // as well.
  ASSERT_EQ(c.opener_scope.size(), 4u);
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/login/device", true},
      {"http://localhost:8788/", true},
      {"HTTPS://github.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"app://localhost/index.html", false},
      {"data:text/html,hi", false},
      {"https:", false},
      {"https://", false},
      {"https:///path", false},
      {"https:github.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n--help", false},
      {"https://example.com/\x7f", false},
      {"", false},
      {":https://x", false},
      {"-https://x", false},
      {"mailtox:me", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(shell::url_in_scope(c.opener_scope, url), allowed) << url;
  }
}

// A star matches any run of characters, including none, and the pattern must cover the whole text:
// "a*c" fails on "abcd" because the d is left over.
TEST(OpenerScope, GlobMatching) {
  EXPECT_TRUE(shell::glob_match("*", ""));
  EXPECT_TRUE(shell::glob_match("a*c", "abbbc"));
  EXPECT_TRUE(shell::glob_match("a*c", "ac"));
  EXPECT_FALSE(shell::glob_match("a*c", "abcd"));
  // The second star has to stretch: the first takes "a", x matches, the second takes "bx", and y
  // matches the end.
  EXPECT_TRUE(shell::glob_match("*x*y", "axbxy"));
  // An empty pattern does not match everything, so an empty scope entry would not open the scope.
  EXPECT_FALSE(shell::glob_match("", "a"));
  EXPECT_FALSE(shell::glob_match("abc", "ab"));
  // No exponential back-tracking on long texts.
  EXPECT_FALSE(shell::glob_match("*a*a*a*a*a*b", std::string(5000, 'a')));
}
