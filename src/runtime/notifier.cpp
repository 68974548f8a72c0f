// Generation-counted wake-all notifier.
#include "runtime/notifier.hpp"

#include <algorithm>

namespace runtime {

// The count is read under the lock, so the ticket marks an exact point among the notifies. With a
// ticket that saw 4, one notify makes the count 5 and `notified` returns true without parking.
NotifierTicket Notifier::subscribe() const {
  std::lock_guard lock(state->mutex);
  return {state, state->generation};
}

void Notifier::notify_all() const {
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(state->mutex);
    ++state->generation;
    // Each wake-up fires once, so the whole list is taken and the next round starts empty.
    waiters.swap(state->waiters);
  }
  for (auto& waiter : waiters) waiter->wake();
}

boost::asio::awaitable<bool> notified(NotifierTicket ticket, std::optional<Duration> timeout) {
  auto wakeup = std::make_shared<Wakeup>();
  {
    std::lock_guard lock(ticket.state->mutex);
    if (ticket.state->generation != ticket.seen) co_return true;
    ticket.state->waiters.push_back(wakeup);
  }
  bool woken = co_await park(wakeup, timeout);
  if (!woken) {
    std::lock_guard lock(ticket.state->mutex);
    // A timed-out wake-up must leave the list, or it would stay until the next notify. If a notify
    // already took the list, this erases nothing.
    std::erase(ticket.state->waiters, wakeup);
    woken = ticket.state->generation != ticket.seen;  // a notify raced the timer
  }
  co_return woken;
}

}  // namespace runtime
