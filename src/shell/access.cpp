// The shell's access decisions, kept free of GTK so they can be tested on their own.
#include "shell/access.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace shell {

bool is_app_origin(std::string_view uri) {
  // The slash ends the host: without it, a longer host name or a port that merely begins with the
  // origin's text would match too.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri == kAppOrigin || uri.starts_with(prefix);
}

bool is_allowed(const Context& context, std::string_view window, bool local, std::string_view command) {
  if (!command.starts_with("plugin:")) {
    // The program's own commands need no grant, only the first entry of the window table. The
    // empty check must come before `front()`, which is undefined on an empty span.
    return local && !context.windows.empty() && window == context.windows.front().label;
  }
  return std::any_of(context.access.begin(), context.access.end(), [&](const AccessGrant& g) {
    return g.command == command && g.window == window && (local || !g.local_only);
  });
}

// Walks both texts once and, on a mismatch, lets the latest '*' take one more character. For
// "a*bc" on "abbc", the star first takes nothing, "b" matches, then "c" meets the second "b"; the
// star takes the first "b" and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Going back to the latest star is enough, because any text an earlier star could still give
      // up can be taken by this one.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever pattern remains after trailing stars found no match.
  return p == pattern.size();
}

bool url_in_scope(std::span<const std::string_view> patterns, std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  std::string normalised(url);
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(normalised[i]);
    if (c <= 0x20 || c == 0x7f) return false;  // the desktop handler gets exactly one clean argument
    if (i < colon) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
      normalised[i] = static_cast<char>(std::tolower(c));
    }
  }
  // A web address needs a host after "//".
  std::string_view scheme = std::string_view(normalised).substr(0, colon);
  if (scheme == "http" || scheme == "https") {
    std::string_view rest = std::string_view(normalised).substr(colon + 1);
    // The order matters: the first two tests prove that a third character exists before `rest[2]`
    // is read.
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') return false;
  }
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, normalised); });
}

}  // namespace shell
