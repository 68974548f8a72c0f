// System, fixed and manual clocks.
#include "util/clock.hpp"

#include <chrono>

namespace util {

// Clocks are plain callables giving epoch milliseconds, whether from the system, a constant or a
// shared counter. The reading functions build on one another: seconds and text go through
// unix_millis, so they all inherit its clamp of negative times to 0.
Clock system_clock() {
  return Clock{[] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }};
}

Clock fixed_clock(std::int64_t ms) {
  return Clock{[ms] { return ms; }};
}

// The lambda holds its own reference to the counter, so it outlives this object and sees later
// changes.
Clock ManualClock::clock() const {
  auto shared = ms;
  return Clock{[shared] { return shared->load(); }};
}

Clock& default_clock() {
  static Clock clock = system_clock();
  return clock;
}

// An empty callable falls back to system time, as calling it would throw.
std::int64_t now_ms(const Clock& clock) { return clock.now_ms ? clock.now_ms() : system_clock().now_ms(); }

std::int64_t unix_millis(const Clock& clock) {
  auto ms = now_ms(clock);
  return ms < 0 ? 0 : ms;
}

std::string unix_millis_text(const Clock& clock) { return std::to_string(unix_millis(clock)); }

std::int64_t unix_seconds(const Clock& clock) { return unix_millis(clock) / 1000; }

std::string unix_seconds_text(const Clock& clock) { return std::to_string(unix_seconds(clock)); }

}  // namespace util
