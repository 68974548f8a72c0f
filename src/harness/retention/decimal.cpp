// Strict decimal parsing with the callers' failure texts.
#include "harness/retention/decimal.hpp"

#include <limits>

namespace harness::governance {
namespace {

// Digits after the sign; `limit` is the magnitude that still fits.
Result<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit, const char* overflow) {
  if (digits.empty()) return fail(kParseInvalidDigit);
  std::uint64_t value = 0;
  bool over = false;
  for (char c : digits) {
    // A bad digit wins over overflow, so the scan goes on after `over` is set: a number far too
    // long that ends in "x" reports an invalid digit.
    if (c < '0' || c > '9') return fail(kParseInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d <= limit without computing the product. With limit 9223372036854775807
    // and value 922337203685477580, a 7 still fits, while an 8 lowers the quotient to
    // 922337203685477579 and sets `over`.
    if (over || value > (limit - d) / 10) over = true;
    else value = value * 10 + d;
  }
  if (over) return fail(overflow);
  return value;
}

}  // namespace

Result<std::int64_t> parse_i64(std::string_view text) {
  // Only a wholly empty text fails here; a lone sign reaches magnitude with no digits and is an
  // invalid digit.
  if (text.empty()) return fail(kParseEmpty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto m = TRY(magnitude(text, negative ? kMax + 1 : kMax, negative ? kParseTooSmall : kParseTooLarge));
  // The minimum's magnitude has no positive int64 form to negate, so it is returned directly.
  if (negative) return m == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
  return static_cast<std::int64_t>(m);
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail(kParseEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, std::numeric_limits<std::uint64_t>::max(), kParseTooLarge);
}

}  // namespace harness::governance
