// Instruction documents: the canonical path is checked against the canonical Allowed Roots, then
// opened relative to a descriptor of its root with links refused, so a link swapped in after the
// check cannot lead outside. The file is read in chunks: every line is counted, the first 40 kept.
#include "harness/knowledge/instruction_docs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "harness/knowledge/context_render.hpp"
#include "harness/workspace_access.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace harness::context_builder {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_beneath(int dir_fd, const std::string& relative) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
}

// The open regular file at `canonical` inside `root`, or -1.
int open_checked(const std::string& root, const std::string& canonical) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  std::string relative = canonical.substr(root.size());
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (relative.empty()) return -1;
  int fd = open_beneath(dir.fd, relative);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lines of a stream with a bounded memory: only kept lines are held whole; the rest is checked
// as UTF-8 piece by piece and dropped.
struct LineReader {
  std::vector<std::string> kept;
  std::uint64_t total = 0;
  std::string current;  // the line being read (or, past the kept ones, its unchecked tail)
  bool valid = true;

  bool keeping() const { return kept.size() < kInstructionDocMaxLines; }

  // Checks and drops what lies before the last code point's start; the tail waits for more bytes.
  void check_prefix() {
    std::size_t cut = current.size();
    for (std::size_t back = 0; back < 4 && cut > 0; ++back) {
      --cut;
      if ((static_cast<unsigned char>(current[cut]) & 0xC0) != 0x80) break;
    }
    if (!util::is_valid_utf8(std::string_view(current).substr(0, cut))) valid = false;
    current.erase(0, cut);
  }

  void end_line() {
    if (!current.empty() && current.back() == '\r') current.pop_back();
    if (!util::is_valid_utf8(current)) valid = false;
    if (keeping()) kept.push_back(std::move(current));
    current.clear();
    ++total;
  }

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      current.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(nl + 1);
    }
    if (!keeping() && current.size() > 65536) check_prefix();
  }

  void finish() {
    if (!current.empty()) end_line();
  }
};

InstructionDocRenderItem excluded(const std::string& path, const char* reason) {
  InstructionDocRenderItem item;
  item.path = path;
  item.reason = reason;
  return item;
}

}  // namespace

std::vector<InstructionDocRenderItem> read_instruction_docs(const std::string& canonical_root,
                                                            const std::vector<std::string>& refs,
                                                            const std::vector<std::string>& allowed_roots) {
  const auto roots = util::paths::CanonicalRoots::resolve(allowed_roots);
  std::vector<InstructionDocRenderItem> items;
  for (const auto& ref : refs) {
    const std::string joined = util::paths::join(canonical_root, ref);
    auto canonical = workspace::resolve_path(joined);
    const std::string* root = nullptr;
    if (canonical) {
      for (const auto& r : roots) {
        if (util::paths::lies_under(*canonical, r)) {
          root = &r;
          break;
        }
      }
    }
    if (root == nullptr) {
      items.push_back(excluded(ref, "FILE_MISSING"));
      continue;
    }
    Fd file(open_checked(*root, *canonical));
    if (file.fd < 0) {
      items.push_back(excluded(ref, "FILE_MISSING"));
      continue;
    }
    LineReader reader;
    std::array<char, 16384> buffer{};
    bool read_failed = false;
    for (;;) {
      const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        read_failed = true;
        break;
      }
      if (n == 0) break;
      reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    reader.finish();
    if (read_failed || !reader.valid) {
      items.push_back(excluded(ref, "FILE_UNREADABLE"));
      continue;
    }
    InstructionDocRenderItem item;
    item.path = ref;
    item.total_lines = reader.total;
    item.truncated = reader.total > kInstructionDocMaxLines;
    item.lines = std::move(reader.kept);
    item.included = true;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace harness::context_builder
