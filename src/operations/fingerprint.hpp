// Canonical JSON of a request's params and the request fingerprint over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace operations::fingerprint {

// Keys sorted by their UTF-8 bytes, no whitespace, integers plain, floats in shortest
// round-trip form ("1.0", "1e+16", "1e-6"), strings with the fewest escapes.
std::string canonical_json(const util::Json& value);
std::string canonical_json(const util::OrderedJson& value);

// SHA-256 (lower-case hex) of "{version}\n{action}\n{canonical params}".
std::string request_fingerprint(std::uint32_t protocol_version, std::string_view action, const util::Json& params);
std::string request_fingerprint(std::uint32_t protocol_version, std::string_view action,
                                const util::OrderedJson& params);

// The float form alone (also used where a number must match the canonical text).
std::string canonical_float(double value);

}  // namespace operations::fingerprint
