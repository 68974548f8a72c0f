// A temporary folder of its own for a benchmark run, with the application's settings and data
// kept inside it (HOME and the XDG folders point there) and an empty roots folder.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

inline std::string make_private_home(const std::filesystem::path& parent) {
  std::string dir = (parent / "vorlanthe-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "bench: cannot make a temporary folder in %s\n", parent.c_str());
    std::exit(1);
  }
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "/home/.local/share").c_str(), 1);
  std::filesystem::create_directories(dir + "/home");
  std::filesystem::create_directories(dir + "/roots");
  return dir;
}

}  // namespace bench
