// A combining queue: callers that would each take a lock in turn hand their work to it, and it
// serves everything that waits in one go, so that work arriving together shares one pass (one
// transaction, one commit) instead of one each. A call made while nothing is being served is
// served on the caller's thread at once, without a hand-over; calls made while one is served wait
// and are then served together, in the order they came, by the queue's own thread, which stays
// while calls keep meeting. Every thread that waits here (the queue's for work, a caller for its
// answer) sleeps until it is woken: waiting costs no processor time.
#pragma once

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

// How long the queue's thread waits for more work before it ends.
inline constexpr auto kLinger = std::chrono::milliseconds(50);

template <class Item>
struct Queue {
  // A caller's item, with what its caller watches: each caller sleeps on a condition of its own,
  // so a batch's end wakes only the callers it answered.
  struct Waiting {
    Item* item = nullptr;
    bool* served = nullptr;  // under `mutex`
    std::condition_variable* woken = nullptr;
  };

  // Serves the items given, in the order they were queued; set before the first call.
  std::function<void(std::span<Item* const>)> serve;

  std::mutex mutex;
  std::condition_variable arrived;  // the queue's thread waits here for work
  std::vector<Waiting> waiting;
  std::vector<Waiting> taken;  // the batch being served; its storage reused
  std::vector<Item*> batch;
  bool serving = false;         // a batch is being served, here or on a caller's thread
  bool thread_running = false;  // the queue's thread is running and will serve what waits
  bool stopping = false;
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

template <class Item>
void run_thread(Queue<Item>& queue);

// Under the queue's lock: wakes every caller that waits unserved, to serve itself (no thread will).
// Woken under the lock, as a caller's condition lives no longer than its wait.
template <class Item>
void wake_waiting(Queue<Item>& queue) {
  for (const auto& w : queue.waiting) w.woken->notify_one();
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
    wake_waiting(queue);
  }
}

// Under the queue's lock, with `serving` set: serves what waits with the lock released, then
// wakes the callers it answered and, when more came meanwhile, the queue's thread for them (a
// call that comes while a batch is served wakes nobody itself: the batch's end does).
template <class Item>
void serve_waiting(Queue<Item>& queue, std::unique_lock<std::mutex>& lock, bool on_queue_thread) {
  queue.taken.swap(queue.waiting);
  lock.unlock();
  queue.batch.clear();
  for (const auto& w : queue.taken) queue.batch.push_back(w.item);
  queue.serve(std::span<Item* const>(queue.batch));
  lock.lock();
  for (const auto& w : queue.taken) {
    *w.served = true;
    w.woken->notify_one();
  }
  queue.taken.clear();
  queue.serving = false;
  if (!on_queue_thread && !queue.waiting.empty()) wake_thread(queue);
}

template <class Item>
void run_thread(Queue<Item>& queue) {
  std::unique_lock lock(queue.mutex);
  for (;;) {
    const bool work = queue.arrived.wait_for(lock, kLinger, [&queue] {
      return queue.stopping || (!queue.waiting.empty() && !queue.serving);
    });
    if (!work || queue.waiting.empty()) break;  // nothing came, or stopping with nothing left
    queue.serving = true;
    serve_waiting(queue, lock, true);
  }
  queue.thread_running = false;
  wake_waiting(queue);  // whoever still waits serves itself now
}

}  // namespace detail

// Returns once `item` has been served: here at once when nothing is being served, otherwise in a
// batch with everything else waiting, on the queue's thread.
template <class Item>
void take_turn(Queue<Item>& queue, Item& item) {
  bool served = false;
  std::condition_variable woken;
  std::unique_lock lock(queue.mutex);
  const bool quiet = !queue.serving && queue.waiting.empty();
  queue.waiting.push_back({&item, &served, &woken});
  if (quiet) {
    queue.serving = true;
    detail::serve_waiting(queue, lock, false);
    return;
  }
  // What waits now is served after the batch being served (which wakes the queue's thread for
  // it), or is already the queue's thread's to take.
  while (!served) {
    if (!queue.serving && !queue.thread_running) {
      queue.serving = true;
      detail::serve_waiting(queue, lock, false);
    } else {
      woken.wait(lock);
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
