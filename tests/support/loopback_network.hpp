// Runs the current test once more, as a child process in a network namespace of its own that has
// only loopback, for tests that must show no other host is ever contacted. The child sees the
// marker variable and runs the test's body; the parent gets everything the child printed.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support {

inline constexpr const char* kLoopbackOnlyMarker = "VORLANTHE_TEST_LOOPBACK_ONLY";

// True inside the child: the marker is set and loopback is the only network interface.
inline bool in_loopback_only_network() {
  if (std::getenv(kLoopbackOnlyMarker) == nullptr) return false;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  std::getline(dev, line);
  std::getline(dev, line);
  bool only_loopback = true;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    only_loopback = only_loopback && name == "lo";
  }
  return only_loopback;
}

// A new network namespace starts with loopback down.
inline bool bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

struct IsolatedRun {
  bool started = false;  // the test binary ran in the namespace (false: the namespace could not be made)
  int exit_status = -1;
  std::string output;  // the child's standard output and error together
};

inline IsolatedRun rerun_current_test_without_network() {
  IsolatedRun run;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || info == nullptr) return run;
  TempDir dir;
  const std::string log = dir.file("output").string();
  std::vector<std::string> args = {"/usr/bin/unshare"};
  if (::geteuid() != 0) args.push_back("--map-current-user");
  for (const std::string& a : {std::string("--net"), std::string("--"), std::string(self, static_cast<std::size_t>(n)),
                               "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()})
    args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kLoopbackOnlyMarker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.output = std::string("cannot start unshare: ") + std::strerror(spawned);
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.started = run.output.find("[==========] Running") != std::string::npos;
  return run;
}

// Runs the current test's body in a network namespace with only loopback. In the test as started
// it runs the test again there, takes over the child's verdict (skipped, passed or failed), hands
// back what the child printed and answers false: the test ends. In the child it brings loopback
// up and answers true: the body runs.
inline bool body_runs_with_only_loopback(std::string& printed) {
  if (in_loopback_only_network()) {
    const bool up = bring_up_loopback();
    EXPECT_TRUE(up);
    return up;
  }
  const IsolatedRun run = rerun_current_test_without_network();
  printed = run.output;
  [&] {
    if (!run.started) GTEST_SKIP() << "no network namespace here: " << run.output;
    EXPECT_EQ(run.exit_status, 0) << run.output;
    if (run.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }();
  return false;
}

}  // namespace test_support
