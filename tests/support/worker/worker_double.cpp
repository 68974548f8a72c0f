// Worker test double: an Asio server on its own thread.
#include "support/worker/worker_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

namespace worker_double {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The double records whatever the device sends, far beyond Beast's default limit of 16 MiB.
constexpr std::size_t kReadMessageMax = std::size_t{1} << 30;
// In bytes this is 65536. ws_serve asks for it on connections that reset after some frames or read
// slowly, so little of a large message fits in the socket while the double is not reading.
constexpr int kSmallReceiveBuffer = 64 * 1024;

// Requests from the test, queued by act() and told apart by type in ws_writer. Text and Binary
// become WebSocket messages, while Raw goes beneath the framing. End closes the socket plainly and
// Reset closes it with a zero linger.
struct Text { std::string text; };
struct Binary { std::string bytes; };
struct Ping {};
struct Close {};
struct End {};
struct Raw { std::string bytes; };
struct Hold {};
struct Reset {};
using Action = std::variant<Text, Binary, Ping, Close, End, Raw, Hold, Reset>;

// One upgraded connection: what the device sent, and what the test asked to send (drained by
// the connection's writer on the server's thread).
struct WsConnection {
  explicit WsConnection(asio::io_context& ioc) : wake(ioc) {}
  // Only ws_reader appends, on the server's thread, so it may read the size without the lock;
  // other threads need the lock even to look. A close frame is an entry here like a message.
  std::vector<WsFrame> frames;  // guarded by Server::mutex
  std::vector<std::string> pings;  // payloads of the device's pings; guarded by Server::mutex
  bool ended = false;           // guarded by Server::mutex
  std::optional<std::size_t> reset_after;  // set before the reader starts
  std::optional<std::size_t> hold_after;   // set before the reader starts
  std::chrono::milliseconds read_delay{0}; // set before the reader starts
  bool held = false;                       // server thread only
  // ws_serve fills these three in because this struct does not know the stream's type, which
  // differs between plain and TLS. Each captures the stream's shared pointer, so a listed
  // connection keeps its socket object alive after its coroutines have returned.
  std::function<void()> hold;              // server thread only: stops the reader, keeps TCP
  std::function<void()> reset;             // server thread only
  std::function<std::size_t()> unread;     // server thread only
  std::deque<Action> actions;   // server thread only
  // Serves as the writer's condition variable: cancelling it means "look again". A cancel that
  // finds nobody waiting loses nothing, because ws_writer checks its queue and `ended` before it
  // sleeps.
  asio::steady_timer wake;      // server thread only
};

}  // namespace

// Shared by the test's threads and the one thread that runs `ioc`. What changes while that thread
// runs is guarded by `mutex`, except what is marked as belonging to the server's thread. `tls`,
// `port` and `address` are set before the thread starts and then only read. `ioc` comes first so
// that it is destroyed last, after the acceptor that refers to it.
struct Server {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable frames_changed;
  std::map<std::string, std::deque<Reply>> scripts;
  std::vector<Received> log;
  std::optional<std::string> bearer_token;
  std::chrono::milliseconds upgrade_delay{0};
  std::optional<std::size_t> reset_next_after;  // for the next connection upgraded
  std::optional<std::size_t> hold_next_after;   // for the next connection upgraded
  std::chrono::milliseconds next_read_delay{0}; // for the next connection upgraded
  std::vector<std::string> greet_next;          // sent first by the next connection upgraded
  std::vector<std::shared_ptr<WsConnection>> connections;
  // The connection whose upgrade is being answered: the device may hear the answer before the
  // connection is listed, so what a test sends meanwhile waits on it instead of going nowhere.
  std::shared_ptr<WsConnection> upgrading;
  std::uint64_t events = 0;  // connections, frames and ends seen; under `mutex`
  bool stopped = false;
  unsigned short port = 0;
  std::string address;

  // The thread must be joined before the members go: destroying a joinable std::thread terminates
  // the process. After an explicit stop() this call returns at once.
  ~Server() { stop(*this); }
};

