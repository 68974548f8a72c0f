// Decimal integer texts as retention reads them (record ids of events, evaluation times): an
// optional sign, then ASCII digits only, with the parse failures worded as callers report them.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace harness::governance {

inline constexpr const char* kParseEmpty = "cannot parse integer from empty string";
inline constexpr const char* kParseInvalidDigit = "invalid digit found in string";
inline constexpr const char* kParseTooLarge = "number too large to fit in target type";
inline constexpr const char* kParseTooSmall = "number too small to fit in target type";

// At most one leading "+" or "-".
Result<std::int64_t> parse_i64(std::string_view text);
// At most one leading "+"; a "-" is an invalid digit.
Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace harness::governance
