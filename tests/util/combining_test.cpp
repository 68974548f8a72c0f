// The combining queue: who serves a call, what is served together, and a thread that ends and
// comes back.
#include "util/combining.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using util::combining::Queue;
using util::combining::take_turn;

struct Call {
  int id = 0;
  std::thread::id served_on;
};

// A serve function that records its batches and can be held inside a batch.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<int>> batches;
  bool hold = false;
  bool inside = false;

  void serve(std::span<Call* const> calls) {
    std::unique_lock lock(mutex);
    std::vector<int> ids;
    for (Call* c : calls) {
      c->served_on = std::this_thread::get_id();
      ids.push_back(c->id);
    }
    batches.push_back(std::move(ids));
    inside = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    inside = false;
  }
};

template <class Ready>
void wait_until(Ready ready) {
  while (!ready()) std::this_thread::yield();
}

TEST(Combining, AQuietCallIsServedAloneOnTheCallersThread) {
  Recorder recorder;
  Queue<Call> queue;
  queue.serve = [&recorder](std::span<Call* const> calls) { recorder.serve(calls); };
  for (int i = 0; i < 3; ++i) {
    Call call{i, {}};
    take_turn(queue, call);
    EXPECT_EQ(call.served_on, std::this_thread::get_id());
  }
  EXPECT_EQ(recorder.batches, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
}

TEST(Combining, CallsMadeWhileOneIsServedAreServedTogetherInTheirOrderOnTheQueuesThread) {
  Recorder recorder;
  Queue<Call> queue;
  queue.serve = [&recorder](std::span<Call* const> calls) { recorder.serve(calls); };
  recorder.hold = true;
  Call first{0, {}};
  std::thread holder([&] { take_turn(queue, first); });
  {
    std::unique_lock lock(recorder.mutex);
    recorder.changed.wait(lock, [&] { return recorder.inside; });
  }
  // Queued one after another, so their order is known.
  std::vector<Call> later(4);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    later[i].id = i + 1;
    callers.emplace_back([&, i] { take_turn(queue, later[i]); });
    wait_until([&] { return util::combining::waiting(queue) == static_cast<std::size_t>(i + 1); });
  }
  {
    std::lock_guard lock(recorder.mutex);
    recorder.hold = false;
  }
  recorder.changed.notify_all();
  holder.join();
  for (auto& c : callers) c.join();

  EXPECT_EQ(recorder.batches, (std::vector<std::vector<int>>{{0}, {1, 2, 3, 4}}));
  for (const Call& c : later) {
    EXPECT_EQ(c.served_on, later[0].served_on) << "one batch, one thread";
    EXPECT_NE(c.served_on, first.served_on);
  }
}

TEST(Combining, ManyCallersAreEachServedOnceAndTheThreadComesBackAfterEnding) {
  Recorder recorder;
  Queue<Call> queue;
  queue.serve = [&recorder](std::span<Call* const> calls) { recorder.serve(calls); };
  std::atomic<int> next{0};
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          Call call{next++, {}};
          take_turn(queue, call);
        }
      });
    }
    for (auto& c : callers) c.join();
  };
  burst();
  // The queue's thread, if contention started it, ends once nothing comes for a while ...
  wait_until([&] {
    std::lock_guard lock(queue.mutex);
    return !queue.thread_running;
  });
  // ... and a later burst is served all the same.
  burst();

  std::vector<int> seen(static_cast<std::size_t>(next.load()), 0);
  for (const auto& batch : recorder.batches) {
    for (int id : batch) ++seen[static_cast<std::size_t>(id)];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), next.load());
}

// Batches that last from nothing to several times a short journal commit: some callers are served
// on their own thread, others sleep and are woken, the queue's thread sleeps and is woken between
// bursts. Every call is served exactly once, its answer is seen whole by its caller, and nobody is
// left waiting.
TEST(Combining, CallersWhoWatchAndCallersWhoSleepAllGetTheirAnswer) {
  struct Answered {
    int id = 0;
    int answer = 0;
    std::atomic<int> times{0};
  };
  Queue<Answered> queue;
  std::atomic<unsigned> seed{1};
  queue.serve = [&seed](std::span<Answered* const> calls) {
    // A pseudo-random busy stretch of none to three short commits.
    const unsigned r = seed.fetch_add(2654435761u) >> 24;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200) * (r % 4);
    while (std::chrono::steady_clock::now() < until) {
    }
    for (Answered* c : calls) {
      c->answer = c->id * 3 + 1;
      c->times.fetch_add(1);
    }
  };
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<Answered> calls(kThreads * kEach);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Answered& call = calls[static_cast<std::size_t>(t * kEach + i)];
        call.id = t * kEach + i;
        take_turn(queue, call);
        EXPECT_EQ(call.answer, call.id * 3 + 1);
        if (i % 100 == 99) std::this_thread::sleep_for(util::combining::kLinger / 10);  // let it rest now and then
      }
    });
  }
  for (auto& c : callers) c.join();
  for (const Answered& c : calls) EXPECT_EQ(c.times.load(), 1) << c.id;
}

}  // namespace
