// The session's outbound queue: an unbounded first-in-first-out queue of compact message texts
// with many producers (dispatch, each operation's observer and task, command tasks, the loop's
// control answers) and one consumer, the session loop. A put after the session ended is refused
// and the message is lost; a later session does not replay it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/outbound.hpp"
#include "net/websocket.hpp"
#include "runtime/park.hpp"

namespace bridge {

namespace detail {

// Everything the loop waits on, under one lock: queued texts, a changed stop signal, the frame
// the reader has read, and who is parked.
struct SessionEvents {
  std::mutex mutex;
  std::deque<std::string> outbound;
  bool ended = false;
  bool stop_changed = false;
  std::optional<std::expected<net::Frame, net::ReadFailure>> incoming;
  std::shared_ptr<runtime::detail::Wakeup> loop_waiter;
  std::shared_ptr<runtime::detail::Wakeup> reader_waiter;
};

}  // namespace detail

// The sending side of one session's queue for its producers; a put after the session ended is
// dropped.
Outbound session_outbound(std::shared_ptr<detail::SessionEvents> events);

}  // namespace bridge
