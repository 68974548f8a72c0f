// The cancellation handle of one running command: a flag the runner watches and a notifier that
// wakes it. Only the request that sets the flag wakes the waiters.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "runtime/notifier.hpp"

namespace execution {

inline constexpr std::string_view kCommandCancelled = "EXEC_CANCELLED: Running command was cancelled";

struct CommandCancellation {
  std::atomic<bool> flag{false};
  runtime::Notifier notifier;

  static std::shared_ptr<CommandCancellation> make() { return std::make_shared<CommandCancellation>(); }

  bool is_cancelled() const { return flag.load(); }

  // Sets the flag; true (and the waiters woken) only for the request that set it.
  bool cancel() {
    if (flag.exchange(true)) return false;
    notifier.notify_all();
    return true;
  }
};

}  // namespace execution
