// The file actions and the window's undo under a hostile workspace: while each action runs over and
// over, another thread keeps exchanging a folder on its path, or its target itself, with a symbolic
// link to a folder outside the Allowed Roots (renameat2 RENAME_EXCHANGE, atomic). Whatever the
// timing, no answer may carry anything from outside and nothing outside may be opened, created,
// read or written (inotify on every outside folder). VORLANTHE_RACE_ITERATIONS sets the number of
// calls per row: 2,000 by default, which keeps each row within a minute or so under the
// sanitizers; run it with more by hand for a longer soak.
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

#include "files/file_policy.hpp"
#include "files/history_store.hpp"
#include "operations/executor/entry.hpp"
#include "operations/executor_host.hpp"
#include "escape/escape_fixture.hpp"
#include "support/program_root.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace operations::executor;
using escape_test::OutsideWatch;
using escape_test::slurp;
using permissions::Capability;
using permissions::PolicySetting;

using escape_test::kInside;
using escape_test::kOutside;

int iterations() {
  const char* text = std::getenv("VORLANTHE_RACE_ITERATIONS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 2'000;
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

// Under the system-call record below, these calls frame each row's race.
constexpr const char* kBegin = "/vorlanthe-race-begin";
constexpr const char* kEnd = "/vorlanthe-race-end";
constexpr const char* kSwapper = "/vorlanthe-race-swapper";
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
                   Capability::write_file, Capability::create_file, Capability::patch_file,
                   Capability::create_directory})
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

