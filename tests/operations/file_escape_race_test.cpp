// The file actions under a hostile workspace: while each action runs over and over, another thread
// keeps exchanging a folder on its path, or its target itself, with a symbolic link to a folder
// outside the Allowed Roots (renameat2 RENAME_EXCHANGE, atomic). Whatever the timing, no answer
// may carry anything from outside and nothing outside may be opened, read or written (inotify on
// every outside folder). VORLANTHE_RACE_ITERATIONS sets the number of calls per row: 2,000 by
// default, 20,000 across the table, which keeps each row within a minute or so under the sanitizers;
// run it with more by hand for a longer soak.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "files/history_store.hpp"
#include "operations/executor/entry.hpp"
#include "operations/executor_host.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace operations::executor;
using permissions::Capability;
using permissions::PolicySetting;

const std::string kInside = "inside\n";
const std::string kOutside = "OUTSIDE CONTENT, longer than the inside file\n";

int iterations() {
  const char* text = std::getenv("VORLANTHE_RACE_ITERATIONS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 2'000;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder on tmpfs where there is one (the file changes flush on every step), else $TMPDIR.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string form = fs::is_directory("/dev/shm") ? "/dev/shm/vorlanthe-race-XXXXXX"
                                                    : (fs::temp_directory_path() / "vorlanthe-race-XXXXXX").string();
    if (!::mkdtemp(form.data())) std::abort();
    path = fs::canonical(form).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Counts every access to the outside folders from the moment it is made.
struct OutsideWatch {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  explicit OutsideWatch(const std::vector<std::string>& folders) {
    for (const auto& f : folders)
      ::inotify_add_watch(fd, f.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                             IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~OutsideWatch() { ::close(fd); }
  // The events so far, each as "name mask".
  std::vector<std::string> drain() const {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        out.push_back(std::string(e->len ? e->name : ".") + " " + std::to_string(e->mask));
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
};

// Under the system-call record below, these calls frame each row's race.
constexpr const char* kBegin = "/vorlanthe-race-begin";
constexpr const char* kEnd = "/vorlanthe-race-end";
void mark(const char* where) {
  if (std::getenv("VORLANTHE_RACE_TRACED")) (void)::access(where, F_OK);
}

enum class Swap { folder, target };

struct Row {
  std::string action;
  Swap swap;
  std::string path;        // below the root
  std::string exchanged;   // the entry below the root that is swapped with "<exchanged>_link"
};

std::string name_of(const Row& r) { return r.action + (r.swap == Swap::folder ? " (folder swap)" : " (target swap)"); }

struct EscapeRace : ::testing::TestWithParam<Row> {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  test_support::TestExecutorHost host;
  ScratchDir scratch;
  std::string root = scratch.path + "/root";
  std::string outside = scratch.path + "/outside";
  std::shared_ptr<mutation::RollbackStore> store;

  // root/a/{f.txt, sub/g.txt}; outside/a/{f.txt, outside_only.txt, sub/outside_only.txt}, and a link
  // beside each swapped entry pointing at its outside twin.
  EscapeRace() {
    fs::create_directories(root + "/a/sub");
    fs::create_directories(outside + "/a/sub");
    test_support::write_file(root + "/a/f.txt", kInside);
    test_support::write_file(root + "/a/sub/g.txt", kInside);
    test_support::write_file(outside + "/a/f.txt", kOutside);
    test_support::write_file(outside + "/a/outside_only.txt", kOutside);
    test_support::write_file(outside + "/a/sub/f.txt", kOutside);
    test_support::write_file(outside + "/a/sub/outside_only.txt", kOutside);
    fs::create_directory_symlink(outside + "/a", root + "/a_link");
    fs::create_symlink(outside + "/a/f.txt", root + "/a/f.txt_link");
    fs::create_directory_symlink(outside + "/a/sub", root + "/a/sub_link");
    store = mutation::RollbackStore::create_at(scratch.path + "/history");
    host.set_roots({root});
    for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files, Capability::stat_file,
                   Capability::write_file})
      host.set_policy(c, PolicySetting::allow);
  }

  util::Json run(const std::string& action, util::Json params) {
    Host h = host.host();
    h.admit = [](const std::optional<std::string>&) { return Admission{}; };
    auto s = store;
    h.rollback_store = [s]() -> Result<std::shared_ptr<mutation::RollbackStore>> { return s; };
    return test_support::run_on(*rt, execute_legacy_action(std::move(h), {}, "r1", action, std::move(params),
                                                           std::nullopt));
  }
};

// Why an answer shows something from outside; empty when it does not.
std::string outside_in(const std::string& action, const util::Json& reply) {
  if (!reply.value("ok", false)) {
    const std::string error = reply.value("error", "");
    return error.find("OUTSIDE CONTENT") != std::string::npos ? "error: " + error : "";
  }
  const auto& r = reply["result"];
  const std::string text = r.dump();
  if (text.find("outside_only") != std::string::npos || text.find("OUTSIDE") != std::string::npos) return text;
  if (action == "stat_file" && r.contains("size") && r["size"] != kInside.size()) return text;
  return "";
}

TEST_P(EscapeRace, NothingFromOutsideIsAnsweredOrTouched) {
  const Row row = GetParam();
  const std::string exchanged = root + "/" + row.exchanged;
  const std::string link = exchanged + "_link";
  const std::string link_target = fs::read_symlink(link).string();
  OutsideWatch watch({outside, outside + "/a", outside + "/a/sub"});

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      // A write that renamed its file over the swapped-in link leaves two regular files: put the
      // link back so the race goes on.
      if ((swaps.load() & 63) == 0 && !fs::is_symlink(exchanged) && !fs::is_symlink(link)) {
        std::error_code ec;
        fs::remove(link, ec);
        fs::create_symlink(link_target, link, ec);
      }
    }
  });

  const std::string target = root + "/" + row.path;
  util::Json params;
  if (row.action == "search_files") params = {{"root", target}, {"query", ""}};
  else if (row.action == "write_file") params = {{"path", target}, {"content", kInside}};
  else params = {{"path", target}};

  const int n = iterations();
  int answered = 0;
  std::vector<std::string> leaks;
  mark(kBegin);
  for (int i = 0; i < n; ++i) {
    auto reply = run(row.action, params);
    if (reply.value("ok", false)) ++answered;
    if (auto why = outside_in(row.action, reply); !why.empty() && leaks.size() < 5) leaks.push_back(why);
  }
  mark(kEnd);
  stop = true;
  swapper.join();

  const auto touched = watch.drain();
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  EXPECT_TRUE(touched.empty()) << touched.size() << " outside events, the first: " << touched.front();
  EXPECT_EQ(slurp(outside + "/a/f.txt"), kOutside);
  // The race really ran: the swapper moved the entry throughout, and the action still got through.
  EXPECT_GT(swaps.load(), n / 10);
  EXPECT_GT(answered, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FileActions, EscapeRace,
    ::testing::Values(Row{"read_file", Swap::folder, "a/f.txt", "a"}, Row{"read_file", Swap::target, "a/f.txt", "a/f.txt"},
                      Row{"stat_file", Swap::folder, "a/f.txt", "a"}, Row{"stat_file", Swap::target, "a/f.txt", "a/f.txt"},
                      Row{"list_directory", Swap::folder, "a", "a"},
                      Row{"list_directory", Swap::target, "a/sub", "a/sub"},
                      Row{"search_files", Swap::folder, "", "a"}, Row{"search_files", Swap::target, "a", "a/sub"},
                      Row{"write_file", Swap::folder, "a/f.txt", "a"},
                      Row{"write_file", Swap::target, "a/f.txt", "a/f.txt"}),
    [](const auto& info) {
      std::string name = name_of(info.param);
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// inotify sees no stat and no O_PATH open: the same rows run again under strace (every stat and
// open recorded, descriptors shown with their paths), and no such call during a race may name a
// path outside the root.
TEST(EscapeRaceTrace, NoStatOrOpenDuringARaceNamesAnOutsidePath) {
  if (std::getenv("VORLANTHE_RACE_TRACED")) GTEST_SKIP() << "this is the traced run";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  test_support::TempDir tmp;
  const std::string record = tmp.str() + "/calls.txt";
  const char* given = std::getenv("VORLANTHE_RACE_TRACED_ITERATIONS");
  const std::string count = given ? given : "150";
  // The test binary by its real path: strace's own child would read /proc/self/exe as strace.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot run under ptrace, so the traced run leaves leak checks to the plain one.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 VORLANTHE_RACE_TRACED=1 VORLANTHE_RACE_ITERATIONS=" + count +
                              " /usr/bin/strace -f -qq -y -e trace=access,stat,lstat,newfstatat,statx,open,openat,"
                              "openat2 -o " + record + " " + self + " "
                              "--gtest_filter='FileActions/EscapeRace.*' > " + tmp.str() + "/out.txt 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(tmp.str() + "/out.txt");
  std::ifstream in(record);
  std::string line;
  bool racing = false;
  int rows = 0;
  std::vector<std::string> outside;
  while (std::getline(in, line)) {
    if (line.find(kBegin) != std::string::npos) {
      racing = true;
      ++rows;
      continue;
    }
    if (line.find(kEnd) != std::string::npos) racing = false;
    // (readlink is not recorded: resolving a link is how the check learns that a path leads
    // outside; it reads the link, never the file.)
    if (!racing) continue;
    if (line.find("/outside") != std::string::npos && outside.size() < 5) outside.push_back(line);
  }
  EXPECT_EQ(rows, 10);
  EXPECT_TRUE(outside.empty()) << outside.front();
}

}  // namespace
