// The Worker URL of the settings: cleaned, parsed once and checked, and the endpoints below it.
// The settings check, the sign-in requests and the WebSocket session all read it here, so a URL
// that passes the check is the one that is connected to.
#pragma once

#include <string>
#include <string_view>

#include "net/endpoint.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace net {

inline constexpr const char* kWorkerUrlInvalid = "Worker URL is invalid";
inline constexpr const char* kWorkerUrlScheme = "Worker URL must use http or https";
inline constexpr const char* kWorkerUrlPlainRemote = "Worker URL must use https unless it points to this computer";

// White space (Unicode) trimmed at both ends, then every trailing "/" removed.
std::string clean_worker_url(std::string_view text);

// Parses a cleaned Worker URL: "Worker URL is invalid" when it is no absolute URL, "Worker URL
// must use http or https" for another scheme, and the N2 text for plain http to a host that is
// not this computer (the bridge token must never cross a network in clear).
Result<util::url::Url> check_worker_url(std::string_view cleaned);

// The endpoint `path` below a checked Worker URL: the path text follows the URL's normal form (a
// path of the URL is kept; after a query or fragment the text lands in it). Scheme, host and
// port are the URL's own.
Result<Endpoint> worker_endpoint(const util::url::Url& worker, std::string_view path);

}  // namespace net
