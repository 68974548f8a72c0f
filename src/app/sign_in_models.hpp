// The Worker's sign-in records: how they are read from its body and answered to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace models {

struct DeviceFlow {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  bool operator==(const DeviceFlow&) const = default;
};

struct PollResult {
  std::string status;
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::uint64_t> interval;
  std::optional<std::string> error;
  std::optional<std::string> description;
  std::optional<std::string> bridge_token;  // never answered to the page

  bool operator==(const PollResult&) const = default;
};

// Reading fails with a short reason for diagnostics; callers report only that the body could
// not be decoded.
Result<DeviceFlow> read_device_flow(std::string_view body);
Result<PollResult> read_poll_result(std::string_view body);

// Compact JSON in field order; PollResult without bridge_token, absent values as null.
std::string answer_json(const DeviceFlow& flow);
std::string answer_json(const PollResult& result);

}  // namespace models
