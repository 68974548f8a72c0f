// Watch channel of the connection's stop request.
#include "runtime/stop_signal.hpp"

#include <algorithm>

namespace runtime {
namespace {

// Applies one change to the channel and tells everyone about it: blocked threads through the
// condition variable, parked coroutines through their wake-ups, watchers by a call. State changes
// under the lock, and the telling happens after it is released.
void change(const std::shared_ptr<StopChannel>& channel, bool set_value, bool close) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers;
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(channel->mutex);
    // Closing is final: a later stop or close neither changes the value nor calls a watcher again.
    if (channel->closed) return;
    if (set_value) channel->value = true;
    if (close) channel->closed = true;
    ++channel->version;
    // Watchers are copied because they stay registered for later changes, while the waiters below
    // are moved out because a wake-up counts only once.
    watchers = channel->watchers;
    if (close) channel->watchers.clear();
    waiters.swap(channel->waiters);
  }
  channel->changed.notify_all();
  for (auto& waiter : waiters) waiter->wake();
  // The mutex is not recursive, so a watcher that calls `stop_requested` or `unwatch` would
  // deadlock if this loop ran under the lock.
  for (auto& [id, watcher] : watchers) watcher();
}

}  // namespace

bool StopReceiver::stop_requested() const {
  std::lock_guard lock(channel->mutex);
  return channel->value;
}

bool StopReceiver::is_closed() const {
  std::lock_guard lock(channel->mutex);
  return channel->closed;
}

std::uint64_t StopReceiver::watch(std::function<void()> watcher) const {
  std::lock_guard lock(channel->mutex);
  const std::uint64_t id = ++channel->next_watch;
  // On a closed channel the watcher is dropped without a call, though the caller still gets a
  // fresh id, which `unwatch` then simply does not find. A stop set earlier is not reported
  // either, so a caller has to read the state itself.
  if (!channel->closed) channel->watchers.emplace_back(id, std::move(watcher));
  return id;
}

void StopReceiver::unwatch(std::uint64_t id) const {
  std::function<void()> removed;  // let go outside the lock: it may hold what takes the lock again
  {
    std::lock_guard lock(channel->mutex);
    auto it = std::find_if(channel->watchers.begin(), channel->watchers.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it == channel->watchers.end()) return;
    removed = std::move(it->second);
    channel->watchers.erase(it);
  }
}

std::size_t StopReceiver::watcher_count() const {
  std::lock_guard lock(channel->mutex);
  return channel->watchers.size();
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel->mutex);
  return channel->changed.wait_for(lock, timeout, [&] { return channel->value || channel->closed; });
}

boost::asio::awaitable<bool> stop_or_closed(StopReceiver receiver, std::optional<Duration> timeout) {
  auto& channel = receiver.channel;
  auto wakeup = std::make_shared<Wakeup>();
  {
    std::lock_guard lock(channel->mutex);
    if (channel->value || channel->closed) co_return true;
    channel->waiters.push_back(wakeup);
  }
  // The result of `park` is ignored: the flags read afterwards under the lock decide, so a stop
  // that arrives just as the time runs out still answers true.
  co_await park(wakeup, timeout);
  std::lock_guard lock(channel->mutex);
  std::erase(channel->waiters, wakeup);
  co_return channel->value || channel->closed;
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // The old channel is closed before it is replaced, so that its receivers are released.
    close();
    channel = std::move(other.channel);
  }
  return *this;
}

void StopSender::send_stop() {
  if (channel) change(channel, true, false);
}

void StopSender::close() {
  if (!channel) return;
  // The local pointer keeps the channel alive during `change`, and the emptied member makes a
  // second close, such as the destructor's, do nothing.
  auto c = std::move(channel);
  channel.reset();
  change(c, false, true);
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto channel = std::make_shared<StopChannel>();
  StopReceiver receiver{channel};
  return {StopSender(std::move(channel)), std::move(receiver)};
}

}  // namespace runtime
