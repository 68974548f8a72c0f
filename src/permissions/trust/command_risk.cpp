// The program and subcommand table of automatic approval.
#include "permissions/trust/command_risk.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "util/text.hpp"

namespace trust {
namespace {

using Class = CommandAutoApprovalClass;

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words split at runs of Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
  // Works on decoded characters, so white space that takes several bytes in UTF-8 also splits.
  // Quotes have no meaning here: they stay part of the word.
  std::vector<std::string> words;
  std::string current;
  for (char32_t c : util::decode_utf8(text)) {
    if (util::is_unicode_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it must be cleared before the next word
      // is collected.
      current.clear();
    } else {
      current += util::encode_utf8(c);
    }
  }
  // The last word has no white space after it to trigger the push in the loop.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}


}  // namespace

std::string_view class_word(CommandAutoApprovalClass value) {
  switch (value) {
    case Class::routine: return "routine";
    case Class::high_risk: return "high_risk";
    case Class::unknown: return "unknown";
  }
  return "unknown";
}

// The first word selects a branch and the second, sometimes the third, selects the class within
// it. "npm run test" is routine and "npm run deploy" is unknown. "git checkout main" is unknown
// even with the hint "high", because the git branch returns before the hint is read.
CommandAutoApprovalClass classify_command_for_auto_approval(const std::optional<std::string>& command_line,
                                                            const std::optional<std::string>& risk_hint) {
  // No command line, or a blank one, is unknown whatever the hint says.
  if (!command_line) return Class::unknown;
  std::string trimmed = util::trim(*command_line);
  if (trimmed.empty()) return Class::unknown;
  auto words = words_of(util::ascii_lower(trimmed));
  // w1, w2 and w3 are views into the strings of words, so that vector must stay alive and
  // unchanged until the function returns.
  const std::string_view w1 = words.size() > 0 ? std::string_view(words[0]) : std::string_view();
  const std::optional<std::string_view> w2 =
      words.size() > 1 ? std::optional<std::string_view>(words[1]) : std::nullopt;
  const std::optional<std::string_view> w3 =
      words.size() > 2 ? std::optional<std::string_view>(words[2]) : std::nullopt;
  // False when there is no second word, so a bare "git" or "cargo" ends as unknown.
  auto second_in = [&](std::initializer_list<std::string_view> list) { return w2 && one_of(*w2, list); };

  if (w1 == "gh") return Class::high_risk;
  if (w1 == "git") {
    if (second_in({"log", "tag", "diff", "show", "status", "branch", "remote", "describe", "rev-parse"})) {
      return Class::routine;
    }
    if (second_in({"push", "reset", "clean", "stash", "commit", "rebase"})) return Class::high_risk;
    return Class::unknown;
  }
  if (one_of(w1, {"npm", "bun", "pnpm", "yarn"})) {
    if (second_in({"test", "lint", "build", "typecheck"})) return Class::routine;
    // Comparing an empty optional with a word gives false, so w2 needs no separate check. "npm
    // run" without a script name is unknown.
    if (w2 == "run") return w3 && one_of(*w3, {"test", "lint", "build", "typecheck"}) ? Class::routine : Class::unknown;
    if (w2 == "publish") return Class::high_risk;
    return Class::unknown;
  }
  if (w1 == "cargo") {
    if (second_in({"fmt", "doc", "test", "check", "build", "clippy"})) return Class::routine;
    if (second_in({"publish", "install"})) return Class::high_risk;
    return Class::unknown;
  }
  // These programs are classed by name alone, with no look at their arguments, as are those in the
  // next line and gh above.
  if (one_of(w1, {"tsc", "eslint", "pytest", "rustfmt", "prettier"})) return Class::routine;
  if (one_of(w1, {"fly", "vercel", "railway", "wrangler"})) return Class::high_risk;
  // The hint can only raise the class to high_risk; "low" or "medium" leaves an unlisted program
  // unknown and never makes it routine.
  return risk_hint && *risk_hint == "high" ? Class::high_risk : Class::unknown;
}

}  // namespace trust
