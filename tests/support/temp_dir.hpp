// A unique temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

struct TempDir {
  // Creates "vorlanthe-XXXXXX" under $TMPDIR (or /tmp); aborts the test binary if that fails.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return root; }
  // The path of a name inside the folder (not created).
  std::filesystem::path file(const std::string& name) const { return root / name; }
  std::string str() const { return root.string(); }

  std::filesystem::path root;
};

// Writes bytes to a file, creating parent folders; answers false on failure.
bool write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace test_support
