// The reading actions against the tools that do the same job, measured in turns in one run:
//  - search_files over a generated tree of 100,000 files against `find TREE -name PATTERN`. One
//    search examines at most 5,000 entries, so the tree is 25 folders of 40 subfolders of 100
//    files (4,040 entries each, within that bound and the depth bound), one search per folder; find
//    walks the whole tree in one process. Both examine the same 101,000 entries and must report the
//    same matches.
//  - read_file of a 1,000,000-byte text file (the largest that may be read) against an
//    in-process read of the whole file and its SHA-256 (OpenSSL EVP), the same work without two
//    process starts, and against `cat FILE | sha256sum`: all read the whole file and hash it, and
//    must agree on the hash.
// The actions run through the executor entry with the permission set to allow and no workspace, so
// the figure is what an agent's call costs on this computer; the tools are started directly (no
// shell). Wall time per round, the ratio per round and its median and spread are printed.
//
//   bench_files_reads [rounds, default 15] [reads per round, default 20] [folder, default the temp folder]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "timing.hpp"
#include "operations/executor/entry.hpp"
#include "permissions/approvals.hpp"
#include "runtime/runtime.hpp"
#include "util/heap.hpp"

extern char** environ;

namespace {

using permissions::Capability;

constexpr int kFolders = 25;
constexpr int kSubfolders = 40;
constexpr int kFilesPerSubfolder = 100;
constexpr int kRustEvery = 1000;  // one file in a thousand is a match: 4 per folder, 100 in all
constexpr std::size_t kReadBytes = 1'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_files_reads: %s\n", what.c_str());
  std::exit(1);
}

void touch(const std::string& path, const std::string& bytes = {}) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    die("cannot write " + path);
  ::close(fd);
}

// Names like a source tree: mostly .txt, every thousandth file .rs.
void make_tree(const std::string& tree) {
  int n = 0;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = tree + "/pkg" + std::to_string(f);
    std::filesystem::create_directories(folder);
    for (int s = 0; s < kSubfolders; ++s) {
      const std::string sub = folder + "/mod" + std::to_string(s);
      std::filesystem::create_directory(sub);
      for (int i = 0; i < kFilesPerSubfolder; ++i, ++n)
        touch(sub + "/file_" + std::to_string(n) + (n % kRustEvery == 0 ? ".rs" : ".txt"));
    }
  }
}

// Valid UTF-8 text with some multi-byte characters, as a source file has.
std::string text_of(std::size_t size) {
  const std::string line = "    let naïve_value = compute(\"café\", 42); // résumé of the step\n";
  std::string out;
  while (out.size() + line.size() <= size) out += line;
  out.append(size - out.size(), 'x');
  return out;
}

struct Host {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(2);
  operations::executor::Settings settings;
  permissions::ApprovalManager approvals = permissions::ApprovalManager::make();

  explicit Host(std::string root) {
    settings.device_id = "bench-device";
    settings.allowed_roots = {std::move(root)};
    for (auto c : {Capability::read_file, Capability::search_files})
      settings.permissions.set_policy(c, permissions::PolicySetting::allow);
  }

  util::Json run(const std::string& action, util::Json params) {
    operations::executor::Host h;
    h.settings = [this] { return settings; };
    h.session_grants = [] { return std::vector<permissions::SessionGrant>{}; };
    h.approvals = [this]() -> Result<permissions::ApprovalManager> { return approvals; };
    auto work = operations::executor::execute_legacy_action(std::move(h), {}, "bench", action, std::move(params),
                                                            std::nullopt);
    auto reply = boost::asio::co_spawn(runtime::executor(*rt), std::move(work), boost::asio::use_future).get();
    if (reply.value("ok", false) != true) die(action + " failed: " + reply.dump());
    return reply;
  }
};

// Starts `argv` with its stdin and stdout on the given descriptors (-1: inherited).
pid_t start(const std::vector<std::string>& argv, int in, int out, const std::vector<int>& close_in_child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      die("cannot read a tool's output");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void reap(pid_t pid, const char* what) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(std::string(what) + " did not succeed");
}

// `find TREE -name PATTERN`: the number of names it printed.
std::size_t find_names(const std::string& tree, const std::string& pattern) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = start({"find", tree, "-name", pattern}, -1, p[1], {});
  ::close(p[1]);
  std::string out = drain(p[0]);
  ::close(p[0]);
  reap(pid, "find");
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

// `cat FILE | sha256sum`: the hash it printed.
std::string cat_sha256(const std::string& file) {
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) die("pipe");
  pid_t cat = start({"cat", file}, -1, a[1], {});
  pid_t sum = start({"sha256sum"}, a[0], b[1], {});
  ::close(a[0]);
  ::close(a[1]);
  ::close(b[1]);
  std::string out = drain(b[0]);
  ::close(b[0]);
  reap(cat, "cat");
  reap(sum, "sha256sum");
  return out.substr(0, 64);
}

