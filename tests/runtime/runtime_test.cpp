#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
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

namespace {

// Says whether its spawner had gone on before the task's first statement ran.
boost::asio::awaitable<void> note_whether_spawner_went_on(std::shared_future<void> spawner_went_on,
                                                          std::promise<bool>* answer) {
  answer->set_value(spawner_went_on.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  co_return;
}

boost::asio::awaitable<void> throw_at_once() {
  throw std::runtime_error("thrown by a task");
  co_return;
}

}  // namespace

TEST(Runtime, ATaskSpawnedFromAPoolThreadIsQueuedNotBegunInline) {
  auto rt = runtime::make_runtime();
  std::promise<void> went_on;
  std::promise<bool> answer;
  auto answered = answer.get_future();
  runtime::spawn(*rt, [&] {
    // Begun inline, the task would wait here for a spawner that cannot go on until it returns.
    runtime::spawn_task(*rt, note_whether_spawner_went_on(went_on.get_future().share(), &answer));
    went_on.set_value();
  });
  EXPECT_TRUE(answered.get());
  runtime::shutdown(*rt);
}

TEST(Runtime, WhatATaskThrowsStaysInThePool) {
  auto rt = runtime::make_runtime();
  std::atomic<bool> ran{false};
  runtime::spawn_task(*rt, throw_at_once());
  runtime::spawn(*rt, [&] { ran = true; });
  runtime::shutdown(*rt);
  EXPECT_TRUE(ran);
}
