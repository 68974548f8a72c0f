#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

TEST(Runtime, RunsJobsOnPoolThreadsConcurrently) {
  auto rt = runtime::make_runtime(8);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  // Four jobs that each wait for all four: only a pool with real concurrency finishes.
  for (int i = 0; i < 4; ++i) {
    runtime::spawn(*rt, [&] {
      std::unique_lock lock(m);
      threads.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= 4; });
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return arrived >= 4; });
  }
  runtime::shutdown(*rt);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, AThrowingJobDoesNotTakeThePoolDown) {
  auto rt = runtime::make_runtime();
  std::atomic<bool> ran{false};
  runtime::spawn(*rt, [] { throw 42; });
  runtime::spawn(*rt, [&] { ran = true; });
  runtime::shutdown(*rt);
  EXPECT_TRUE(ran);
}
