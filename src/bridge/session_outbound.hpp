// The session's outbound queue: a first-in-first-out queue of compact message texts with many
// producers (dispatch, each operation's observer and task, command tasks, the loop's control
// answers) and one consumer, the session loop. A text put behind a barrier leaves only once the
// journal's log is on disk through its ticket, and the texts after it wait behind it: the loop
// asks for that flush in the background and reads frames meanwhile. It is bounded by flow control, not by dropping:
// above kQueuePauseAbove waiting texts the loop reads no further frame from the Worker until fewer
// than kQueueResumeBelow wait. A put after the session ended is refused and the message is lost; a
// later session does not replay it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/outbound.hpp"
#include "net/websocket.hpp"
#include "runtime/park.hpp"

namespace bridge {

inline constexpr std::size_t kQueuePauseAbove = 1000;
inline constexpr std::size_t kQueueResumeBelow = 500;

namespace detail {

// Everything the loop waits on, under one lock: queued texts, a changed stop signal, the frame
// the reader has read, who is parked, and whether the Worker has answered the replay's ping.
struct SessionEvents {
  std::mutex mutex;
  std::deque<std::string> outbound;
  std::deque<Barrier> barriers;  // the barrier of each text of `outbound`, in step with it
  // The flush asked for on behalf of the head of the queue, so it is asked for once.
  const util::group_flush::GroupFlush* flush_asked_of = nullptr;
  std::uint64_t flush_asked = 0;
  bool reading_paused = false;  // too many texts wait: frames are left unread
  bool ended = false;
  bool stop_changed = false;
  std::optional<std::expected<net::Frame, net::ReadFailure>> incoming;
  std::shared_ptr<runtime::Wakeup> loop_waiter;
  std::shared_ptr<runtime::Wakeup> reader_waiter;
  // The payload of the ping sent after the replay (empty: none). Only the pong carrying it shows
  // that the Worker read the replay: a frame it sent before reading proves nothing.
  std::string replay_ping;
  bool replay_confirmed = false;
};

}  // namespace detail

// The sending side of one session's queue for its producers; a put after the session ended is
// dropped.
Outbound session_outbound(std::shared_ptr<detail::SessionEvents> events);

}  // namespace bridge
