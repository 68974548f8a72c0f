// Command lines classified for automatic approval under approve_for_me.
#include <gtest/gtest.h>

#include "permissions/trust/command_risk.hpp"

namespace trust {
namespace {

// Matching ignores case and runs of white space, but the program word must match whole, so
// /usr/bin/git is not git.
TEST(CommandRisk, Table) {
  using K = CommandAutoApprovalClass;
  struct Case {
    // A missing line and a blank one both give unknown, even with a "high" hint.
    std::optional<std::string> line;
    // Only the exact word "high" counts, and it does not override every unknown: ls -la becomes
    // high_risk with it, while git rm x, npm run dev and cargo run stay unknown. Without a hint,
    // ls -la is unknown too.
    std::optional<std::string> hint;
    K expected;
  };
  // For git, npm and cargo the subcommand decides: cargo clippy is routine, cargo install is high
  // risk and cargo run is unknown. gh is high risk even for a listing or with no arguments.
  const Case cases[] = {
      {std::nullopt, "high", K::unknown},
      {"", "high", K::unknown},
      {" \t\u3000 ", "high", K::unknown},  // Unicode white space only
      {"GIT STATUS", std::nullopt, K::routine},
      {"git", "high", K::unknown},
      {"git rm x", "high", K::unknown},
      {"git -C /r status", std::nullopt, K::unknown},
      {"git push origin main", std::nullopt, K::high_risk},
      {"git rev-parse HEAD", std::nullopt, K::routine},
      {"/usr/bin/git status", std::nullopt, K::unknown},
      {"  npm   run   test  ", std::nullopt, K::routine},
      {"npm run dev", "high", K::unknown},
      {"npm run", std::nullopt, K::unknown},
      {"yarn typecheck", std::nullopt, K::routine},
      {"pnpm publish --access public", std::nullopt, K::high_risk},
      {"bun install", "high", K::unknown},
      {"cargo run", "high", K::unknown},
      {"cargo install ripgrep", std::nullopt, K::high_risk},
      {"cargo clippy", std::nullopt, K::routine},
      {"gh pr list", std::nullopt, K::high_risk},
      {"gh", std::nullopt, K::high_risk},
      {"ls -la", "high", K::high_risk},
      {"ls -la", "High", K::unknown},
      {"ls -la", " high", K::unknown},
      {"ls -la", "medium", K::unknown},
      {"ls -la", std::nullopt, K::unknown},
      {"eslint src/", std::nullopt, K::routine},
      {"prettier --check .", std::nullopt, K::routine},
      {"pytest -q", std::nullopt, K::routine},
      {"wrangler deploy", std::nullopt, K::high_risk},
      {"git\u00a0status", std::nullopt, K::routine},  // no-break space separates words too
  };
  for (const auto& c : cases) {
    // Prints both inputs on failure, with (none) telling an absent value from an empty string.
    EXPECT_EQ(classify_command_for_auto_approval(c.line, c.hint), c.expected)
        << c.line.value_or("(none)") << " / " << c.hint.value_or("(none)");
  }
  EXPECT_EQ(class_word(K::high_risk), "high_risk");
}

}  // namespace
}  // namespace trust
