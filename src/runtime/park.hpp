// Parking one coroutine until another thread wakes it or a time-out passes: the building block of
// the one-shot channel, the notifier and the stop signal. Safe to wake from any thread, before or
// after the coroutine has parked (a wake that comes first is not lost).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

struct Wakeup {
  std::mutex mutex;
  bool fired = false;
  bool timed_out = false;
  std::move_only_function<void()> resume;  // set while a coroutine is parked on it

  // Resumes the parked coroutine (or lets a later park return at once); only the first call counts.
  void wake() { fire(false); }
  void expire() { fire(true); }

 private:
  void fire(bool by_timer);
};

// Suspends until `wakeup` fires or `timeout` (when given) passes; true when woken, false when the
// time ran out first. The coroutine resumes on its own executor.
boost::asio::awaitable<bool> park(std::shared_ptr<Wakeup> wakeup, std::optional<Duration> timeout);

}  // namespace runtime
