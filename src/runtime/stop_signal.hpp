// The stop signal of one connection: a watch channel of one boolean, created false. The sender
// sets it (stop requested) or is dropped (channel closed); receivers read it, block or await a
// change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/park.hpp"

namespace runtime {

struct StopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool closed = false;
  std::uint64_t version = 0;  // bumped at every change, so waiters see each one
  std::uint64_t next_watch = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers;
  std::vector<std::shared_ptr<Wakeup>> waiters;  // parked coroutines
};

struct StopReceiver {
  std::shared_ptr<StopChannel> channel;

  bool stop_requested() const;
  bool is_closed() const;
  // Calls `watcher` (outside the channel's lock) at every later change: set or close, until it
  // is removed with `unwatch` (a watcher that is running then may still finish its call).
  std::uint64_t watch(std::function<void()> watcher) const;
  void unwatch(std::uint64_t id) const;
  // Watchers still registered (a closed channel holds none).
  std::size_t watcher_count() const;
  // Blocks until the signal holds true or is closed, or the time passes; answers whether it
  // holds true or is closed.
  bool wait_for(std::chrono::milliseconds timeout) const;
};

// Awaits the signal holding true or being closed, at most `timeout` when one is given; answers
// whether it did (false: the time ran out).
boost::asio::awaitable<bool> stop_or_closed(StopReceiver receiver,
                                            std::optional<Duration> timeout = std::nullopt);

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

}  // namespace runtime
