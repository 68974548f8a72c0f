// The bridge session: handshake, hello, replay, and the loop over its four sources.
#include "bridge/session.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::SessionEvents;

Outbound session_outbound(std::shared_ptr<SessionEvents> events) {
  return Outbound{[events](std::string text) {
    std::shared_ptr<runtime::detail::Wakeup> waiter;
    {
      std::lock_guard lock(events->mutex);
      if (events->ended) return;
      events->outbound.push_back(std::move(text));
      waiter = std::exchange(events->loop_waiter, nullptr);
    }
    if (waiter) waiter->wake();
  }};
}

namespace {

void wake_loop(SessionEvents& events) {
  std::shared_ptr<runtime::detail::Wakeup> waiter;
  {
    std::lock_guard lock(events.mutex);
    waiter = std::exchange(events.loop_waiter, nullptr);
  }
  if (waiter) waiter->wake();
}

// Keeps one read outstanding (so pings are answered) and hands each frame to the loop, reading
// the next once the loop has taken it.
asio::awaitable<void> read_frames(net::WebSocket socket, std::shared_ptr<SessionEvents> events) {
  for (;;) {
    auto frame = co_await net::read_frame(socket);
    const bool last = !frame.has_value();
    auto wakeup = std::make_shared<runtime::detail::Wakeup>();
    std::shared_ptr<runtime::detail::Wakeup> loop;
    {
      std::lock_guard lock(events->mutex);
      if (events->ended) co_return;
      events->incoming = std::move(frame);
      loop = std::exchange(events->loop_waiter, nullptr);
      if (!last) events->reader_waiter = wakeup;
    }
    if (loop) loop->wake();
    if (last) co_return;
    co_await runtime::detail::park(wakeup, std::nullopt);
    std::lock_guard lock(events->mutex);
    if (events->ended) co_return;
  }
}

enum class Source { stop, heartbeat, outbound, incoming };

struct Turn {
  Source source = Source::stop;
  std::string text;                                       // outbound
  std::expected<net::Frame, net::ReadFailure> frame{};    // incoming
};

// Waits for the next turn: one ready source, picked at random among those ready, so none has
// priority over the others.
asio::awaitable<Turn> next_turn(std::shared_ptr<SessionEvents> events, Clock::time_point heartbeat_due,
                                std::minstd_rand& random) {
  for (;;) {
    auto wakeup = std::make_shared<runtime::detail::Wakeup>();
    std::shared_ptr<runtime::detail::Wakeup> reader;
    {
      std::lock_guard lock(events->mutex);
      Source ready[4];
      int count = 0;
      if (events->stop_changed) ready[count++] = Source::stop;
      if (Clock::now() >= heartbeat_due) ready[count++] = Source::heartbeat;
      if (!events->outbound.empty()) ready[count++] = Source::outbound;
      if (events->incoming) ready[count++] = Source::incoming;
      if (count > 0) {
        Turn turn;
        turn.source = ready[std::uniform_int_distribution<int>(0, count - 1)(random)];
        if (turn.source == Source::stop) events->stop_changed = false;
        if (turn.source == Source::outbound) {
          turn.text = std::move(events->outbound.front());
          events->outbound.pop_front();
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
    co_await runtime::detail::park(wakeup, left > Clock::duration::zero() ? left : Clock::duration::zero());
    std::lock_guard lock(events->mutex);
    events->loop_waiter.reset();
  }
}

// The session ends: nothing more is queued, the reader stops, and (after a failure) the
// connection is dropped without a close frame.
void end_session(SessionEvents& events) {
  std::shared_ptr<runtime::detail::Wakeup> reader;
  {
    std::lock_guard lock(events.mutex);
    events.ended = true;
    events.outbound.clear();
    events.incoming.reset();
    reader = std::exchange(events.reader_waiter, nullptr);
  }
  if (reader) reader->wake();
}

asio::awaitable<Result<void>> serve(SessionHost host, net::WebSocket socket,
                                    std::shared_ptr<SessionEvents> events, runtime::StopReceiver stop,
                                    SessionOptions options) {
  const Outbound outbound = session_outbound(events);
  std::minstd_rand random(std::random_device{}());
  auto heartbeat_due = Clock::now();  // the first beat at once
  for (;;) {
    Turn turn = co_await next_turn(events, heartbeat_due, random);
    switch (turn.source) {
      case Source::stop:
        if (stop.stop_requested() || stop.is_closed()) {
          net::close_without_waiting(socket);
          co_return ok();
        }
        break;
      case Source::heartbeat: {
        heartbeat_due = Clock::now() + options.heartbeat;
        const std::string beat = heartbeat_text();
        auto sent = co_await net::send_text(socket, beat);
        if (!sent) co_return fail(kHeartbeatFailed + sent.error());
        break;
      }
      case Source::outbound: {
        auto sent = co_await net::send_text(socket, std::move(turn.text));
        if (!sent) co_return fail(kOutboundFailed + sent.error());
        break;
      }
      case Source::incoming: {
        if (!turn.frame) {
          if (turn.frame.error().closed) co_return fail(kRemoteClosed);
          co_return fail(kReadFailed + turn.frame.error().message);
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
          outbound.send(handle_operation_control(host, *message));
        } else if (type == "command") {
          if (host.command) host.command(*message, outbound);
        }
        break;
      }
    }
  }
}

// Steps after the handshake: connected, hello, replay, then the loop.
asio::awaitable<Result<void>> greet_and_serve(SessionHost host, net::WebSocket socket,
                                              std::shared_ptr<SessionEvents> events, runtime::StopReceiver stop,
                                              SessionOptions options) {
  // A connection stopped or replaced during the handshake still greets, then closes in the loop,
  // but no longer tells the window it is connected.
  if (host.set_connected && host.set_connected()) {
    if (host.emit_state) host.emit_state();
    if (host.emit_activity) host.emit_activity("info", kConnectedActivity);
  }
  const std::string hello = util::compact(hello_message(host.settings().device));
  if (auto sent = co_await net::send_text(socket, hello); !sent) co_return fail(kHelloFailed + sent.error());

  ReconciledOperations reconciled = host.take_reconciled ? host.take_reconciled() : ReconciledOperations{};
  const auto batches = reconcile_batches(reconciled);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto sent = co_await net::send_text(socket, batches[i]);
    if (!sent) {
      // What did not go out waits for the next session.
      if (host.keep_reconciled) {
        ReconciledOperations rest(reconciled.begin() + static_cast<std::ptrdiff_t>(i * kReconcileBatch),
                                  reconciled.end());
        host.keep_reconciled(std::move(rest));
      }
      co_return fail(kReconcileFailed + sent.error());
    }
  }

  // The stop signal is watched from here on; a stop already requested is served on a turn.
  std::weak_ptr<SessionEvents> weak = events;
  stop.watch([weak] {
    if (auto e = weak.lock()) {
      {
        std::lock_guard lock(e->mutex);
        e->stop_changed = true;
      }
      wake_loop(*e);
    }
  });
  if (stop.stop_requested() || stop.is_closed()) {
    std::lock_guard lock(events->mutex);
    events->stop_changed = true;
  }
  asio::co_spawn(co_await asio::this_coro::executor, read_frames(socket, events), asio::detached);
  co_return co_await serve(host, socket, events, stop, options);
}

asio::awaitable<Result<void>> run_session(SessionHost host, std::string token, runtime::StopReceiver stop,
                                          SessionOptions options) {
  auto settings = host.settings();
  auto endpoint = websocket_url(settings.worker_url);
  if (!endpoint) co_return fail(endpoint.error());
  // Checked before anything goes out: a token that cannot travel as a header is never sent.
  auto header = bearer_header(token);
  if (!header) co_return fail(header.error());
  std::vector<std::pair<std::string, std::string>> headers{{"authorization", std::move(*header)}};
  auto strand = co_await asio::this_coro::executor;
  auto opened = co_await net::websocket_connect(strand, *endpoint, std::move(headers), options.websocket);
  if (!opened) co_return fail(kConnectFailed + opened.error());
  net::WebSocket socket = std::move(*opened);

  auto events = std::make_shared<SessionEvents>();
  auto result = co_await greet_and_serve(host, socket, events, stop, options);
  end_session(*events);
  if (!result) net::drop(socket);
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
