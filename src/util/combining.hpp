// A combining queue: callers that would each take a lock in turn hand their work to it, and it
// serves everything that waits in one go, so that work arriving together shares one pass (one
// transaction, one commit) instead of one each. While calls come close together the queue's own
// thread serves them back to back, its caches warm with the work; a call made while the queue is
// quiet is served on the caller's thread at once, without a hand-over. A thread that waits (the
// queue's for work, a caller for its answer) first watches for a moment before it sleeps.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace util::combining {

// How long after its last batch the queue's thread is still the one to serve a quiet call.
inline constexpr auto kWarm = std::chrono::milliseconds(1);
// How long the queue's thread waits for more work before it ends.
inline constexpr auto kLinger = std::chrono::milliseconds(50);
// How long a caller watches for its answer before it sleeps, and the queue's thread for more work:
// on a busy queue the next answer and the next call usually come sooner, and waking a sleeper
// costs a round through the kernel and a thread whose caches have gone cold.
inline constexpr auto kCallerWatch = std::chrono::microseconds(200);
inline constexpr auto kThreadWatch = std::chrono::microseconds(300);

template <class Item>
struct Queue {
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Item* item = nullptr;
    std::atomic<bool>* served = nullptr;
  };

  // Serves the items given, in the order they were queued; set before the first call.
  std::function<void(std::span<Item* const>)> serve;

  std::mutex mutex;
  std::condition_variable served_some;  // callers wait here for their item
  std::condition_variable arrived;      // the queue's thread waits here for work
  std::vector<Waiting> waiting;
  std::atomic<std::size_t> pending{0};  // waiting.size(), readable without the lock
  int sleepers = 0;                     // callers asleep on served_some; under `mutex`
  std::vector<Waiting> taken;  // the batch being served; its storage reused
  std::vector<Item*> batch;
  bool serving = false;         // a batch is being served, here or on a caller's thread
  bool thread_running = false;  // the queue's thread is running and will serve what waits
  bool stopping = false;
  Clock::time_point last_batch{};  // when the queue's thread last served a batch
  std::thread thread;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    arrived.notify_all();
    if (thread.joinable()) thread.join();
  }
};

namespace detail {

// Watching only pays where the watcher does not take the processor from the thread it waits for.
inline bool watching_pays() {
  static const bool pays = [] {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
  }();
  return pays;
}

// Watches `ready` for at most `span`, without the queue's lock; true once it holds.
template <class Ready>
bool watch(Ready ready, std::chrono::microseconds span) {
  if (!watching_pays()) return ready();
  const auto until = std::chrono::steady_clock::now() + span;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return true;
}

// Under the queue's lock, with `serving` set: serves what waits with the lock released.
template <class Item>
void serve_waiting(Queue<Item>& queue, std::unique_lock<std::mutex>& lock) {
  queue.taken.swap(queue.waiting);
  queue.pending.store(0, std::memory_order_relaxed);
  lock.unlock();
  queue.batch.clear();
  for (const auto& w : queue.taken) queue.batch.push_back(w.item);
  queue.serve(std::span<Item* const>(queue.batch));
  lock.lock();
  for (const auto& w : queue.taken) w.served->store(true, std::memory_order_release);
  queue.taken.clear();
  queue.serving = false;
  if (queue.sleepers > 0) queue.served_some.notify_all();
}

template <class Item>
void run_thread(Queue<Item>& queue) {
  std::unique_lock lock(queue.mutex);
  for (;;) {
    if (queue.waiting.empty() && !queue.stopping) {
      lock.unlock();
      watch([&queue] { return queue.pending.load(std::memory_order_relaxed) != 0; }, kThreadWatch);
      lock.lock();
    }
    const bool work = queue.arrived.wait_for(lock, kLinger, [&queue] {
      return queue.stopping || (!queue.waiting.empty() && !queue.serving);
    });
    if (!work || queue.waiting.empty()) break;  // nothing came, or stopping with nothing left
    queue.serving = true;
    serve_waiting(queue, lock);
    queue.last_batch = Queue<Item>::Clock::now();
  }
  queue.thread_running = false;
  queue.served_some.notify_all();  // whoever still waits serves itself now
}

// Under the queue's lock: has the queue's thread serve what waits, starting it if it has ended.
// When no thread can be started, the callers serve in turn.
template <class Item>
void wake_thread(Queue<Item>& queue) {
  if (queue.thread_running) {
    queue.arrived.notify_one();
    return;
  }
  if (queue.thread.joinable()) queue.thread.join();  // it has ended: it takes the lock no more
  try {
    queue.thread = std::thread([&queue] { run_thread(queue); });
    queue.thread_running = true;
  } catch (const std::system_error&) {
    queue.thread_running = false;
  }
}

}  // namespace detail

// Returns once `item` has been served: here at once when the queue is quiet, otherwise in a batch
// with everything else waiting, on the queue's thread.
template <class Item>
void take_turn(Queue<Item>& queue, Item& item) {
  std::atomic<bool> served{false};
  std::unique_lock lock(queue.mutex);
  const bool quiet = !queue.serving && queue.waiting.empty() &&
                     (!queue.thread_running || Queue<Item>::Clock::now() - queue.last_batch > kWarm);
  queue.waiting.push_back({&item, &served});
  queue.pending.store(queue.waiting.size(), std::memory_order_relaxed);
  if (quiet) {
    queue.serving = true;
    detail::serve_waiting(queue, lock);
    if (!queue.waiting.empty()) detail::wake_thread(queue);
    return;
  }
  detail::wake_thread(queue);
  if (queue.thread_running) {
    lock.unlock();
    if (detail::watch([&served] { return served.load(std::memory_order_acquire); }, kCallerWatch)) return;
    lock.lock();
  }
  while (!served.load(std::memory_order_acquire)) {
    if (!queue.serving && !queue.thread_running) {
      queue.serving = true;
      detail::serve_waiting(queue, lock);
    } else {
      ++queue.sleepers;
      queue.served_some.wait(lock);
      --queue.sleepers;
    }
  }
}

// How many items wait to be served now.
template <class Item>
std::size_t waiting(Queue<Item>& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.waiting.size();
}

}  // namespace util::combining
