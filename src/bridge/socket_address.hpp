// Where the session connects and how it presents the bridge token: the socket address of the
// Worker URL and the authorization header.
#pragma once

#include <string>
#include <string_view>

#include "net/endpoint.hpp"
#include "util/result.hpp"

namespace bridge {

inline constexpr const char* kWebSocketPath = "/api/device/ws";

inline constexpr const char* kCouldNotCreateWebSocketUrl = "Could not create WebSocket URL";
inline constexpr const char* kInvalidTokenHeader = "Invalid bridge token header";

// The socket address of a Worker URL, from one parse: trimmed, trailing slashes removed, http ->
// ws and https -> wss with user, host and port kept, the path "/api/device/ws", no query or
// fragment. Plain ws is refused unless the host is this computer (the bridge token travels on it).
Result<net::Endpoint> websocket_url(std::string_view worker_url);

// "Bearer {token}", or "Invalid bridge token header" when a byte is a control character other
// than TAB (or DEL).
Result<std::string> bearer_header(std::string_view token);

}  // namespace bridge
