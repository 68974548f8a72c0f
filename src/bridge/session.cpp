// The bridge session: handshake, hello, replay, and the loop over its four sources.
#include "bridge/session.hpp"

#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/ids.hpp"

namespace bridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::SessionEvents;

namespace {

// Under the events' lock: takes the loop's waiter to wake once the lock is let go.
std::shared_ptr<runtime::Wakeup> push_locked(SessionEvents& events, std::string text, Barrier barrier) {
  events.outbound.push_back(std::move(text));
  events.barriers.push_back(std::move(barrier));
  if (events.outbound.size() > kQueuePauseAbove) events.reading_paused = true;
  return std::exchange(events.loop_waiter, nullptr);
}

// Queues one text unless the session has ended; `make` builds it under the lock.
template <class Make>
void queue(SessionEvents& events, Make make) {
  std::shared_ptr<runtime::Wakeup> waiter;
  {
    std::lock_guard lock(events.mutex);
    if (events.ended) return;
    Built built = make();
    if (built.text.empty()) return;
    waiter = push_locked(events, std::move(built.text), std::move(built.barrier));
  }
  if (waiter) waiter->wake();
}

}  // namespace

Outbound session_outbound(std::shared_ptr<SessionEvents> events) {
  Outbound outbound;
  outbound.put = [events](std::string text) {
    queue(*events, [&] { return Built{std::move(text), {}}; });
  };
  outbound.put_built = [events](const std::function<Built()>& build) { queue(*events, build); };
  outbound.put_after = [events](std::string text, Barrier barrier) {
    queue(*events, [&] { return Built{std::move(text), std::move(barrier)}; });
  };
  return outbound;
}

