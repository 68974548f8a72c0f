// The one injectable clock. Production reads the system clock; tests set a fixed or stepping time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util {

struct Clock {
  // Milliseconds since the Unix epoch (negative before it).
  std::function<std::int64_t()> now_ms;
};

Clock system_clock();
Clock fixed_clock(std::int64_t ms);

// A clock that tests move by hand; copies share one time.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);

  explicit ManualClock(std::int64_t start_ms = 0) { ms->store(start_ms); }
  Clock clock() const;
  void set(std::int64_t value) const { ms->store(value); }
  void advance(std::int64_t delta) const { ms->fetch_add(delta); }
};

// The process-wide clock used where no clock is handed in; tests may replace it.
Clock& default_clock();

std::int64_t now_ms(const Clock& clock = default_clock());
// Milliseconds since the epoch, 0 before it; and as decimal text.
std::int64_t unix_millis(const Clock& clock = default_clock());
std::string unix_millis_text(const Clock& clock = default_clock());
// Whole seconds since the epoch, 0 before the epoch; and as decimal text.
std::int64_t unix_seconds(const Clock& clock = default_clock());
std::string unix_seconds_text(const Clock& clock = default_clock());

}  // namespace util
