// An "operation_dispatch" envelope as the Worker sends it, with its correct request fingerprint.
#pragma once

#include <optional>
#include <string>

#include "operations/fingerprint.hpp"
#include "util/json.hpp"

namespace test_support {

// No "params" key when `params` is none; the request id is "req-{operation id}" unless given.
inline util::Json dispatch_envelope(const std::string& operation_id, const std::string& action,
                                    std::optional<util::Json> params = util::Json::object(),
                                    const std::string& request_id = "") {
  util::Json e = {{"type", "operation_dispatch"},
                  {"protocol_version", 1},
                  {"operation_id", operation_id},
                  {"request_id", request_id.empty() ? "req-" + operation_id : request_id},
                  {"action", action},
                  {"created_at", 1'700'000'000'000}};
  if (params) e["params"] = *params;
  e["request_fingerprint"] = operations::fingerprint::request_fingerprint(1, action, params.value_or(util::Json()));
  return e;
}

}  // namespace test_support
