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

#include <mutex>
#include <thread>

namespace worker_double {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Server {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::deque<Reply>> scripts;
  std::vector<Received> log;
  bool stopped = false;
  unsigned short port = 0;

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
  if (it->second.size() > 1) it->second.pop_front();
  return r;
}

template <class Stream>
asio::awaitable<void> serve_one(Server& s, Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);

  Received rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  rec.body = req.body();
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.headers[name] = std::string(field.value());
  }
  std::string path = rec.target.substr(0, rec.target.find('?'));
  {
    std::lock_guard lock(s.mutex);
    s.log.push_back(rec);
  }

  Reply reply = next_reply(s, path);
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(reply.delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (unsigned code : reply.interim) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " Interim\r\n";
    if (code == 103) head += "Link: </style.css>; rel=preload; as=style\r\n";
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
  }
  if (reply.hang_up) co_return;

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
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = reply.body;
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
}

asio::awaitable<void> session(Server& s, tcp::socket socket) {
  try {
    if (s.tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *s.tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      co_await serve_one(s, stream);
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve_one(s, stream);
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  } catch (...) {
    // A client that refuses our certificate or goes away is part of what tests show.
  }
}

asio::awaitable<void> accept_loop(Server& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s.ioc, session(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::shared_ptr<Server> start(const Options& options) {
  auto s = std::make_shared<Server>();
  if (options.tls) {
    s->tls.emplace(ssl::context::tls_server);
    s->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    s->tls->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s->acceptor.open(ep.protocol());
  s->acceptor.set_option(tcp::acceptor::reuse_address(true));
  s->acceptor.bind(ep);
  s->acceptor.listen();
  s->port = s->acceptor.local_endpoint().port();
  asio::co_spawn(s->ioc, accept_loop(*s), asio::detached);
  s->thread = std::thread([srv = s.get()] { srv->ioc.run(); });
  return s;
}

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
  return (s.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port(s));
}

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

}  // namespace worker_double
