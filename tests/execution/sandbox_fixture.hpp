// Real commands under bubblewrap: a folder outside the temporary folders with an Allowed Root
// holding a copy of the fixture program, a fake home and a folder outside every root, and a way
// to run the fixture through the runner. Tests that spawn skip where bwrap cannot make a sandbox.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/runner.hpp"

namespace execution_test {

// Why bwrap cannot make a sandbox here, or none when it can.
std::optional<std::string> sandbox_missing_reason();

// The place the tests make their folders in: under the build tree, or ~/.cache for a build in /tmp.
std::filesystem::path test_roots_base();

struct Sandboxed : ::testing::Test {
  void SetUp() override;
  void TearDown() override;

  // A request to run the fixture copy with these steps, in the root, with a small environment.
  execution::CommandRequest request(std::vector<std::string> steps) const;
  execution::RunnerSettings settings() const;
  Result<execution::ExecutionResult> run(execution::CommandRequest request,
                                         std::shared_ptr<execution::CommandCancellation> cancellation = nullptr) const;
  Result<execution::ExecutionResult> run_steps(std::vector<std::string> steps) const { return run(request(std::move(steps))); }

  std::filesystem::path base;     // removed at the end
  std::filesystem::path root;     // the Allowed Root
  std::filesystem::path home;     // the fake home (not a root)
  std::filesystem::path outside;  // neither a root nor hidden
  std::filesystem::path fixture;  // the fixture's copy inside the root
};

// Processes on this machine whose command line holds `marker`.
std::vector<int> processes_marked(const std::string& marker);
// The same, once the processes of a killed sandbox have had a generous while to end.
std::vector<int> processes_marked_after_the_kill(const std::string& marker);

std::string unique_marker();

}  // namespace execution_test