// The file read whole in this process and hashed with OpenSSL's SHA-256: its hash in hex.
std::string read_sha256(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + file);
  std::string bytes = drain(fd);
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) die("sha256");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::size_t search_tree(Host& host, const std::string& tree, const std::string& query) {
  std::size_t matches = 0;
  for (int f = 0; f < kFolders; ++f) {
    auto reply = host.run("search_files", {{"root", tree + "/pkg" + std::to_string(f)}, {"query", query}, {"limit", 200}});
    const auto& r = reply["result"];
    if (r["truncated"] == true) die("a search was cut short: the tree no longer fits the search bounds");
    matches += r["matches"].size();
  }
  return matches;
}

struct Series {
  const char* title;
  std::vector<double> ours, theirs, ratios;

  void add(double o, double t) {
    ours.push_back(o);
    theirs.push_back(t);
    ratios.push_back(o / t);
  }
  void summary(const char* our_name, const char* their_name, const char* unit) const {
    std::printf("%s: %s median %.2f %s, %s median %.2f %s; ratio median %.2fx, spread %.2fx to %.2fx over %zu rounds\n",
                title, our_name, bench::median(ours), unit, their_name, bench::median(theirs), unit, bench::median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                ratios.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int reads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::filesystem::path parent = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();

  std::string dir = (parent / "vorlanthe-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) die("cannot make a temporary folder in " + parent.string());
  dir = std::filesystem::canonical(dir).string();
  const std::string tree = dir + "/tree";
  const std::string file = dir + "/big.txt";
  make_tree(tree);
  touch(file, text_of(kReadBytes));

  Host host(dir);
  struct Query {
    std::string ours, find_pattern;
  };
  const std::vector<Query> queries = {{"*.rs", "*.rs"}, {"file_4200", "*file_4200*"}};

  // Warm the caches on both sides and check that both did the same work.
  for (const auto& q : queries) {
    std::size_t ours = search_tree(host, tree, q.ours), theirs = find_names(tree, q.find_pattern);
    if (ours != theirs) die("search and find disagree for " + q.ours + ": " + std::to_string(ours) + " vs " + std::to_string(theirs));
    std::printf("query %-10s %zu matches on both sides\n", q.ours.c_str(), ours);
  }
  auto read_once = [&] { return host.run("read_file", {{"path", file}})["result"]["sha256"].get<std::string>(); };
  if (read_once() != cat_sha256(file)) die("read_file and sha256sum disagree on the hash");
  if (read_once() != read_sha256(file)) die("read_file and the in-process SHA-256 disagree on the hash");
  std::printf("folder %s: %d files in %d folders, read file of %zu bytes\n", parent.c_str(),
              kFolders * kSubfolders * kFilesPerSubfolder, kFolders, kReadBytes);

  std::vector<Series> search(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) search[i].title = i == 0 ? "search glob" : "search substring";
  Series read{"read 1 MB", {}, {}, {}};
  Series read_inproc{"read 1 MB", {}, {}, {}};
  std::printf("round  %s\n",
              "search ms (ours/find) per query, read ms per read (ours/in-process read+SHA-256, ours/cat|sha256sum)");
  for (int round = 0; round < rounds; ++round) {
    std::printf("%5d", round + 1);
    // The side that goes first alternates, so a slow moment of the machine falls on both alike.
    const bool ours_first = round % 2 == 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      double o = 0, t = 0;
      auto run_ours = [&] { o = bench::run_ms([&] { search_tree(host, tree, queries[i].ours); }); };
      auto run_theirs = [&] { t = bench::run_ms([&] { find_names(tree, queries[i].find_pattern); }); };
      if (ours_first) {
        run_ours();
        run_theirs();
      } else {
        run_theirs();
        run_ours();
      }
      search[i].add(o, t);
      std::printf("  %7.2f/%7.2f %5.2fx", o, t, o / t);
    }
    double o = 0, t = 0, p = 0;
    // The three in turns, the one that goes first moving on each time.
    for (int k = 0; k < reads; ++k) {
      for (int turn = 0; turn < 3; ++turn) {
        switch ((k + round + turn) % 3) {
          case 0: o += bench::run_ms(read_once); break;
          case 1: p += bench::run_ms([&] { read_sha256(file); }); break;
          default: t += bench::run_ms([&] { cat_sha256(file); }); break;
        }
      }
    }
    read_inproc.add(o / reads, p / reads);
    read.add(o / reads, t / reads);
    std::printf("  %6.3f/%6.3f %5.2fx  %6.3f/%6.3f %5.2fx\n", o / reads, p / reads, o / p, o / reads, t / reads, o / t);
  }
  for (const auto& s : search) s.summary("search_files x25", "find", "ms");
  read_inproc.summary("read_file", "in-process read + SHA-256", "ms");
  read.summary("read_file", "cat | sha256sum", "ms");

  // How much of the tools' time is only starting them: the same runs over nothing.
  const std::string empty_dir = dir + "/empty", empty_file = dir + "/empty.txt";
  std::filesystem::create_directory(empty_dir);
  touch(empty_file);
  std::vector<double> find_floor, cat_floor;
  for (int k = 0; k < reads; ++k) {
    find_floor.push_back(bench::run_ms([&] { find_names(empty_dir, "*.rs"); }));
    cat_floor.push_back(bench::run_ms([&] { cat_sha256(empty_file); }));
  }
  std::printf("start-up alone (over an empty folder / file): find median %.2f ms, cat | sha256sum median %.2f ms\n",
              bench::median(find_floor), bench::median(cat_floor));

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
