// Opens the TCP connection to an endpoint, for the HTTP client and the WebSocket session alike.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/endpoint.hpp"

namespace net {

// Connects to exactly the endpoint's host and port: an address is used as it is (never looked
// up as a name), and a plain (http, ws) endpoint connects only to loopback addresses, whatever a
// name resolves to. Throws boost::system::system_error on failure.
boost::asio::awaitable<void> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint);
// The same with the caller's resolver, so that the caller can cancel the name lookup too.
boost::asio::awaitable<void> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint,
                                         boost::asio::ip::tcp::resolver& resolver);

}  // namespace net
