// The Worker's sign-in endpoints: forming their addresses and the two network exchanges.
#pragma once

#include <string>
#include <string_view>

#include "app/sign_in_models.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace api {

inline constexpr const char* kStartPath = "/api/device/oauth/start";
inline constexpr const char* kPollPath = "/api/device/oauth/poll";

inline constexpr const char* kWorkerUrlInvalid = "Worker URL is invalid";
inline constexpr const char* kWorkerUrlScheme = "Worker URL must use http or https";

// The base trimmed (Unicode white space) and stripped of trailing slashes, checked as an absolute
// http(s) URL, followed directly by the path. The cleaned text is used, not the parser's form.
Result<std::string> endpoint(std::string_view base, std::string_view path);

// POST {worker}/api/device/oauth/start without a body.
Result<models::DeviceFlow> start_device_flow(const std::string& worker_url, const net::HttpOptions& http = {});

// POST {worker}/api/device/oauth/poll with {"device_code","device_id"}; the bridge token included.
Result<models::PollResult> poll_device_flow(const std::string& worker_url, const std::string& device_code,
                                            const std::string& device_id, const net::HttpOptions& http = {});

}  // namespace api