namespace {

Reply next_reply(Server& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  auto it = s.scripts.find(path);
  if (it == s.scripts.end() || it->second.empty()) {
    Reply missing(404);
    missing.content_type = "text/plain";
    return missing;
  }
  Reply r = it->second.front();
  // The last reply is copied but never removed. With 500 and 200 queued, the first request gets
  // 500 and leaves one entry, and the second and all later ones get 200.
  if (it->second.size() > 1) it->second.pop_front();
  return r;
}

// Header names are lowered so that lookups such as "authorization" in serve() work however the
// client wrote them. When a header is repeated, the last value replaces the earlier ones.
Received record_of(const http::request<http::string_body>& req) {
  Received rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  rec.body = req.body();
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.headers[name] = std::string(field.value());
  }
  return rec;
}

// The steps run in a fixed order: delay, interim answers, hang-up, short body, full response. A
// reply can therefore combine them, for example send a 103 and then hang up. The connection itself
// is ended by serve() after this returns.
template <class Stream>
asio::awaitable<void> answer(Server& s, Stream& stream, const http::request<http::string_body>& req,
                             const std::string& path) {
  Reply reply = next_reply(s, path);
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(reply.delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // An interim answer is a head without a body, so the empty line follows directly: 100 goes out
  // as "HTTP/1.1 100 Interim" and a blank line. It is written by hand because the final response
  // still has to follow on the same stream.
  for (unsigned code : reply.interim) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " Interim\r\n";
    if (code == 103) head += "Link: </style.css>; rel=preload; as=style\r\n";
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
  }
  if (reply.hang_up) co_return;

  // Zero means not set. With a declared length of 100 and the body "abc", the client is promised
  // 100 bytes, gets 3 and then sees serve() shut the connection down. The reply's extra headers
  // are not sent on this path.
  if (reply.declared_length) {
    // A response that promises more than it sends, then ends: the body cannot be read to its end.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.declared_length) + "\r\n\r\n" + reply.body;
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::server, "worker-double");
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  // set() replaces a field of the same name, so a scripted header can override the server name or
  // content type set above, and of two scripted headers with one name the later wins. The body
  // must be in place before prepare_payload(), which derives Content-Length from it.
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = reply.body;
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
}

