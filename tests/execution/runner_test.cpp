// The bounded runner with real processes under bubblewrap.
#include "execution/runner.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sandbox_fixture.hpp"
#include "support/fixture_environment.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using execution_test::Sandboxed;

std::map<std::string, std::string> parse_environment(const std::string& block) {
  return test_support::fixture_environment(block);
}

// Waits for a file the fixture makes, with a bound generous enough for a slow machine.
bool wait_for_file(const fs::path& path) {
  return test_support::eventually([&] { return fs::exists(path) && fs::file_size(path) > 0; });
}

TEST(AppliedTimeout, ZeroRunsOneSecondAndTheBoundCapsTheRest) {
  struct Case {
    std::uint64_t requested;
    std::int64_t applied;
  };
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{30, 30}, Case{120, 120}, Case{121, 120}, Case{600, 120},
                 Case{UINT64_MAX, 120}}) {
    EXPECT_EQ(execution::applied_timeout(c.requested).count(), c.applied) << c.requested;
  }
}

TEST(Runner, AMissingBwrapRunsNothing) {
  execution::CommandRequest request;
  request.program = "true";
  request.resolved_executable = "/bin/true";
  request.cwd = "/";
  execution::RunnerSettings settings;
  settings.bwrap = "/nonexistent/bwrap";
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, execution::execute_bounded_command(request, nullptr, settings), boost::asio::use_future);
  io.run();
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "SANDBOX_UNAVAILABLE: Linux bubblewrap sandbox runner /usr/bin/bwrap is not available. Refusing unsandboxed "
            "command execution.");
}

TEST_F(Sandboxed, TheEnvironmentIsExactlyTheGivenMap) {
  auto req = request({"env"});
  req.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"LANG", "C.UTF-8"}, {"EMPTY", ""}};
  auto result = run(req);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(parse_environment(result->stdout_text), req.environment);  // no PWD, nothing of bwrap's
  EXPECT_EQ(result->exit_code, 0);
}

TEST_F(Sandboxed, RunsInTheGivenFolderWithAnEmptyStandardInputAndOnlyThreeDescriptors) {
  fs::create_directories(root / "sub dir");
  auto req = request({"cwd", "stdin", "fds"});
  req.cwd = (root / "sub dir").string();
  auto result = run(req);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, (root / "sub dir").string() + "\nstdin:0\n0 1 2\n");
  EXPECT_EQ(result->cwd, req.cwd);
  EXPECT_EQ(result->program, "fixture");
  EXPECT_EQ(result->resolved_binary, fixture.string());
  EXPECT_EQ(result->args, req.args);
}

TEST_F(Sandboxed, EachStreamKeepsAtMostTheCapAndSaysSo) {
  struct Case {
    std::vector<std::string> steps;
    std::size_t out_bytes;
    bool out_cut;
    std::size_t err_bytes;
    bool err_cut;
  };
  const std::vector<Case> cases = {
      {{"out", "500000"}, 500000, false, 0, false},
      {{"out", "500001"}, 500000, true, 0, false},
      {{"err", "500001", "out", "10"}, 10, false, 500000, true},
      {{"out", "3000000", "err", "3000000"}, 500000, true, 500000, true},  // both drained, no stall
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps[1]);
    auto result = run_steps(c.steps);
    ASSERT_TRUE(result) << result.error();
    std::string out_notice = c.out_cut ? std::string(execution::kStdoutTruncatedNotice) : "";
    std::string err_notice = c.err_cut ? std::string(execution::kStderrTruncatedNotice) : "";
    EXPECT_EQ(result->stdout_text, std::string(c.out_bytes, 'x') + out_notice);
    EXPECT_EQ(result->stderr_text, std::string(c.err_bytes, 'x') + err_notice);
    EXPECT_EQ(result->truncated, c.out_cut || c.err_cut);
    EXPECT_EQ(result->exit_code, 0);
  }
  EXPECT_EQ(execution::kStdoutTruncatedNotice.size(), 57u);
}

