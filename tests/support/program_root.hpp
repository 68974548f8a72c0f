// A folder for programs a test runs or resolves: beside the test binary, outside the temporary
// folders (a program under them is refused), removed when the test ends.
#pragma once

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

// Where tests keep the programs they run when their build folder lies in a temporary folder
// (programs there are refused): a folder of the machine's cache, which the sandbox shows read-only
// like any system folder, or the account's own cache where that one cannot be written. The
// account's home is the last choice, since the sandbox hides it.
inline std::filesystem::path folder_for_test_programs(const std::filesystem::path& preferred) {
  const std::string text = preferred.string();
  if (!text.starts_with("/tmp") && !text.starts_with("/var/tmp")) return preferred;
  if (::access("/var/cache", W_OK) == 0) return "/var/cache/vorlanthe-tests";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache";
}

struct ProgramRoot {
  std::filesystem::path root;

  ProgramRoot() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::filesystem::path base = n > 0 ? std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path()
                                       : std::filesystem::current_path();
    base = folder_for_test_programs(base);
    std::filesystem::create_directories(base / "program-roots");
    std::string pattern = (base / "program-roots" / "root-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = std::filesystem::canonical(pattern);
  }
  ~ProgramRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ProgramRoot(const ProgramRoot&) = delete;
  ProgramRoot& operator=(const ProgramRoot&) = delete;

  std::string path(const std::string& name) const { return (root / name).string(); }
  std::string str() const { return root.string(); }

  // A copy of a real executable under `name` (parents created), mode 0755.
  std::string install(const std::string& name, const std::string& from = "/bin/true") const {
    const auto target = root / name;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target.string();
  }
};

}  // namespace test_support
