// A one-shot channel: one value from one sender to one receiver. Dropping the sender without a
// send closes the channel ("withdrawn"); a send after the receiver is gone is lost. The receiver
// waits as a coroutine with a time-out and never blocks a thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/park.hpp"

namespace runtime {

enum class OneshotError { closed, timed_out };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Wakeup> waiter;

  // Takes the waiter to wake outside the lock.
  std::shared_ptr<Wakeup> take_waiter() { return std::exchange(waiter, nullptr); }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value and uses the sender up; false when the receiver is already gone (the value
  // is then dropped) or the sender was used before.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::shared_ptr<Wakeup> waiter;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
      waiter = state->take_waiter();
    }
    if (waiter) waiter->wake();
    return delivered;
  }

  // Drops the sending side: a waiting receiver sees the channel closed.
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::shared_ptr<Wakeup> waiter;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      waiter = state->take_waiter();
    }
    if (waiter) waiter->wake();
  }

  bool is_open() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Outcome = std::expected<T, OneshotError>;

  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value when it has arrived, closed when the sender is gone without one, none otherwise.
  std::optional<Outcome> try_receive() {
    if (!state_) return Outcome(std::unexpected(OneshotError::closed));
    std::lock_guard lock(state_->mutex);
    return settled_locked();
  }

  // Waits at most `timeout` for the value, consuming the receiver: a value sent after the wait has
  // ended is lost.
  friend boost::asio::awaitable<Outcome> receive(OneshotReceiver receiver, Duration timeout) {
    auto state = receiver.state_;
    if (!state) co_return std::unexpected(OneshotError::closed);
    auto wakeup = std::make_shared<Wakeup>();
    {
      std::lock_guard lock(state->mutex);
      if (auto done = receiver.settled_locked()) co_return std::move(*done);
      state->waiter = wakeup;
    }
    co_await park(wakeup, timeout);
    std::lock_guard lock(state->mutex);
    state->waiter.reset();
    if (auto done = receiver.settled_locked()) co_return std::move(*done);
    co_return std::unexpected(OneshotError::timed_out);
  }

 private:
  std::optional<Outcome> settled_locked() {
    if (state_->value) {
      Outcome out(std::move(*state_->value));
      state_->value.reset();
      state_->sender_gone = true;
      return out;
    }
    if (state_->sender_gone) return Outcome(std::unexpected(OneshotError::closed));
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace runtime
