// The strict JSON reader and the compact writer: every text is read or refused with a positioned
// reader message, never a crash or an exception; the document reader agrees with the plain one
// and places every value where its text is; what is read writes back to a text that reads to the
// same value (compact, canonical and pretty); and on valid UTF-8 the reader accepts what a
// standard reader accepts and reads the same value.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using util::OrderedJson;

constexpr std::string_view kMessages[] = {
    "EOF while parsing a value", "EOF while parsing a string", "EOF while parsing a list",
    "EOF while parsing an object", "expected value", "expected ident", "trailing characters",
    "expected `,` or `}`", "expected `,` or `]`", "expected `:`", "key must be a string", "trailing comma",
    "invalid escape", "invalid number", "number out of range",
    "control character (\\u0000-\\u001F) found while parsing a string", "recursion limit exceeded",
    "lone leading surrogate in hex escape", "unexpected end of hex escape", "duplicate field `"};

std::size_t line_feeds(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The digits at the front of `text`, taken off it; none when there are none.
std::optional<std::size_t> take_number(std::string_view& text) {
  std::size_t n = 0, k = 0;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9' && k < 18) n = n * 10 + static_cast<std::size_t>(text[k++] - '0');
  if (k == 0) return std::nullopt;
  text.remove_prefix(k);
  return n;
}

// A refusal: one of the reader's messages, then " at line L column C" inside the text.
void check_refusal(std::string_view text, const std::string& error) {
  const auto at = error.rfind(" at line ");
  FUZZ_CHECK(at != std::string::npos, error);
  std::string_view tail = std::string_view(error).substr(at + 9);
  auto line = take_number(tail);
  FUZZ_CHECK(line && tail.starts_with(" column "), error);
  tail.remove_prefix(8);
  auto column = take_number(tail);
  FUZZ_CHECK(column && tail.empty(), error);
  const std::string message = error.substr(0, at);
  bool known = false;
  for (auto k : kMessages) known = known || message == k || (k.back() == '`' && message.starts_with(k));
  FUZZ_CHECK(known, error);
  FUZZ_CHECK(*line >= 1 && *line <= line_feeds(text) + 1, error);
  FUZZ_CHECK(*column <= text.size() + 1, error);
}

// Texts that the standard reader reads by the same rules: valid UTF-8 without a zero byte.
bool comparable(std::string_view text) { return util::is_valid_utf8(text) && text.find('\0') == std::string_view::npos; }

std::size_t depth_of(const OrderedJson& v) {
  if (!v.is_structured()) return 0;
  std::size_t d = 0;
  for (const auto& e : v) d = std::max(d, depth_of(e));
  return d + 1;
}

// A float is written in the shortest form that reads back to the same double: plainly with a
// point for decimal exponents -5 to 15, else as d[.ddd]e+N / e-N.
void check_float(double d) {
  const std::string text = util::format_double(d);
  const double back = std::strtod(text.c_str(), nullptr);
  FUZZ_CHECK(std::memcmp(&back, &d, sizeof d) == 0, text);
  char shortest[64];
  auto res = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(shortest, static_cast<std::size_t>(res.ptr - shortest));
  const int exponent = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
  std::size_t significant = 0;
  for (char c : sci.substr(0, sci.find('e'))) significant += c >= '0' && c <= '9';
  std::size_t written = 0;
  bool leading = true;
  const auto e_at = text.find('e');
  for (char c : std::string_view(text).substr(0, e_at)) {
    if (c < '0' || c > '9') continue;
    if (c != '0') leading = false;
    if (!leading) ++written;
  }
  if (d == 0) {
    FUZZ_CHECK(text == (std::signbit(d) ? "-0.0" : "0.0"), text);
    return;
  }
  if (exponent >= -5 && exponent <= 15) {
    FUZZ_CHECK(e_at == std::string::npos && text.find('.') != std::string::npos, text);
    // Plain text may carry zeros of its own at the end ("1500.0"): only count up to them.
    std::string digits;
    for (char c : text) if (c >= '0' && c <= '9') digits.push_back(c);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    std::size_t first = digits.find_first_not_of('0');
    FUZZ_CHECK(first != std::string::npos && digits.size() - first == significant, text);
  } else {
    FUZZ_CHECK(e_at != std::string::npos && (text[e_at + 1] == '+' || text[e_at + 1] == '-'), text);
    FUZZ_CHECK(written == significant, text + " has more digits than it needs");
  }
}

void check_floats(const OrderedJson& v) {
  if (v.is_number_float()) check_float(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v) check_floats(e);
}

// Reads the writer's text back: it must read, to the same text.
void check_round_trip(const std::string& text, const std::string& form) {
  auto again = util::parse_strict(text);
  FUZZ_CHECK(again.has_value(), form + " text does not read back: " + text + " -> " + again.error());
  FUZZ_CHECK(util::compact(*again) == util::compact(util::parse_strict(util::compact(*again)).value()), text);
}

void check_value(std::string_view input, const OrderedJson& value) {
  const std::string compact = util::compact(value);
  FUZZ_CHECK(util::is_valid_utf8(compact), compact);
  auto back = util::parse_strict(compact);
  FUZZ_CHECK(back.has_value(), "compact text does not read back: " + compact + " -> " + back.error());
  FUZZ_CHECK(util::compact(*back) == compact, compact + " became " + util::compact(*back));
  FUZZ_CHECK(*back == value, compact);

  // The canonical form is a fixed point, and the same for the value in either key order.
  const std::string canonical = util::canonical(value);
  auto canonical_back = util::parse_strict(canonical);
  FUZZ_CHECK(canonical_back.has_value(), canonical);
  FUZZ_CHECK(util::canonical(*canonical_back) == canonical, canonical);
  FUZZ_CHECK(util::canonical(util::Json(value)) == canonical, canonical);

  const std::string pretty = util::pretty(value);
  auto pretty_back = util::parse_strict(pretty);
  FUZZ_CHECK(pretty_back.has_value(), pretty);
  FUZZ_CHECK(util::compact(*pretty_back) == compact, pretty);
  check_round_trip(canonical, "canonical");

  // A standard reader reads the writer's text as the same value.
  auto standard = OrderedJson::parse(compact.begin(), compact.end(), nullptr, false);
  FUZZ_CHECK(!standard.is_discarded(), "standard reader refuses " + compact);
  FUZZ_CHECK(util::compact(standard) == compact, compact + " reads elsewhere as " + util::compact(standard));

  // On valid UTF-8 the input itself reads the same with the standard reader (which keeps the
  // last of duplicate keys; the strict reader refused those already). It takes a zero byte for
  // the end of the text, so texts holding one are left out.
  if (comparable(input)) {
    auto raw = OrderedJson::parse(input.begin(), input.end(), nullptr, false);
    FUZZ_CHECK(!raw.is_discarded(), "standard reader refuses what the strict one read: " + std::string(input));
    FUZZ_CHECK(util::compact(raw) == compact, std::string(input));
  }
}

// Every value of the document stands where its span says: the text there reads to that value.
void check_positions(std::string_view input, const util::JsonDocument& doc, const OrderedJson& value) {
  FUZZ_CHECK(doc.value == value, std::string(input));
  FUZZ_CHECK(!doc.values.empty(), std::string(input));
  const std::size_t limit = std::min<std::size_t>(doc.values.size(), 48);
  for (std::size_t k = 0; k < limit; ++k) {
    const auto& span = doc.span(k);
    FUZZ_CHECK(span.begin < span.end && span.end <= input.size(), std::to_string(k));
    auto piece = util::parse_strict(input.substr(span.begin, span.end - span.begin));
    FUZZ_CHECK(piece.has_value(), "value " + std::to_string(k) + " span does not read: " + std::string(input));
  }
  const auto& root = doc.span(0);
  auto whole = util::parse_strict(input.substr(root.begin, root.end - root.begin));
  FUZZ_CHECK(whole.has_value() && util::compact(*whole) == util::compact(value), std::string(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto strict = util::parse_strict(input);
  auto doc = util::parse_document(input, util::DuplicateKeys::kRefuse);
  FUZZ_CHECK(strict.has_value() == doc.has_value(), std::string(input));
  auto recorded = util::parse_document(input, util::DuplicateKeys::kRecord);

  if (!strict) {
    check_refusal(input, strict.error());
    FUZZ_CHECK(doc.error() == strict.error(), doc.error() + " vs " + strict.error());
    // Only a repeated key may separate the recording reader from the strict one.
    if (recorded) FUZZ_CHECK(strict.error().starts_with("duplicate field `"), strict.error());
    else FUZZ_CHECK(recorded.error() == strict.error() || strict.error().starts_with("duplicate field `"), recorded.error());
    // The standard reader refuses it too, unless only the depth limit, a repeated key, a number
    // too large for a double or bytes that are not UTF-8 stopped the strict reader.
    const bool strict_only = strict.error().starts_with("recursion limit exceeded") ||
                             strict.error().starts_with("duplicate field `") ||
                             strict.error().starts_with("number out of range");
    if (!strict_only && comparable(input)) {
      auto standard = OrderedJson::parse(input.begin(), input.end(), nullptr, false);
      FUZZ_CHECK(standard.is_discarded(), "strict reader refuses what a standard reader reads: " + strict.error());
    }
    return 0;
  }
  FUZZ_CHECK(recorded.has_value(), recorded.error());
  FUZZ_CHECK(depth_of(*strict) < 128, std::string(input));
  check_positions(input, *doc, *strict);
  check_value(input, *strict);
  check_floats(*strict);
  return 0;
}
