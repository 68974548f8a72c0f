// Sign-in exchanges with the Worker. No bearer credential or other secret goes to these endpoints.
#include "app/api.hpp"

#include "util/json.hpp"

namespace api {
namespace {

// Shared tail of the decode failures in both exchanges, used alike for a body that arrived
// incomplete and for one that could not be read as the expected model.
constexpr const char* kDecodeError = "error decoding response body";

std::string unreachable(const net::HttpError& error) { return "Could not reach Worker: " + net::describe(error); }

}  // namespace

Result<net::Endpoint> endpoint(std::string_view base, std::string_view path) {
  // Checked here, at the point of use, whatever config.json holds: a hand-edited or older
  // settings file never passed the settings command's check.
  auto worker = TRY(net::check_worker_url(net::clean_worker_url(base)));
  return net::worker_endpoint(worker, path);
}

Result<models::DeviceFlow> start_device_flow(const std::string& worker_url, const net::HttpOptions& http) {
  // An unusable Worker address ends the call here, before a request goes out.
  auto url = TRY(endpoint(worker_url, kStartPath));
  auto response = net::post(url, std::nullopt, http);
  if (!response) return fail(unreachable(response.error()));
  // The status is judged before the body, so a 404 is reported as a rejection with its status even
  // when its body was cut short or unreadable.
  if (response->status < 200 || response->status > 299)
    return fail("Worker rejected sign-in start (" + net::status_text(response->status) + ")");
  // An incomplete body is refused before it is parsed, so a truncated reply cannot pass for a full
  // one.
  if (!response->body_complete) return fail(std::string("Invalid sign-in response: ") + kDecodeError);
  auto flow = models::read_device_flow(response->body);
  if (!flow) return fail(std::string("Invalid sign-in response: ") + kDecodeError);
  return std::move(*flow);
}

Result<models::PollResult> poll_device_flow(const std::string& worker_url, const std::string& device_code,
                                            const std::string& device_id, const net::HttpOptions& http) {
  auto url = TRY(endpoint(worker_url, kPollPath));
  util::OrderedJson body = util::OrderedJson::object();
  body["device_code"] = device_code;
  body["device_id"] = device_id;
  auto response = net::post(url, util::compact(body), http);
  if (!response) return fail(unreachable(response.error()));
  // Unlike the start exchange, the body is read before the status is judged, because the failure
  // texts below come from it. A 500 whose body cannot be read is therefore reported as an invalid
  // polling response, without its status.
  if (!response->body_complete) return fail(std::string("Invalid polling response: ") + kDecodeError);
  auto result = models::read_poll_result(response->body);
  if (!result) return fail(std::string("Invalid polling response: ") + kDecodeError);
  const unsigned status = response->status;
  // Just 400 and 500 to 599 become failures here, with the description preferred over the error
  // word and the bare status as last resort. With any other status, 200 and 404 alike, the parsed
  // result goes back to the caller, error field included.
  if (status == 400 || (status >= 500 && status <= 599)) {
    if (result->description) return fail(*result->description);
    if (result->error) return fail(*result->error);
    return fail("Worker returned " + net::status_text(status));
  }
  return std::move(*result);
}

}  // namespace api
