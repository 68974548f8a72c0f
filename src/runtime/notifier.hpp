// A wake-all notifier: every notify wakes all who subscribed before it. A waiter subscribes
// before it checks its condition, so a notify between the check and the wait is not missed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/park.hpp"

namespace runtime {

namespace detail {
struct NotifierState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<Wakeup>> waiters;
};
}  // namespace detail

struct NotifierTicket {
  std::shared_ptr<detail::NotifierState> state;
  std::uint64_t seen = 0;
};

// Cheap to copy: copies share one notifier.
struct Notifier {
  std::shared_ptr<detail::NotifierState> state = std::make_shared<detail::NotifierState>();

  NotifierTicket subscribe() const;
  void notify_all() const;
};

// Waits until a notify after the ticket was taken, or `timeout` (when given) passes; true when
// notified.
boost::asio::awaitable<bool> notified(NotifierTicket ticket, std::optional<Duration> timeout = std::nullopt);

}  // namespace runtime