// Reads one message per turn until an error, a hold or a reset. Pings and close frames are also
// handled inside async_read, so the control callback only runs while this loop is reading.
template <class Ws>
asio::awaitable<void> ws_reader(Server& s, std::shared_ptr<Ws> ws, std::shared_ptr<WsConnection> c) {
  for (;;) {
    // This catches a count of 0, before the first read. A larger count is caught further down,
    // right after the frame that reaches it, so no further read is started.
    if (c->hold_after && c->frames.size() >= *c->hold_after) {
      c->held = true;  // reads nothing more (with 0: nothing at all)
      co_return;
    }
    if (c->read_delay.count() > 0) {
      asio::steady_timer timer(s.ioc);
      timer.expires_after(c->read_delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Checked before `ec`, because hold() makes the pending read fail and that must not be
    // recorded as an end. Returning here also skips the cancel at the bottom, so the writer stays
    // alive and can still send.
    if (c->held) co_return;  // the socket stays open, held by the writer
    {
      std::lock_guard lock(s.mutex);
      if (ec) {
        // A close handshake is recorded as a last frame, with "1000" as payload for a normal
        // closure. A connection that breaks off without one adds no frame and only sets `ended`.
        if (ec == websocket::error::closed) {
          auto code = ws->reason().code;
          c->frames.push_back({FrameKind::close, code == websocket::close_code::none ? "" : std::to_string(code)});
        }
        c->ended = true;
        ++s.events;
      } else {
        ++s.events;
        c->frames.push_back(
            {ws->got_text() ? FrameKind::text : FrameKind::binary, beast::buffers_to_string(buffer.data())});
        // The frame just read counts: with 1, the first message is recorded and then the socket is
        // reset. Setting `ec` makes the loop end below as it does after a failed read.
        if (c->reset_after && c->frames.size() >= *c->reset_after) {
          // A zero linger turns the close into a reset, whatever is still unread.
          auto& socket = beast::get_lowest_layer(*ws).socket();
          boost::system::error_code ignored;
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
          c->ended = true;
          ec = asio::error::connection_reset;
        }
        if (c->hold_after && c->frames.size() >= *c->hold_after) c->held = true;
      }
    }
    s.frames_changed.notify_all();
    if (ec) break;
    if (c->held) co_return;
  }
  // `ended` is already set under the lock, so the woken writer sees it and returns.
  c->wake.cancel();
}

// The one place that sends messages on this connection. Each send is awaited before the next
// begins, which keeps the order asked and respects Beast's rule of one outstanding write per
// stream.
template <class Ws>
asio::awaitable<void> ws_writer(Server& s, std::shared_ptr<Ws> ws, std::shared_ptr<WsConnection> c) {
  for (;;) {
    while (!c->actions.empty()) {
      // Moved into the coroutine's own frame because asio::buffer only points at the bytes: they
      // must stay alive until the write completes.
      Action action = std::move(c->actions.front());
      c->actions.pop_front();
      boost::system::error_code ec;
      if (auto* text = std::get_if<Text>(&action)) {
        ws->text(true);
        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(text->text), asio::as_tuple(asio::use_awaitable));
      } else if (auto* binary = std::get_if<Binary>(&action)) {
        ws->binary(true);
        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(binary->bytes), asio::as_tuple(asio::use_awaitable));
      } else if (std::holds_alternative<Ping>(action)) {
        std::tie(ec) = co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
      } else if (std::holds_alternative<Close>(action)) {
        std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      } else if (std::holds_alternative<End>(action)) {
        // Closing the socket makes the reader's pending read fail, and ws_reader then records the
        // end.
        beast::get_lowest_layer(*ws).socket().close(ec);
      } else if (std::holds_alternative<Hold>(action)) {
        if (c->hold) c->hold();
      } else if (std::holds_alternative<Reset>(action)) {
        if (c->reset) c->reset();
      } else if (auto* raw = std::get_if<Raw>(&action)) {
        // The next layer lies below WebSocket but above TLS, so the bytes get no frame header yet
        // are still encrypted on a TLS server.
        std::tie(ec, std::ignore) =
            co_await asio::async_write(ws->next_layer(), asio::buffer(raw->bytes), asio::as_tuple(asio::use_awaitable));
      }
      // What is left in the queue stays there. The writer then returns if the connection has
      // ended, or sleeps until the next wake and goes on with the rest.
      if (ec) break;
    }
    {
      std::lock_guard lock(s.mutex);
      if (c->ended) co_return;
    }
    // The timer never expires by itself; only a cancel ends the wait, and as_tuple turns that into
    // a value instead of an exception. Nothing suspends between the checks above and this wait, so
    // an action posted to this thread cannot slip in unnoticed.
    c->wake.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Answers the upgrade, lists the connection and then runs its reader here, with the writer beside
// it. The stream is shared because both coroutines and the connection's callbacks use it.
template <class Stream>
asio::awaitable<void> ws_serve(Server& s, Stream stream, http::request<http::string_body> req) {
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kReadMessageMax);
  auto c = std::make_shared<WsConnection>(s.ioc);
  {
    std::lock_guard lock(s.mutex);
    s.upgrading = c;
  }
  auto [refused] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(s.mutex);
    // Another upgrade may have begun meanwhile. If A starts, then B, `upgrading` points to B when
    // A finishes, and A must leave it alone.
    if (s.upgrading == c) s.upgrading.reset();
    if (refused) co_return;  // never upgraded: what waited on it goes with it
    // These settings are meant for one connection, so each is taken and cleared in the same step
    // under the lock. Doing it after the refusal check leaves them for the next connection when a
    // handshake fails.
    c->reset_after = std::exchange(s.reset_next_after, std::nullopt);
    c->hold_after = std::exchange(s.hold_next_after, std::nullopt);
    c->read_delay = std::exchange(s.next_read_delay, std::chrono::milliseconds(0));
    // Greetings line up behind actions that were already queued while the upgrade was being
    // answered.
    for (auto& text : std::exchange(s.greet_next, {})) c->actions.push_back(Text{std::move(text)});
    // Entries are never removed, so the index a test holds stays valid and the frames of an ended
    // connection can still be read.
    s.connections.push_back(c);
    ++s.events;
  }
  // Runs on the server's thread from inside a read and takes the lock, so no read may be started
  // with the lock held. The connection is captured as a raw pointer because it owns the stream
  // through its callbacks, and a shared pointer here would close a cycle. The payload is a view
  // and has to be copied.
  ws->control_callback([&s, raw = c.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::ping) return;
    {
      std::lock_guard lock(s.mutex);
      raw->pings.emplace_back(payload.data(), payload.size());
      ++s.events;
    }
    s.frames_changed.notify_all();
  });
  c->hold = [ws, raw = c.get()] {
    // The outstanding read ends (it is not counted as an end); the socket stays open.
    raw->held = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().cancel(ignored);
  };
  // Records the end itself instead of leaving it to the reader, which has already returned if the
  // connection was held.
  c->reset = [&s, ws, raw = c.get()] {
    auto& socket = beast::get_lowest_layer(*ws).socket();
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    {
      std::lock_guard lock(s.mutex);
      raw->ended = true;
      ++s.events;
    }
    s.frames_changed.notify_all();
    raw->wake.cancel();
  };
  // Counts bytes waiting in the operating system's socket, which on a TLS connection are encrypted
  // bytes. A socket that is already closed gives 0.
  c->unread = [ws]() -> std::size_t {
    boost::system::error_code ignored;
    return beast::get_lowest_layer(*ws).socket().available(ignored);
  };
  if (c->hold_after) {
    // Room for all a held connection is sent, so that the device's writes complete.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
  }
  // Comes after the block above, so a connection with both kinds of setting ends up asking for the
  // small buffer.
  if (c->reset_after || c->read_delay.count() > 0) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().set_option(asio::socket_base::receive_buffer_size(kSmallReceiveBuffer),
                                                     ignored);
  }
  // A test may act as soon as it sees the connection. Its action is posted to this thread, which
  // has not suspended since the connection was listed, so hold and reset are in place before any
  // action runs.
  s.frames_changed.notify_all();
  asio::co_spawn(s.ioc, ws_writer(s, ws, c), asio::detached);
  co_await ws_reader(s, ws, c);
}

