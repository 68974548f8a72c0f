// The sending side of a session's outbound queue, as every producer of the bridge sees it: one
// compact JSON text per message, sent in the order put. The session owns the queue and the socket;
// what is put after its session has ended is dropped, and the producer never learns of it.
// A message that tells a journal state not yet on disk is put with its barrier: it waits in the
// queue, and everything queued after it waits behind it, until the log is on disk through its
// ticket; nobody who puts it waits for the disk.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/group_flush.hpp"
#include "util/json.hpp"

namespace bridge {

// What a message waits for: the journal's log on disk through `ticket`. Without a log, nothing.
struct Barrier {
  std::shared_ptr<util::group_flush::GroupFlush> log;
  std::uint64_t ticket = 0;
  // What is sent in the message's place when the log can no longer be flushed (given the flush's
  // error text); without it the message is dropped.
  std::function<std::string(const std::string& failure)> if_lost;
};

// The text to send once the barrier is passed: the message, or what stands in for it (empty: none).
inline std::string text_past(const Barrier& barrier, std::string text, const std::string* failure) {
  if (failure == nullptr) return text;
  return barrier.if_lost ? barrier.if_lost(*failure) : std::string();
}

// Waits on the calling thread until the barrier is passed (for a queue that cannot hold messages
// back); the answer is the text to send.
inline std::string wait_past(const Barrier& barrier, std::string text) {
  if (!barrier.log) return text;
  auto flushed = util::group_flush::flush_through(*barrier.log, barrier.ticket);
  return text_past(barrier, std::move(text), flushed ? nullptr : &flushed.error());
}

struct Built {
  std::string text;  // empty: nothing to queue
  Barrier barrier;
};

struct Outbound {
  // Must not block and must not fail; may be called from any thread.
  std::function<void(std::string text)> put;
  // Builds a text and queues it in one step, with nothing else queued in between: a message that
  // reads a state (the answer to a repeated dispatch) is never overtaken by one telling a later
  // state. Without it, `put` after the build (and after its barrier).
  std::function<void(const std::function<Built()>& build)> put_built;
  // Queues a text behind its barrier. Without it, `put` once the barrier is passed.
  std::function<void(std::string text, Barrier barrier)> put_after = nullptr;

  void send(const util::Json& message) const {
    if (put) put(util::compact(message));
  }
  void send(const util::OrderedJson& message) const {
    if (put) put(util::compact(message));
  }
  template <class Message>
  void send_after(const Message& message, Barrier barrier) const {
    put_text_after(util::compact(message), std::move(barrier));
  }
  void put_text_after(std::string text, Barrier barrier) const {
    if (put_after) {
      put_after(std::move(text), std::move(barrier));
    } else if (put) {
      if (auto past = wait_past(barrier, std::move(text)); !past.empty()) put(std::move(past));
    }
  }
  void send_built(const std::function<std::optional<std::pair<util::OrderedJson, Barrier>>()>& build) const {
    auto built = [&build]() -> Built {
      auto message = build();
      if (!message) return {};
      return Built{util::compact(message->first), std::move(message->second)};
    };
    if (put_built) {
      put_built(built);
    } else if (put) {
      auto b = built();
      if (b.text.empty()) return;
      if (auto past = wait_past(b.barrier, std::move(b.text)); !past.empty()) put(std::move(past));
    }
  }
};

}  // namespace bridge