TEST_F(Sandboxed, InvalidUtf8IsReplaced) {
  auto result = run_steps({"raw", "61ff62c3"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(Sandboxed, ExitStatusesAndSignalDeaths) {
  struct Case {
    std::vector<std::string> steps;
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Case> cases = {
      {{"exit", "0"}, 0},     {{"exit", "3"}, 3},        {{"exit", "255"}, 255},
      {{"signal", "9"}, std::nullopt}, {{"signal", "15"}, std::nullopt}, {{"signal", "11"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps[0] + " " + c.steps[1]);
    auto result = run_steps(c.steps);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_FALSE(result->timed_out);
  }
}

// The helper words the reason itself, as the C library's strerror does, and answers as a shell
// would: 127 for a program that is not there, 126 for one that cannot run.
TEST_F(Sandboxed, AProgramThatCannotRunInsideAnswersLikeAShell) {
  const fs::path not_executable = root / "notes.txt";
  const fs::path no_format = root / "garbage";
  std::ofstream(not_executable) << "plain text\n";
  std::ofstream(no_format) << "\x7f" "ELF but nothing more";
  fs::permissions(no_format, fs::perms::owner_all);
  struct Case {
    fs::path program;
    int exit_code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {root / "no-such-program", 127, "No such file or directory"},
      {not_executable, 126, "Permission denied"},
      {no_format, 126, "Exec format error"},
      {root, 126, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto req = request({});
    req.resolved_executable = c.program.string();
    auto result = run(req);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->stderr_text, "vorlanthe-command-helper: cannot run " + c.program.string() + ": " + c.reason + "\n");
  }
}

TEST_F(Sandboxed, ATimeOutKillsTheWholeTree) {
  std::string marker = execution_test::unique_marker();
  auto req = request({"mark", marker, "spawn", "1", (root / "pid").string(), "sleep", "100"});
  req.timeout_secs = 5;  // time enough for the grandchild to start on a busy machine
  auto result = run(req);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_EQ(result->stdout_text, "");
  EXPECT_EQ(result->stderr_text, "EXEC_TIMEOUT: Process exceeded timeout limit of 5s and was killed.");
  EXPECT_FALSE(result->truncated);
  EXPECT_GE(result->duration_ms, 5000u);
  EXPECT_TRUE(fs::exists(root / "pid"));  // the grandchild had started
  EXPECT_EQ(execution_test::processes_marked_after_the_kill(marker), std::vector<int>{});
}

// A background child that keeps the pipes open, or one that left the group, ends with the command.
TEST_F(Sandboxed, NoBackgroundProcessSurvivesTheCommand) {
  for (std::string detach : {"0", "1"}) {
    SCOPED_TRACE("setsid " + detach);
    std::string marker = execution_test::unique_marker();
    fs::remove(root / "pid");
    auto result = run_steps({"mark", marker, "spawn", detach, (root / "pid").string(), "say", "parent done"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, "parent done\n");
    std::ifstream pid_file(root / "pid");
    int pid = 0;
    EXPECT_TRUE(pid_file >> pid);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(execution_test::processes_marked_after_the_kill(marker), std::vector<int>{});
  }
}

TEST_F(Sandboxed, ACancellationAlreadyRequestedStillStartsThenKills) {
  auto cancellation = execution::CommandCancellation::make();
  cancellation->cancel();
  auto result = run(request({"touch", (root / "started").string(), "sleep", "100"}), cancellation);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "EXEC_CANCELLED: Running command was cancelled");
}

TEST_F(Sandboxed, ACancellationDuringTheRunKillsEverything) {
  std::string marker = execution_test::unique_marker();
  auto cancellation = execution::CommandCancellation::make();
  fs::path pid = root / "pid";
  std::thread canceller([&] {
    if (wait_for_file(pid)) cancellation->cancel();
  });
  auto result = run(request({"mark", marker, "spawn", "1", pid.string(), "sleep", "100"}), cancellation);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "EXEC_CANCELLED: Running command was cancelled");
  EXPECT_EQ(execution_test::processes_marked_after_the_kill(marker), std::vector<int>{});
}

// Many runs racing their cancellation: every one ends, none leaves a process behind.
TEST_F(Sandboxed, CancellationRacesNeverLeaveAProcess) {
  std::string marker = execution_test::unique_marker();
  for (int i = 0; i < 40; ++i) {
    auto cancellation = execution::CommandCancellation::make();
    std::thread canceller([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i * 500));
      cancellation->cancel();
    });
    auto result = run(request({"mark", marker, "spawn", "1", (root / ("pid" + std::to_string(i))).string(), "sleep", "100"}),
                      cancellation);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "EXEC_CANCELLED: Running command was cancelled");
  }
  EXPECT_EQ(execution_test::processes_marked_after_the_kill(marker), std::vector<int>{});
}

TEST_F(Sandboxed, ABwrapThatCannotMakeTheSandboxIsNoCommandResult) {
  fs::copy_file(fixture, outside / "bwrap");
  auto with_fake = settings();
  with_fake.bwrap = (outside / "bwrap").string();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, execution::execute_bounded_command(request({"say", "ran"}), nullptr, with_fake),
                                      boost::asio::use_future);
  io.run();
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            std::string(execution::kSandboxUnavailable) +
                ": bwrap: No permissions to creating new namespace, likely because the kernel does not allow "
                "non-privileged user namespaces.");
}

TEST_F(Sandboxed, AMissingHelperIsNoSandbox) {
  auto without = settings();
  without.helper = (outside / "no-helper").string();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, execution::execute_bounded_command(request({"touch", (root / "ran").string()}), nullptr, without),
                                      boost::asio::use_future);
  io.run();
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("SANDBOX_UNAVAILABLE: ")) << result.error();
  EXPECT_FALSE(fs::exists(root / "ran"));
}

}  // namespace
