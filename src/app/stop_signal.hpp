// The stop signal of one connection: a watch channel of one boolean, created false. The sender
// sets it (stop requested) or is dropped (channel closed); receivers read it and wait for a change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace state {

struct StopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool closed = false;
  std::uint64_t version = 0;  // bumped at every change, so waiters see each one
  std::vector<std::function<void()>> watchers;
};

struct StopReceiver {
  std::shared_ptr<StopChannel> channel;

  bool stop_requested() const;
  bool is_closed() const;
  // Calls `watcher` (outside the channel's lock) at every later change: set or close.
  void watch(std::function<void()> watcher) const;
  // Blocks until the signal holds true or is closed, or the time passes; answers whether it
  // holds true or is closed.
  bool wait_for(std::chrono::milliseconds timeout) const;
};

// Move-only sending side; dropping it closes the channel.
struct StopSender {
  std::shared_ptr<StopChannel> channel;

  StopSender() = default;
  explicit StopSender(std::shared_ptr<StopChannel> c) : channel(std::move(c)) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  StopSender(StopSender&& other) noexcept : channel(std::move(other.channel)) {}
  StopSender& operator=(StopSender&& other) noexcept;
  ~StopSender() { close(); }

  void send_stop();
  void close();
};

// A new channel holding false, with both sides.
std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace state
