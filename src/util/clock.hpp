// The one injectable clock. Production reads the system clock; tests set a fixed or stepping time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace util {

struct Clock {
  // Milliseconds since the Unix epoch (negative before it).
  std::function<std::int64_t()> now_ms;
};

Clock system_clock();
Clock fixed_clock(std::int64_t ms);

// The process-wide clock used where no clock is handed in; tests may replace it.
Clock& default_clock();

std::int64_t now_ms(const Clock& clock = default_clock());
// Whole seconds since the epoch as decimal text, "0" before the epoch.
std::string unix_seconds_text(const Clock& clock = default_clock());
std::int64_t unix_seconds(const Clock& clock = default_clock());  // 0 before the epoch

}  // namespace util