namespace {

void wake_loop(SessionEvents& events) {
  std::shared_ptr<runtime::Wakeup> waiter;
  {
    std::lock_guard lock(events.mutex);
    waiter = std::exchange(events.loop_waiter, nullptr);
  }
  if (waiter) waiter->wake();
}

// A control frame read from the Worker: the pong to the replay's own ping confirms the replay
// (frames are read in order, so whatever follows that pong was sent after it too).
void control_frame_seen(SessionEvents& events, net::ControlFrame kind, std::string_view payload) {
  std::lock_guard lock(events.mutex);
  if (kind == net::ControlFrame::pong && !events.replay_ping.empty() && payload == events.replay_ping)
    events.replay_confirmed = true;
}

// What the session keeps on its strand: the socket, and the grace a stop gives it.
struct Link {
  net::WebSocket socket;
  // Armed by a stop: the session has until then to serve the stop on a turn of its loop (a short
  // write finishing first); a session still running at its end has its socket shut under it.
  std::optional<asio::steady_timer> stop_grace;
};

// Keeps one read outstanding (so pings are answered) and hands each frame to the loop, reading
// the next once the loop has taken it.
asio::awaitable<void> read_frames(net::WebSocket socket, std::shared_ptr<SessionEvents> events) {
  for (;;) {
    auto frame = co_await net::read_frame(socket);
    const bool last = !frame.has_value();
    auto wakeup = std::make_shared<runtime::Wakeup>();
    std::shared_ptr<runtime::Wakeup> loop;
    {
      std::lock_guard lock(events->mutex);
      if (events->ended) co_return;
      events->incoming = std::move(frame);
      loop = std::exchange(events->loop_waiter, nullptr);
      if (!last) events->reader_waiter = wakeup;
    }
    if (loop) loop->wake();
    if (last) co_return;
    co_await runtime::park(wakeup, std::nullopt);
    std::lock_guard lock(events->mutex);
    if (events->ended) co_return;
  }
}

enum class Source { stop, heartbeat, outbound, incoming };

// Under the events' lock: whether the head of the queue may leave now. A head whose log can no
// longer be flushed leaves as what stands in for it (`failure` set), or is dropped; a head still
// waiting for the disk has its flush asked for, and wakes the loop once it is done.
bool head_ready_locked(const std::shared_ptr<SessionEvents>& events, std::optional<std::string>& failure) {
  auto& e = *events;
  while (!e.outbound.empty()) {
    const Barrier& barrier = e.barriers.front();
    if (!barrier.log) return true;
    std::string why;
    switch (util::group_flush::standing(*barrier.log, barrier.ticket, &why)) {
      case util::group_flush::Standing::durable: return true;
      case util::group_flush::Standing::failed:
        if (barrier.if_lost) {
          failure = std::move(why);
          return true;
        }
        e.outbound.pop_front();
        e.barriers.pop_front();
        continue;
      case util::group_flush::Standing::pending:
        if (e.flush_asked_of == barrier.log.get() && e.flush_asked >= barrier.ticket) return false;
        auto woken = [weak = std::weak_ptr<SessionEvents>(events)] {
          if (auto alive = weak.lock()) wake_loop(*alive);
        };
        if (util::group_flush::flush_in_background(barrier.log, barrier.ticket, std::move(woken))) {
          e.flush_asked_of = barrier.log.get();
          e.flush_asked = barrier.ticket;
          return false;
        }
        continue;  // it reached the disk meanwhile
    }
  }
  return false;
}

struct Turn {
  Source source = Source::stop;
  std::string text;                                       // outbound
  std::expected<net::Frame, net::ReadFailure> frame{};    // incoming
};

// Waits for the next turn: one ready source, picked at random among those ready, so none has
// priority over the others. While too many texts wait, a frame read is left for later.
asio::awaitable<Turn> next_turn(std::shared_ptr<SessionEvents> events, Clock::time_point heartbeat_due,
                                std::minstd_rand& random) {
  for (;;) {
    auto wakeup = std::make_shared<runtime::Wakeup>();
    std::shared_ptr<runtime::Wakeup> reader;
    {
      std::lock_guard lock(events->mutex);
      Source ready[4];
      int count = 0;
      if (events->stop_changed) ready[count++] = Source::stop;
      if (Clock::now() >= heartbeat_due) ready[count++] = Source::heartbeat;
      std::optional<std::string> lost;
      if (head_ready_locked(events, lost)) ready[count++] = Source::outbound;
      if (events->incoming && !events->reading_paused) ready[count++] = Source::incoming;
      if (count > 0) {
        Turn turn;
        turn.source = ready[std::uniform_int_distribution<int>(0, count - 1)(random)];
        if (turn.source == Source::stop) events->stop_changed = false;
        if (turn.source == Source::outbound) {
          turn.text = text_past(events->barriers.front(), std::move(events->outbound.front()),
                                lost ? &*lost : nullptr);
          events->outbound.pop_front();
          events->barriers.pop_front();
          if (events->reading_paused && events->outbound.size() < kQueueResumeBelow) events->reading_paused = false;
        }
        if (turn.source == Source::incoming) {
          turn.frame = std::move(*events->incoming);
          events->incoming.reset();
          reader = std::exchange(events->reader_waiter, nullptr);
        }
        if (reader) reader->wake();  // only schedules the reader on the strand
        co_return turn;
      }
      events->loop_waiter = wakeup;
    }
    const auto left = heartbeat_due - Clock::now();
    co_await runtime::park(wakeup, left > Clock::duration::zero() ? left : Clock::duration::zero());
    std::lock_guard lock(events->mutex);
    events->loop_waiter.reset();
  }
}

// The session ends: nothing more is queued and the reader stops.
void end_session(SessionEvents& events) {
  std::shared_ptr<runtime::Wakeup> reader;
  {
    std::lock_guard lock(events.mutex);
    events.ended = true;
    events.outbound.clear();
    events.barriers.clear();
    events.incoming.reset();
    reader = std::exchange(events.reader_waiter, nullptr);
  }
  if (reader) reader->wake();
}

bool stopped(const runtime::StopReceiver& stop) { return stop.stop_requested() || stop.is_closed(); }

Result<void> read_end(const net::ReadFailure& failure) {
  if (failure.closed) return fail(kRemoteClosed);
  if (failure.invalid_text) return fail(kInvalidTextFrame + failure.message);
  return fail(kReadFailed + failure.message);
}

// A failed write of the loop. When the reader found the end of the stream first (and shut the
// socket under the write), the session ends as the reader saw it: the Worker closed, or broke the
// stream. A read that ended only because this side shut the socket (a write's time-out) tells
// nothing of its own.
Result<void> send_failed(SessionEvents& events, const char* text, const std::string& error) {
  std::lock_guard lock(events.mutex);
  if (events.incoming && !events.incoming->has_value()) {
    const auto& failure = events.incoming->error();
    if (failure.closed || !failure.cut_here) return read_end(failure);
  }
  return fail(text + error);
}

asio::awaitable<Result<void>> serve(SessionHost host, std::shared_ptr<Link> link,
                                    std::shared_ptr<SessionEvents> events, runtime::StopReceiver stop,
                                    SessionOptions options) {
  const Outbound outbound = session_outbound(events);
  std::minstd_rand random(std::random_device{}());
  auto heartbeat_due = Clock::now();  // the first beat at once
  for (;;) {
    Turn turn = co_await next_turn(events, heartbeat_due, random);
    switch (turn.source) {
      case Source::stop:
        if (stopped(stop)) {
          net::close_without_waiting(link->socket);
          co_return ok();
        }
        break;
      case Source::heartbeat: {
        heartbeat_due = Clock::now() + options.heartbeat;
        auto sent = co_await net::send_text(link->socket, heartbeat_text(), options.write_limit);
        if (!sent) co_return stopped(stop) ? ok() : send_failed(*events, kHeartbeatFailed, sent.error());
        break;
      }
      case Source::outbound: {
        if (turn.text.empty()) break;  // lost with the log, and nothing stands in for it
        auto sent = co_await net::send_text(link->socket, std::move(turn.text), options.write_limit);
        if (!sent) co_return stopped(stop) ? ok() : send_failed(*events, kOutboundFailed, sent.error());
        break;
      }
      case Source::incoming: {
        if (!turn.frame) {
          if (stopped(stop)) co_return ok();
          co_return read_end(turn.frame.error());
        }
        if (turn.frame->type != net::FrameType::text) break;  // binary frames carry nothing for us
        auto message = util::parse_strict(turn.frame->payload);
        if (!message) {
          if (host.emit_activity) host.emit_activity("error", kInvalidJsonActivity + message.error());
          break;
        }
        const std::string type = read_text(*message, "type");
        if (type == "operation_dispatch") {
          if (host.dispatch) host.dispatch(*message, outbound);
        } else if (type == "operation_control") {
          auto answer = operation_control_answer(host, *message);
          outbound.send_after(answer.answer, std::move(answer.barrier));
        } else if (type == "command") {
          if (host.command) host.command(*message, outbound);
        }
        break;
      }
    }
  }
}

// Steps after the handshake: connected, hello, replay and its ping, then the loop. `replayed`
// receives the records taken for the replay.
asio::awaitable<Result<void>> greet_and_serve(SessionHost host, std::shared_ptr<Link> link,
                                              std::shared_ptr<SessionEvents> events, runtime::StopReceiver stop,
                                              SessionOptions options, ReconciledOperations& replayed) {
  if (host.set_connected && host.set_connected()) {
    if (host.emit_state) host.emit_state();
    if (host.emit_activity) host.emit_activity("info", kConnectedActivity);
  }
  const std::string hello = util::compact(hello_message(host.settings().device));
  if (auto sent = co_await net::send_text(link->socket, hello, options.write_limit); !sent)
    co_return fail(kHelloFailed + sent.error());

  replayed = host.take_reconciled ? host.take_reconciled() : ReconciledOperations{};
  const auto batches = reconcile_batches(replayed);
  for (const auto& batch : batches) {
    if (auto sent = co_await net::send_text(link->socket, batch, options.write_limit); !sent)
      co_return fail(kReconcileFailed + sent.error());
  }
  // A write the socket accepted is not delivery, nor is a frame the Worker may have sent before it
  // read the replay: only the pong to this ping, whose payload is the session's own, is.
  std::string ping;
  if (!replayed.empty()) {
    ping = util::ids::uuid_v4_simple();
    std::lock_guard lock(events->mutex);
    events->replay_ping = ping;
  }
  asio::co_spawn(co_await asio::this_coro::executor, read_frames(link->socket, events), asio::detached);
  if (!ping.empty()) {
    if (auto sent = co_await net::send_ping(link->socket, ping, options.write_limit); !sent)
      co_return fail(kReconcileFailed + sent.error());
  }
  co_return co_await serve(host, link, events, stop, options);
}

asio::awaitable<Result<void>> run_session(SessionHost host, std::string token, runtime::StopReceiver stop,
                                          SessionOptions options) {
  auto settings = host.settings();
  CO_TRY(auto endpoint, websocket_url(settings.worker_url));
  // Checked before anything goes out: a token that cannot travel as a header is never sent.
  CO_TRY(auto header, bearer_header(token));
  std::vector<std::pair<std::string, std::string>> headers{{"authorization", std::move(header)}};
  auto strand = co_await asio::this_coro::executor;
  auto created = net::websocket_socket(strand, endpoint, options.websocket);
  if (!created) co_return fail(kConnectFailed + created.error());
  auto link = std::make_shared<Link>();
  link->socket = *created;
  link->stop_grace.emplace(strand);
  auto events = std::make_shared<SessionEvents>();
  net::on_control_frame(link->socket, [weak = std::weak_ptr<SessionEvents>(events)](net::ControlFrame kind,
                                                                                      std::string_view payload) {
    if (auto e = weak.lock()) control_frame_seen(*e, kind, payload);
  });

  // From here on a stop is served at once: the loop sends its close frame on its next turn; a
  // session that has not ended within kStopGrace (a stalled write, the connect, the handshakes, the
  // hello, the replay) has its socket shut under it.
  const std::uint64_t watch = stop.watch([weak = std::weak_ptr<SessionEvents>(events),
                                          weak_link = std::weak_ptr<Link>(link), strand] {
    if (auto e = weak.lock()) {
      {
        std::lock_guard lock(e->mutex);
        e->stop_changed = true;
      }
      wake_loop(*e);
    }
    asio::post(strand, [weak_link] {
      auto l = weak_link.lock();
      if (!l) return;
      l->stop_grace->expires_after(kStopGrace);
      l->stop_grace->async_wait([weak_link](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto still = weak_link.lock()) net::drop(still->socket);
      });
    });
  });
  Result<void> result = ok();
  ReconciledOperations replayed;
  if (!stopped(stop)) {
    auto opened = co_await net::websocket_open(link->socket, endpoint, std::move(headers), options.websocket);
    if (!opened) result = fail(kConnectFailed + opened.error());
    else result = co_await greet_and_serve(host, link, events, stop, options, replayed);
    if (!result && stopped(stop)) result = ok();  // the stop shut the socket under the step
  }
  stop.unwatch(watch);
  end_session(*events);
  bool confirmed = false;
  {
    std::lock_guard lock(events->mutex);
    confirmed = events->replay_confirmed;
  }
  // Not shown to be read: offered again by the next session (a repeated record is harmless).
  if (!replayed.empty() && !confirmed && host.keep_reconciled) host.keep_reconciled(std::move(replayed));
  if (!result) net::drop(link->socket);
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> connect_once(asio::any_io_executor executor, SessionHost host, std::string token,
                                           runtime::StopReceiver stop, SessionOptions options) {
  // Every read and write of the socket runs on this strand.
  asio::any_io_executor strand = asio::make_strand(executor);
  auto session = run_session(std::move(host), std::move(token), std::move(stop), std::move(options));
  co_return co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
}

}  // namespace bridge
