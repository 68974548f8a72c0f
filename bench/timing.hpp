// Wall-clock timing shared by the benchmarks: one measured run, work shared among threads, the
// median of many, and a comparison against a baseline measured in turns in the same run.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

// Processor time the whole process (every thread of it) has used so far, in seconds.
inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall and processor seconds of one run of `work`.
struct Spent {
  double wall = 0;
  double cpu = 0;
};
template <class Work>
Spent spent_on(Work&& work) {
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), process_cpu_seconds() - cpu};
}

inline double run_ms(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// `count` calls of `one(n)`, each n taken from `next`, shared among `threads` threads at once (one
// thread: the caller's own); seconds taken.
template <class One>
double seconds_on_threads(int threads, int count, std::atomic<std::int64_t>& next, One one) {
  std::atomic<int> left{count};
  auto work = [&] {
    while (left.fetch_sub(1) > 0) one(next.fetch_add(1));
  };
  const auto start = std::chrono::steady_clock::now();
  if (threads == 1) {
    work();
  } else {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(work);
    for (auto& w : workers) w.join();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs `ours` and `baseline` `rounds` times each, alternating which goes first so that a slow
// moment of the machine falls on both alike; prints both medians with their spread and the
// ratio, and answers our median in milliseconds.
inline double compare_interleaved(const char* name, const char* baseline_name, int rounds,
                                  const std::function<void()>& ours, const std::function<void()>& baseline) {
  ours();  // warm caches and the allocator once
  baseline();
  std::vector<double> a, b, ratio;
  for (int r = 0; r < rounds; ++r) {
    double x = 0, y = 0;
    if (r % 2 == 0) {
      x = run_ms(ours);
      y = run_ms(baseline);
    } else {
      y = run_ms(baseline);
      x = run_ms(ours);
    }
    a.push_back(x);
    b.push_back(y);
    ratio.push_back(x / y);
  }
  auto [a_min, a_max] = std::minmax_element(a.begin(), a.end());
  auto [b_min, b_max] = std::minmax_element(b.begin(), b.end());
  auto [r_min, r_max] = std::minmax_element(ratio.begin(), ratio.end());
  std::printf("%-40s median %8.3f ms (%.3f-%.3f)\n", name, median(a), *a_min, *a_max);
  std::printf("  %-38s median %8.3f ms (%.3f-%.3f)\n", baseline_name, median(b), *b_min, *b_max);
  std::printf("  ratio %.3fx (per round %.2f-%.2f)\n", median(a) / median(b), *r_min, *r_max);
  return median(a);
}

}  // namespace bench
