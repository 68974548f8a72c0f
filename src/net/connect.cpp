// TCP connection to an endpoint: resolve, keep the addresses the endpoint allows, connect.
#include "net/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <vector>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  co_await connect_tcp(stream, endpoint, resolver);
}

asio::awaitable<void> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint, tcp::resolver& resolver) {
  // Nothing, not even a name lookup, goes out for a clear-text address of another computer.
  if (!endpoint.tls() && !endpoint.loopback()) throw boost::system::system_error(asio::error::access_denied);
  auto flags = tcp::resolver::numeric_service;
  if (endpoint.ip_literal()) flags |= tcp::resolver::numeric_host;
  auto results = co_await resolver.async_resolve(endpoint.connect_host(), std::to_string(endpoint.port), flags,
                                                 asio::use_awaitable);
  std::vector<tcp::endpoint> allowed;
  for (const auto& entry : results) {
    // A clear-text connection never leaves this computer (the check saw a loopback host).
    if (endpoint.tls() || entry.endpoint().address().is_loopback()) allowed.push_back(entry.endpoint());
  }
  if (allowed.empty()) throw boost::system::system_error(asio::error::host_not_found);
  co_await stream.async_connect(allowed, asio::use_awaitable);
}

}  // namespace net
