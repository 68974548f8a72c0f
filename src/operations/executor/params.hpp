// The shared parameter readers: a missing key, a params value that is not an object or a value of
// the wrong JSON type all read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace operations::executor::params {

std::optional<std::string> text(const util::Json& params, std::string_view key);
// A required identifier: absent, not a text or empty all count as missing.
std::optional<std::string> identifier(const util::Json& params, std::string_view key);
std::optional<bool> boolean(const util::Json& params, std::string_view key);
// Any JSON number, as a double.
std::optional<double> real(const util::Json& params, std::string_view key);
// A JSON integer that fits a signed 64-bit value; floats (3.0 too) and larger integers are absent.
std::optional<std::int64_t> integer(const util::Json& params, std::string_view key);
// A non-negative JSON integer that fits 64 bits; negatives, floats and larger values are absent.
std::optional<std::uint64_t> unsigned_integer(const util::Json& params, std::string_view key);
// The string elements of an array, in order; other elements dropped.
std::optional<std::vector<std::string>> text_list(const util::Json& params, std::string_view key);
// The first of path_or_workspace_id, workspace_id, path that is present (whatever its value),
// then read as text.
std::optional<std::string> workspace_reference(const util::Json& params);

}  // namespace operations::executor::params