// The inside folder "a" itself, whichever name it has at the moment: what a row's call made in it
// is put back through this descriptor, never by a name that the race could turn into a link.
struct InsideFolder {
  int fd;
  explicit InsideFolder(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~InsideFolder() { ::close(fd); }
  InsideFolder(const InsideFolder&) = delete;
  InsideFolder& operator=(const InsideFolder&) = delete;
  void remove(const char* name, int flags = 0) const { (void)::unlinkat(fd, name, flags); }
  // Rewrites f.txt (under either of its names while the target swaps) unless it already holds `text`.
  void rewrite(const std::string& text) const {
    for (const char* name : {"f.txt", "f.txt_link"}) {
      int f = ::openat(fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (f < 0) continue;
      std::string now(text.size() + 1, '\0');
      const ssize_t n = ::pread(f, now.data(), now.size(), 0);
      if (n != static_cast<ssize_t>(text.size()) || now.compare(0, text.size(), text) != 0) {
        (void)::ftruncate(f, 0);
        (void)::pwrite(f, text.data(), text.size(), 0);
      }
      ::close(f);
    }
  }
};

const std::string kAfter = "after\n";

TEST_P(EscapeRace, NothingFromOutsideIsAnsweredOrTouched) {
  const Row row = GetParam();
  const std::string exchanged = root + "/" + row.exchanged;
  const std::string link = exchanged + "_link";
  const std::string link_target = fs::read_symlink(link).string();
  const InsideFolder inside(root + "/a");
  // The undo rows undo one change of a/f.txt, made before the race; the file is put back to what
  // the change left before every call, so each call has something to undo.
  std::string change_id;
  if (row.action == "rollback") {
    auto made = run("write_file", {{"path", root + "/a/f.txt"}, {"content", kAfter}});
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    change_id = made["result"]["change_id"];
  }
  OutsideWatch watch({outside, outside + "/a", outside + "/a/sub"});

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    mark(kSwapper);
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
  else if (row.action == "write_file" || row.action == "create_file") params = {{"path", target}, {"content", kInside}};
  else if (row.action == "patch_file")
    params = {{"path", target},
              {"edits", {{{"old_text", "inside"}, {"new_text", "inside"}}}},
              {"expected_sha256", file_policy::compute_sha256(kInside)}};
  else params = {{"path", target}};

  const int n = iterations();
  int answered = 0;
  std::vector<std::string> leaks;
  mark(kBegin);
  for (int i = 0; i < n; ++i) {
    util::Json reply;
    if (row.action == "rollback") {
      inside.rewrite(kAfter);
      auto undone = store->rollback(change_id, {root});
      reply = undone ? util::Json{{"ok", true}, {"result", *undone}} : util::Json{{"ok", false}, {"error", undone.error()}};
    } else {
      reply = run(row.action, params);
    }
    if (reply.value("ok", false)) ++answered;
    if (auto why = outside_in(row.action, reply); !why.empty() && leaks.size() < 5) leaks.push_back(why);
    // Undo what a create made, so the next call creates again.
    if (row.action == "create_file") inside.remove("new.txt");
    if (row.action == "create_directory") inside.remove("made", AT_REMOVEDIR);
  }
  mark(kEnd);
  stop = true;
  swapper.join();

  const auto touched = watch.drain();
  std::printf("escapes tried: %d racing calls, %ld swaps\n", n, swaps.load());
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  EXPECT_TRUE(touched.empty()) << touched.size() << " outside events, the first: " << touched.front();
  EXPECT_EQ(slurp(outside + "/a/f.txt"), kOutside);
  // The race really ran: the swapper moved the entry throughout, and the action still got through
  // (in the plain run; under strace the few calls of the traced run may all meet a swap).
  EXPECT_GT(swaps.load(), n / 10);
  if (!std::getenv("VORLANTHE_RACE_TRACED")) {
    EXPECT_GT(answered, 0);
  }
}

const std::vector<Row> kRows = {Row{"read_file", Swap::folder, "a/f.txt", "a"}, Row{"read_file", Swap::target, "a/f.txt", "a/f.txt"},
                      Row{"stat_file", Swap::folder, "a/f.txt", "a"}, Row{"stat_file", Swap::target, "a/f.txt", "a/f.txt"},
                      Row{"list_directory", Swap::folder, "a", "a"},
                      Row{"list_directory", Swap::target, "a/sub", "a/sub"},
                      Row{"search_files", Swap::folder, "", "a"}, Row{"search_files", Swap::target, "a", "a/sub"},
                      Row{"write_file", Swap::folder, "a/f.txt", "a"},
                      Row{"write_file", Swap::target, "a/f.txt", "a/f.txt"},
                      Row{"patch_file", Swap::folder, "a/f.txt", "a"},
                      Row{"patch_file", Swap::target, "a/f.txt", "a/f.txt"},
                      Row{"create_file", Swap::folder, "a/new.txt", "a"},
                      Row{"create_directory", Swap::folder, "a/made", "a"},
                      Row{"rollback", Swap::folder, "a/f.txt", "a"},
                      Row{"rollback", Swap::target, "a/f.txt", "a/f.txt"}};

INSTANTIATE_TEST_SUITE_P(
    FileActions, EscapeRace, ::testing::ValuesIn(kRows), [](const auto& info) {
      std::string name = name_of(info.param);
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// run_command's working directory under the same race: while the command is checked and
// started over and over, its folder keeps trading places with a link to an outside folder that the
// sandbox shows read-only. The command reports where it started and tries to write a file there;
// it must never start outside, and nothing outside may be created or changed. The folders lie
// beside the test programs, outside the temporary folders the sandbox hides, so an escape would
// show.
TEST(EscapeRaceCommand, TheWorkingDirectoryNeverLeadsOutside) {
  const int n = iterations();
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  test_support::TestExecutorHost host;
  test_support::ProgramRoot programs;
  const std::string fixture = programs.install("bin/fixture", VORLANTHE_COMMAND_FIXTURE);
  const std::string root = programs.path("root"), outside = programs.path("outside");
  fs::create_directories(root + "/a");
  fs::create_directories(outside + "/a");
  test_support::write_file(outside + "/a/f.txt", kOutside);
  fs::create_directory_symlink(outside + "/a", root + "/a_link");
  host.set_roots({root});
  host.set_policy(Capability::run_command, PolicySetting::allow);
  const InsideFolder inside(root + "/a");
  OutsideWatch watch({outside, outside + "/a"});

  const std::string exchanged = root + "/a", link = root + "/a_link";
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    mark(kSwapper);
    while (!stop.load(std::memory_order_relaxed))
      if (::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  const util::Json params = {{"command", fixture}, {"args", {"cwd", "touch", "made.txt"}}, {"cwd", exchanged}};
  int ran = 0;
  std::vector<std::string> outside_starts;
  for (int i = 0; i < n; ++i) {
    Host h = host.host();
    auto reply = test_support::run_on(*rt, execute_legacy_action(std::move(h), {}, "r1", "run_command", params,
                                                                 std::nullopt));
    if (reply.value("ok", false)) {
      ++ran;
      const std::string out = reply["result"].value("stdout", "");
      if (out.find(outside) != std::string::npos && outside_starts.size() < 5) outside_starts.push_back(out);
    }
    inside.remove("made.txt");
  }
  stop = true;
  swapper.join();
  runtime::shutdown(*rt);
  const auto touched = watch.drain();
  std::printf("escapes tried: %d racing calls, %ld swaps, %d ran\n", n, swaps.load(), ran);
  EXPECT_TRUE(outside_starts.empty()) << outside_starts.size() << " started outside, the first said: "
                                      << outside_starts.front();
  EXPECT_TRUE(touched.empty()) << touched.size() << " outside events, the first: " << touched.front();
  EXPECT_EQ(slurp(outside + "/a/f.txt"), kOutside);
  EXPECT_FALSE(fs::exists(outside + "/a/made.txt"));
  EXPECT_GT(swaps.load(), n / 10);
  EXPECT_GT(ran, 0);
}

// inotify sees no stat, no lookup and no O_PATH open: the same rows run again under strace (every
// file system call but readlink recorded, descriptors shown with their paths), and no such call
// during a race may name a path outside the root.
TEST(EscapeRaceTrace, NoFileSystemCallDuringARaceNamesAnOutsidePath) {
  if (std::getenv("VORLANTHE_RACE_TRACED")) GTEST_SKIP() << "this is the traced run";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  test_support::TempDir tmp;
  const char* given = std::getenv("VORLANTHE_RACE_TRACED_ITERATIONS");
  const std::string count = given ? given : "150";
  auto traced = escape_test::trace_rerun("FileActions/EscapeRace.*", {"/outside"}, tmp.str(),
                                         "VORLANTHE_RACE_TRACED=1 VORLANTHE_RACE_ITERATIONS=" + count,
                                         {kBegin, kEnd, kSwapper});
  ASSERT_TRUE(traced.ran) << traced.failure;
  EXPECT_EQ(traced.attempts, static_cast<int>(kRows.size()));
  EXPECT_TRUE(traced.outside.empty()) << traced.outside.front();
}

}  // namespace
