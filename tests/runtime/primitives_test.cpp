// The one-shot channel, the wake-all notifier and the stop signal, awaited by coroutines on a
// real io_context and on the runtime's thread pool while other threads send, notify and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/notifier.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = runtime::OneshotReceiver<std::string>::Outcome;

// The receiver is taken by value so that it lives in the coroutine's frame. A reference could
// dangle, as the coroutine starts only after the caller's expression has ended.
asio::awaitable<Outcome> receive_text(runtime::OneshotReceiver<std::string> receiver, runtime::Duration timeout) {
  co_return co_await receive(std::move(receiver), timeout);
}

// Runs one coroutine to its end on a fresh io_context and answers its result.
template <class T>
T run_on_context(asio::awaitable<T> work) {
  // The coroutine runs on the calling thread. run() returns once no work is left, so the future is
  // ready by then, and get() rethrows whatever the coroutine threw.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

TEST(Oneshot, OutcomesOfOneWait) {
  {  // sent before the wait: answered at once
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_EQ(run_on_context(receive_text(std::move(rx), 10s)), Outcome("early"));
  }
  {  // sender dropped without a value: closed
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    tx.close();
    EXPECT_EQ(run_on_context(receive_text(std::move(rx), 10s)), Outcome(std::unexpected(runtime::OneshotError::closed)));
  }
  {  // nothing comes: timed out, and a later send finds the receiver gone
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_on_context(receive_text(std::move(rx), 30ms)),
              Outcome(std::unexpected(runtime::OneshotError::timed_out)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    // The receiver was moved into the coroutine and destroyed with it, which is why send answers
    // false here.
    EXPECT_FALSE(tx.send("late"));
  }
}

TEST(Oneshot, SendAndCloseFromAnotherThreadWakeTheWaiter) {
  for (bool send : {true, false}) {
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    asio::io_context io;
    auto future = asio::co_spawn(io, receive_text(std::move(rx), 30s), asio::use_future);
    // The sleep gives the coroutine time to start waiting, so the wake-up has to cross threads.
    // The sender is captured by reference, so the thread must be joined before this iteration
    // ends.
    std::thread other([&tx, send] {
      std::this_thread::sleep_for(20ms);
      if (send) tx.send("answer");
      else tx.close();
    });
    auto started = std::chrono::steady_clock::now();
    io.run();
    other.join();
    // The wait itself would last 30 s, so ending within 10 s shows that the other thread woke it
    // and not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(future.get(), send ? Outcome("answer") : Outcome(std::unexpected(runtime::OneshotError::closed)));
  }
}

TEST(Oneshot, TryReceiveAndUsedSender) {
  auto [tx, rx] = runtime::make_oneshot<int>();
  // An empty optional means that nothing has happened yet. It differs from an optional holding an
  // error, which means that nothing can come any more.
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(tx.is_open());
  EXPECT_FALSE(tx.send(8));  // used up
  EXPECT_EQ(rx.try_receive(), std::optional(runtime::OneshotReceiver<int>::Outcome(7)));
  // The value is handed out once. After 7 has been taken the receiver reports closed, not empty,
  // so a polling loop can end.
  EXPECT_EQ(rx.try_receive(),
            std::optional(runtime::OneshotReceiver<int>::Outcome(std::unexpected(runtime::OneshotError::closed))));
}

TEST(Oneshot, ManyRacesOnThePool) {
  // Senders race their receivers' parking on every iteration: no wake-up is lost.
  auto rt = runtime::make_runtime(8);
  constexpr int kRounds = 200;
  std::vector<std::future<Outcome>> results;
  std::vector<runtime::OneshotSender<std::string>> senders;
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    // The sender outlives this iteration in the vector, since it is used only after all receivers
    // have been spawned.
    senders.push_back(std::move(tx));
    results.push_back(asio::co_spawn(runtime::executor(*rt), receive_text(std::move(rx), 30s), asio::use_future));
  }
  // Even rounds send their own number and odd ones close: round 4 must yield "4" and round 5
  // closed. A mix-up between channels would therefore show as a wrong text.
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) senders[i].send(std::to_string(i));
    else senders[i].close();
  }
  for (int i = 0; i < kRounds; ++i) {
    // This limit is shorter than the receivers' 30 s, so a lost wake-up fails here with its round
    // number before it can turn into a timed_out result.
    ASSERT_EQ(results[i].wait_for(20s), std::future_status::ready) << i;
    auto got = results[i].get();
    if (i % 2 == 0) EXPECT_EQ(got, Outcome(std::to_string(i)));
    else EXPECT_EQ(got, Outcome(std::unexpected(runtime::OneshotError::closed)));
  }
}

