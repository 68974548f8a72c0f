// What every fuzz target uses: a check that stops the run with a message (libFuzzer then keeps
// the input as a crash), and the test for the system's "CODE: message" error texts.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A new folder for a target's fixture tree (its real path), removed when the run ends; links in
// it are removed, never followed.
inline std::string fixture_folder(const char* name) {
  static std::string folder;
  std::string pattern = std::string("/tmp/vorlanthe-fuzz-") + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  std::error_code error;
  folder = std::filesystem::canonical(pattern, error).string();
  if (error) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

}  // namespace fuzz

// Checks an invariant; the detail (a std::string expression) is only built when it fails.
#define FUZZ_CHECK(cond, detail)                                      \
  do {                                                                \
    if (!(cond)) ::fuzz::broken(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
