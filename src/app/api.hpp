// The Worker's sign-in endpoints: forming their addresses and the two network exchanges.
#pragma once

#include <string>
#include <string_view>

#include "app/sign_in_models.hpp"
#include "net/http_client.hpp"
#include "net/worker_url.hpp"
#include "util/result.hpp"

namespace api {

inline constexpr const char* kStartPath = "/api/device/oauth/start";
inline constexpr const char* kPollPath = "/api/device/oauth/poll";

// The base trimmed (Unicode white space) and stripped of trailing slashes, checked as an absolute
// http(s) URL (plain http only to this computer), with the path after its normal form. The
// request goes to exactly this record's host and port.
Result<net::Endpoint> endpoint(std::string_view base, std::string_view path);

// POST {worker}/api/device/oauth/start without a body.
Result<models::DeviceFlow> start_device_flow(const std::string& worker_url, const net::HttpOptions& http = {});

// POST {worker}/api/device/oauth/poll with {"device_code","device_id"}; the bridge token included.
Result<models::PollResult> poll_device_flow(const std::string& worker_url, const std::string& device_code,
                                            const std::string& device_id, const net::HttpOptions& http = {});

}  // namespace api