template <class Stream>
asio::awaitable<void> serve(Server& s, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);
  Received rec = record_of(req);
  // "/a?x=1" gives "/a". Without a question mark find() returns npos and the whole target is kept.
  std::string path = rec.target.substr(0, rec.target.find('?'));
  std::optional<std::string> token;
  std::chrono::milliseconds upgrade_delay{0};
  {
    // The request is logged before it is answered, so a client that has its reply can count on
    // finding it in received(). Token and delay are copied out because the lock must not be held
    // across a co_await, where it would block the server's own thread.
    std::lock_guard lock(s.mutex);
    s.log.push_back(rec);
    token = s.bearer_token;
    upgrade_delay = s.upgrade_delay;
  }
  // A plain request to the WebSocket path is not refused; it falls through to the scripted replies
  // like any other.
  if (path == kWebSocketPath && websocket::is_upgrade(req)) {
    auto auth = rec.headers.find("authorization");
    if (!token || (auth != rec.headers.end() && auth->second == "Bearer " + *token)) {
      if (upgrade_delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(upgrade_delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await ws_serve(s, std::move(stream), std::move(req));
      // The stream has been moved away, so the shutdown below must not be reached.
      co_return;
    }
    http::response<http::string_body> refused{http::status::unauthorized, req.version()};
    refused.set(http::field::content_type, "application/json");
    refused.body() = R"({"error":"unauthorized"})";
    refused.keep_alive(false);
    refused.prepare_payload();
    co_await http::async_write(stream, refused, asio::use_awaitable);
  } else {
    co_await answer(s, stream, req, path);
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Owns one accepted connection from handshake to end. Failed awaits throw, and catching them here
// keeps one broken client from affecting the others.
asio::awaitable<void> session(Server& s, tcp::socket socket) {
  try {
    if (s.tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *s.tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      co_await serve(s, std::move(stream));
    } else {
      co_await serve(s, beast::tcp_stream(std::move(socket)));
    }
  } catch (...) {
    // A client that refuses our certificate or goes away is part of what tests show.
  }
}

// Picks the target at the moment of the call, but changes its queue only on the server's thread,
// which is why the queue needs no lock. It returns before anything is sent. If the connection's
// writer has already finished, the action stays in the queue unsent.
void act(Server& s, Action action) {
  std::shared_ptr<WsConnection> c;
  {
    std::lock_guard lock(s.mutex);
    if (s.upgrading) {
      c = s.upgrading;
    } else {
      if (s.connections.empty()) return;
      c = s.connections.back();
    }
  }
  asio::post(s.ioc, [c, action = std::move(action)]() mutable {
    c->actions.push_back(std::move(action));
    c->wake.cancel();
  });
}

asio::awaitable<void> accept_loop(Server& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s.ioc, session(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Listens before the thread starts, so the port is known and clients can connect as soon as this
// returns. Port 0 lets the system choose a free one, read back from the acceptor.
std::shared_ptr<Server> start(const Options& options) {
  auto s = std::make_shared<Server>();
  s->bearer_token = options.bearer_token;
  s->upgrade_delay = options.upgrade_delay;
  if (options.tls) {
    s->tls.emplace(ssl::context::tls_server);
    s->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    s->tls->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(options.address), 0);
  s->acceptor.open(ep.protocol());
  s->acceptor.set_option(tcp::acceptor::reuse_address(true));
  s->acceptor.bind(ep);
  s->acceptor.listen();
  s->port = s->acceptor.local_endpoint().port();
  s->address = options.address;
  asio::co_spawn(s->ioc, accept_loop(*s), asio::detached);
  // The thread gets a raw pointer: a shared one would keep the Server alive, and its destructor,
  // which stops the thread, would never run. The pending accept keeps run() from returning.
  s->thread = std::thread([srv = s.get()] { srv->ioc.run(); });
  return s;
}

// May be called repeatedly, but not from the server's own thread, which cannot join itself. The
// lock is released before the join because a running handler may need it to finish. The acceptor
// is closed last, when no other thread uses it.
void stop(Server& s) {
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.ioc.stop();
  if (s.thread.joinable()) s.thread.join();
  // A stopped Worker refuses connections instead of leaving them in the listen queue.
  boost::system::error_code ec;
  s.acceptor.close(ec);
}

unsigned short port(const Server& s) { return s.port; }

std::string base_url(const Server& s) {
  const std::string& host = s.address;
  return (s.tls && host == "127.0.0.1" ? "https://localhost:" : (s.tls ? "https://" : "http://") + host + ":") +
         std::to_string(port(s));
}

// The path must be given without a query, since serve() cuts that off before the lookup. If A has
// already been served as the last reply and B is added, the next request still gets A, and B
// answers from the one after.
void script(Server& s, const std::string& path, Reply reply) {
  std::lock_guard lock(s.mutex);
  s.scripts[path].push_back(std::move(reply));
}

std::vector<Received> received(const Server& s) {
  std::lock_guard lock(s.mutex);
  return s.log;
}

std::size_t received_count(const Server& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  std::size_t n = 0;
  for (const auto& r : s.log)
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  return n;
}

std::size_t ws_connections(const Server& s) {
  std::lock_guard lock(s.mutex);
  return s.connections.size();
}

std::vector<WsFrame> ws_frames(const Server& s, std::size_t connection) {
  std::lock_guard lock(s.mutex);
  if (connection >= s.connections.size()) return {};
  return s.connections[connection]->frames;
}

std::vector<WsFrame> ws_frames_from(const Server& s, std::size_t connection, std::size_t first) {
  std::lock_guard lock(s.mutex);
  if (connection >= s.connections.size()) return {};
  const auto& frames = s.connections[connection]->frames;
  // Moving an iterator past the end is undefined, so this must come first. Of 5 frames, `first` 3
  // gives the last two and 5 gives none.
  if (first >= frames.size()) return {};
  return {frames.begin() + static_cast<std::ptrdiff_t>(first), frames.end()};
}

std::uint64_t ws_events(const Server& s) {
  std::lock_guard lock(s.mutex);
  return s.events;
}

// Pass the count taken before looking at the state: an event that came in between makes the
// condition true at once, so it is not missed. With `seen` 4 and 6 events so far it returns 6
// without waiting.
std::uint64_t ws_wait_events(Server& s, std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(s.mutex);
  s.frames_changed.wait_for(lock, timeout, [&] { return s.events > seen; });
  return std::max(s.events, seen);
}

std::size_t ws_frame_count(const Server& s, std::size_t connection) {
  std::lock_guard lock(s.mutex);
  return connection < s.connections.size() ? s.connections[connection]->frames.size() : 0;
}

std::vector<std::string> ws_texts(const Server& s, std::size_t connection) {
  std::vector<std::string> out;
  // ws_frames takes the lock and returns a copy, so this function must not lock the mutex itself,
  // and it can move the payloads out.
  for (auto& frame : ws_frames(s, connection))
    if (frame.kind == FrameKind::text) out.push_back(std::move(frame.payload));
  return out;
}

bool ws_ended(const Server& s, std::size_t connection) {
  std::lock_guard lock(s.mutex);
  return connection < s.connections.size() && s.connections[connection]->ended;
}

void ws_send_text(Server& s, std::string text) { act(s, Text{std::move(text)}); }
void ws_send_binary(Server& s, std::string bytes) { act(s, Binary{std::move(bytes)}); }
void ws_ping(Server& s) { act(s, Ping{}); }
void ws_close(Server& s) { act(s, Close{}); }
void ws_end(Server& s) { act(s, End{}); }
void ws_send_raw(Server& s, std::string bytes) { act(s, Raw{std::move(bytes)}); }

// Goes through the same queue as the sends, so whatever was asked before it is sent first.
void ws_hold(Server& s) { act(s, Hold{}); }
void ws_reset(Server& s) { act(s, Reset{}); }

void ws_hold_after(Server& s, std::size_t frames) {
  std::lock_guard lock(s.mutex);
  s.hold_next_after = frames;
}

void ws_greet_next(Server& s, std::string text) {
  std::lock_guard lock(s.mutex);
  s.greet_next.push_back(std::move(text));
}

std::vector<std::string> ws_pings(const Server& s, std::size_t connection) {
  std::lock_guard lock(s.mutex);
  return connection < s.connections.size() ? s.connections[connection]->pings : std::vector<std::string>{};
}

void ws_read_slowly(Server& s, std::chrono::milliseconds delay) {
  std::lock_guard lock(s.mutex);
  s.next_read_delay = delay;
}

// The socket belongs to the server's thread, so the question is posted there and this thread waits
// for the answer, which also keeps the captured promise alive. The server must be running: after
// stop() nothing would carry out the posted work.
std::size_t ws_unread_bytes(Server& s) {
  std::shared_ptr<WsConnection> c;
  {
    std::lock_guard lock(s.mutex);
    if (s.connections.empty()) return 0;
    c = s.connections.back();
  }
  std::promise<std::size_t> answer;
  auto got = answer.get_future();
  asio::post(s.ioc, [c, &answer] { answer.set_value(c->unread ? c->unread() : 0); });
  return got.get();
}

void set_upgrade_delay(Server& s, std::chrono::milliseconds delay) {
  std::lock_guard lock(s.mutex);
  s.upgrade_delay = delay;
}

void ws_reset_after(Server& s, std::size_t frames) {
  std::lock_guard lock(s.mutex);
  s.reset_next_after = frames;
}

bool ws_wait(Server& s, std::size_t connection, const std::function<bool(const std::vector<WsFrame>&)>& ready,
             std::chrono::milliseconds timeout) {
  std::unique_lock lock(s.mutex);
  // The condition is tested once before any waiting, so frames already received count. A
  // connection that does not exist yet is waited for, not treated as a failure.
  return s.frames_changed.wait_for(lock, timeout, [&] {
    return connection < s.connections.size() && ready(s.connections[connection]->frames);
  });
}

// No lock of the double is held while `condition` runs, so unlike the predicate of ws_wait it may
// call the functions above.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return test_support::eventually(condition, timeout);
}

}  // namespace worker_double
