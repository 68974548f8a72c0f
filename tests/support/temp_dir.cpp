// Temporary test folders under $TMPDIR, cleaned up even when a test left them unwritable.
#include "temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace test_support {

namespace {

std::filesystem::path temp_base() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') return std::filesystem::path(env);
  return std::filesystem::path("/tmp");
}

// Tests may leave read-only folders behind; give the owner access back so removal can proceed.
void make_writable(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (temp_base() / "vorlanthe-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // Canonical, so tests comparing resolved paths agree with what the code under test sees.
  std::error_code ec;
  root = std::filesystem::canonical(buffer.data(), ec);
  if (ec) root = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (ec) {
    make_writable(root);
    std::filesystem::remove_all(root, ec);
  }
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace test_support
