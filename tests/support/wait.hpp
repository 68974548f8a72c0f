// Waiting for an event in a test: the wait ends as soon as the event is seen, and its bound is
// generous enough for a machine many times slower than a developer's (two cores, or a loaded
// one), so a bound that passes only tells a fault.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// The bound of every wait for an event that should come at once.
inline constexpr std::chrono::milliseconds kEventWait = std::chrono::minutes(2);

// Polls `condition` until it holds or `bound` passes; answers whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = kEventWait) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
