// Parking a coroutine on a wake-up, with an optional timer racing the waker.
#include "runtime/park.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;

void Wakeup::fire(bool by_timer) {
  std::move_only_function<void()> to_resume;
  {
    std::lock_guard lock(mutex);
    if (fired) return;
    fired = true;
    timed_out = by_timer;
    to_resume = std::move(resume);
  }
  if (to_resume) to_resume();
}

asio::awaitable<bool> park(std::shared_ptr<Wakeup> wakeup, std::optional<Duration> timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&wakeup, &timer, &timeout](auto handler) {
        auto target = asio::get_associated_executor(handler);
        std::unique_lock lock(wakeup->mutex);
        if (wakeup->fired) {
          lock.unlock();
          asio::post(target, std::move(handler));
          return;
        }
        // The timer starts before the coroutine can be resumed: once `resume` is published and the
        // lock released, another thread may resume it and its frame (the timer with it) may be gone.
        // A timer handler never runs inside async_wait, so taking the lock there cannot deadlock.
        if (timeout) {
          timer.expires_after(*timeout);
          timer.async_wait([wakeup](const boost::system::error_code& error) {
            if (!error) wakeup->expire();
          });
        }
        // A cancelled wait (the loser of a race between awaitables) returns as if its time ran out.
        // The slot may outlive the wait: a late cancellation finds the wake-up already fired.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([wakeup](asio::cancellation_type) { wakeup->expire(); });
        }
        // The parked coroutine counts as outstanding work, as any pending asynchronous operation.
        wakeup->resume = [handler = std::move(handler),
                          work = asio::prefer(target, asio::execution::outstanding_work.tracked)]() mutable {
          asio::post(work, std::move(handler));
        };
      },
      asio::use_awaitable);
  timer.cancel();
  bool woken = false;
  {
    std::lock_guard lock(wakeup->mutex);
    woken = !wakeup->timed_out;
  }
  co_return woken;
}

}  // namespace runtime
