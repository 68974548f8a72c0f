// The bounded command runner (body in progress: the sandbox launch lands next).
#include "execution/runner.hpp"

#include <algorithm>

namespace execution {

std::chrono::seconds applied_timeout(std::uint64_t requested_secs) {
  if (requested_secs == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min(requested_secs, kMaxTimeoutSecs));
}

std::string default_helper_path() { return "vorlanthe-command-helper"; }

boost::asio::awaitable<Result<ExecutionResult>> execute_bounded_command(
    CommandRequest, std::shared_ptr<CommandCancellation>, RunnerSettings) {
  co_return fail(std::string(kSandboxUnavailable));
}

}  // namespace execution