asio::awaitable<bool> wait_ticket(runtime::NotifierTicket ticket, std::optional<runtime::Duration> timeout) {
  co_return co_await runtime::notified(std::move(ticket), timeout);
}

TEST(Notifier, WakesEveryEarlierSubscriberAndNoLaterOne) {
  auto rt = runtime::make_runtime(8);
  runtime::Notifier notifier;
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 6; ++i) {
    // subscribe() runs on this thread before the coroutine is spawned. The ticket is thus older
    // than the notify below, even if the pool starts the coroutine after it.
    waits.push_back(asio::co_spawn(runtime::executor(*rt), wait_ticket(notifier.subscribe(), 30s), asio::use_future));
  }
  auto late = notifier.subscribe();
  // A notify between subscribing and waiting is not missed.
  auto raced = notifier.subscribe();
  notifier.notify_all();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // The notify came before this wait began, yet the ticket remembers it and the answer is true.
  EXPECT_TRUE(run_on_context(wait_ticket(raced, 10s)));
  auto fresh = notifier.subscribe();
  EXPECT_FALSE(run_on_context(wait_ticket(fresh, 20ms)));  // nothing after it: times out
  (void)late;
}

// A wait without a time-out that loses a race ends with the race, and leaves no waiter behind.
asio::awaitable<std::size_t> race_untimed_wait_against_timer(runtime::Notifier notifier) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  // The || operator cancels the loser and resumes only when both sides have finished. Index 0
  // would be the ticket and index 1 is the timer.
  auto winner = co_await (wait_ticket(notifier.subscribe(), std::nullopt) || timer.async_wait(asio::use_awaitable));
  co_return winner.index();
}

TEST(Notifier, AnUntimedWaitThatLosesARaceIsCancelled) {
  runtime::Notifier notifier;
  // Nobody notifies, so the timer must win each time. All rounds use the same notifier state, so
  // waiters left behind would pile up in it.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(run_on_context(race_untimed_wait_against_timer(notifier)), 1u);
  // The list of waiters is guarded by this mutex and is read only under it.
  std::lock_guard lock(notifier.state->mutex);
  EXPECT_TRUE(notifier.state->waiters.empty());
}

asio::awaitable<bool> wait_stop(runtime::StopReceiver receiver, std::optional<runtime::Duration> timeout) {
  co_return co_await runtime::stop_or_closed(std::move(receiver), timeout);
}

TEST(StopSignal, BlockingWaitAndWatchers) {
  auto [sender, receiver] = runtime::make_stop_signal();
  int changes = 0;
  // The watcher runs once for the stop and once more for the close, so the counter goes from 0 to
  // 1 to 2. It refers to a local variable, which has to outlive the signal's last change.
  receiver.watch([&] { ++changes; });
  EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(1)));
  sender.send_stop();
  EXPECT_TRUE(receiver.wait_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(changes, 1);
  sender.close();
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_EQ(changes, 2);
}

TEST(StopSignal, AwaitedStopCloseAndTimeOut) {
  auto rt = runtime::make_runtime(8);
  {
    auto [sender, receiver] = runtime::make_stop_signal();
    EXPECT_FALSE(run_on_context(wait_stop(receiver, 20ms)));
    auto waiting = asio::co_spawn(runtime::executor(*rt), wait_stop(receiver, std::nullopt), asio::use_future);
    // Gives the coroutine time to start waiting, so that the stop wakes a waiter. The wait after
    // it covers a stop that is already set.
    std::this_thread::sleep_for(10ms);
    sender.send_stop();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(run_on_context(wait_stop(receiver, 10s)));  // already set: at once
  }
  {
    auto [sender, receiver] = runtime::make_stop_signal();
    // Without a wake-up this wait would last 30 s and then answer false, so the true below can
    // only come from the dropped sender.
    auto waiting = asio::co_spawn(runtime::executor(*rt), wait_stop(receiver, 30s), asio::use_future);
    { auto gone = std::move(sender); }  // the sending side dropped
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    // The awaited result is true for a stop and for a close alike. A caller that must tell them
    // apart has to ask the receiver, as is done here.
    EXPECT_FALSE(receiver.stop_requested());
    EXPECT_TRUE(receiver.is_closed());
  }
}

}  // namespace
