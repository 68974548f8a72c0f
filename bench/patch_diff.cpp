// The approval card's diff on two 5,000-line files (and 50,000 lines, to show the work grows
// with the size, not its square), beside `diff` on the same files, the two alternating round by
// round. Both sides read the two files; `diff` also pays for its process start, so the ratio is
// an upper bound for ours. Also: a patch whose long search text nearly matches everywhere, beside
// glibc's memmem doing the same search (linear in its input, as a search of ours must be).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "timing.hpp"
#include "files/patch.hpp"
#include "util/heap.hpp"

extern char** environ;

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::string text(std::filesystem::file_size(p), '\0');
  std::ifstream(p, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void run_diff(const std::string& a, const std::string& b) {
  const char* argv[] = {"diff", a.c_str(), b.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "diff", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Three shapes: no line in common (the worst case of a rescan per step), one line in ten changed,
// and equal files.
struct Shape {
  const char* name;
  std::string old_text, new_text;
};

std::vector<Shape> shapes(int count) {
  std::string distinct_old, distinct_new, sparse_new, same;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    distinct_old += "old line number " + n + " of the file\n";
    distinct_new += "new line number " + n + " of the file\n";
    sparse_new += (i % 10 == 5 ? "changed line " : "old line number ") + n + " of the file\n";
  }
  same = distinct_old;
  return {{"no line in common", distinct_old, distinct_new},
          {"one line in ten changed", distinct_old, sparse_new},
          {"equal files", distinct_old, same}};
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char pattern[] = "/tmp/vorlanthe-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const auto a = (dir / "old.txt").string(), b = (dir / "new.txt").string();

  for (int count : {5'000, 50'000}) {
    std::vector<double> ours;
    for (const auto& shape : shapes(count)) {
      write_all(a, shape.old_text);
      write_all(b, shape.new_text);
      const std::string label = std::to_string(count) + " lines, " + shape.name;
      std::printf("%s (%zu and %zu bytes)\n", label.c_str(), shape.old_text.size(), shape.new_text.size());
      ours.push_back(bench::compare_interleaved("compute_diff (read both files)", "diff (process)", rounds,
                             [&] {
                               const std::string o = read_all(a), n = read_all(b);
                               benchmark::DoNotOptimize(mutation::compute_diff(o, n));
                             },
                             [&] { run_diff(a, b); }));
    }
  }

  const std::string content(1'000'000, 'a');
  const std::string needle = std::string(2'000, 'a') + "b";
  std::printf("patch: 2 KB search text that nearly matches all through 1 MB of content\n");
  bench::compare_interleaved("apply_structured_patch", "memmem (glibc)", std::max(3, rounds / 5),
          [&] { benchmark::DoNotOptimize(mutation::apply_structured_patch(content, {{needle, "x", std::nullopt}})); },
          [&] { benchmark::DoNotOptimize(memmem(content.data(), content.size(), needle.data(), needle.size())); });

  std::filesystem::remove_all(dir);
  return 0;
}
