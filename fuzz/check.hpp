// What every fuzz target uses: a check that stops the run with a message (libFuzzer then keeps
// the input as a crash), and the test for the system's "CODE: message" error texts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void broken(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: broken promise: %s\n  %.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// An error text of the system: an upper-case code word (letters, digits, "_"), a colon and a
// blank, then a message.
inline bool is_coded_error(std::string_view text, std::string_view code = {}) {
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text.substr(0, colon)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return code.empty() || text.substr(0, colon) == code;
}

}  // namespace fuzz

// Checks an invariant; the detail (a std::string expression) is only built when it fails.
#define FUZZ_CHECK(cond, detail)                                      \
  do {                                                                \
    if (!(cond)) ::fuzz::broken(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
