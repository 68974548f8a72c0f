// The strict JSON reader and the compact / pretty writers.
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "util/text.hpp"

namespace util {

// ---- Writers ---------------------------------------------------------------------------------

std::string format_double(double value) {
  // JSON has no spelling for NaN or the infinities, and the scientific parsing below needs a digit
  // and an exponent to work on.
  if (!std::isfinite(value)) return "null";
  std::string out;
  // The sign is taken from the sign bit, not from a comparison with zero, so that -0.0 keeps its
  // minus. The rest works on the magnitude.
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  char buf[64];
  // Scientific shortest round-trip gives the significant digits and the exponent of the first one.
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e_pos = sci.find('e');
  // With the point dropped, the value is digits[0].digits[1..] times ten to the exponent: 1500.0
  // arrives as 1.5e+03 and gives digits "15" and exponent 3.
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a leading minus but not a plus, so "+03" would otherwise leave the
  // exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Plain notation covers 0.00001 (exponent -5) up to sixteen integer digits (exponent 15); 1e16
  // is the first power of ten written with an exponent.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // All digits belong to the integer part. For 1500.0, int_len is 4 and there are two digits,
      // so two zeros fill up to the point; the ".0" keeps the text readable as a float rather than
      // an integer.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // The first significant digit stands at decimal place -exponent, so one zero fewer goes
      // before it: 0.00001 has exponent -5 and gets four zeros, then "1".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    // The exponent is written with its sign and without padding, so to_chars' "2.5e-07" comes out
    // as "2.5e-7".
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

namespace {

// Whether a byte must be escaped in a string: the quote, the backslash and the controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes of `word` must be escaped (a zero byte of x ^ c marks c; the
// subtraction marks bytes below 0x20).
constexpr bool any_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // Subtracting 0x20 sets the high bit of a byte below it: 0x0A becomes 0xEA. Bytes of 0x80 and
  // above can end up with that bit too (0xC3 becomes 0xA3), so ~word rules them out. A borrow into
  // the next byte starts only at a byte that is itself a control, so the yes or no for the whole
  // word stays right.
  const bool control = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
  return control || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

// Length of the run at the start of `text` that is written as it stands.
std::size_t plain_run(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    // memcpy because the text may start at any alignment. Byte order does not matter, as the test
    // asks whether some byte matches and not which one.
    std::memcpy(&word, text.data() + i, 8);
    // The word holds a byte to escape somewhere; the byte loop below starts at the same i and
    // finds its exact place.
    if (any_needs_escape(word)) break;
    i += 8;
  }
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

// Long strings go out in runs: everything between two bytes that need an escape is appended at once.
void append_quoted(std::string& out, std::string_view raw) {
  // Owns the repaired copy when there is one. It must outlive the loop, since text then views into
  // it.
  std::string fixed;
  std::string_view text = raw;
  if (!is_valid_utf8(raw)) {
    fixed = lossy_utf8(raw);
    text = fixed;
  }
  // Room for the text and its two quotes in one step; escapes may still make the string grow
  // further.
  if (text.size() > 64) out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const std::size_t run = plain_run(text);
    out.append(text.data(), run);
    // The run reached the end, so there is no byte at text[run] to escape.
    if (run == text.size()) break;
    append_escaped(out, static_cast<unsigned char>(text[run]));
    text.remove_prefix(run + 1);
  }
  out.push_back('"');
}

// Writes the kinds that hold no other values. Objects, arrays and binary values are handled in
// write_compact before it gets here; the default case would write nothing for them.
template <class J>
void write_scalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += format_double(v.template get<double>()); break;
    // Takes a reference to the stored string, so long strings are not copied before they are
    // quoted.
    case nlohmann::json::value_t::string: append_quoted(out, v.template get_ref<const std::string&>()); break;
    default: break;
  }
}

// kAsStored follows the container's iteration order: by key for Json, by insertion for
// OrderedJson. kSorted matters for the latter.
enum class KeyOrder { kAsStored, kSorted };

// Walks the value depth first and appends to one shared string, so nested values need no temporary
// texts. Each nesting level costs a level of recursion.
template <class J>
void write_compact(std::string& out, const J& v, KeyOrder order = KeyOrder::kAsStored) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    // Passes order on to the nested value, so that sorting reaches the objects at each depth and
    // not just the outermost one.
    auto write_member = [&](std::string_view key, const J& value) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, key);
      out.push_back(':');
      write_compact(out, value, order);
    };
    if (order == KeyOrder::kSorted) {
      // Sorts views of the keys and pointers to the values instead of copying members; they stay
      // valid because v is not changed while it is written.
      std::vector<std::pair<std::string_view, const J*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      // string_view compares chars as unsigned bytes, so a key starting with 0xC3 sorts after
      // ASCII keys, even where char is signed.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : members) write_member(key, *value);
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) write_member(it.key(), it.value());
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(out, e, order);
    }
    out.push_back(']');
  } else if (v.is_binary()) {
    // JSON has no binary kind, so the bytes become an array of numbers: the bytes 0x01 0xFF give
    // [1,255]. The cast makes sure that they are printed as numbers.
    out.push_back('[');
    bool first = true;
    for (auto b : v.get_binary()) {
      if (!first) out.push_back(',');
      first = false;
      out += std::to_string(static_cast<unsigned>(b));
    }
    out.push_back(']');
  } else {
    write_scalar(out, v);
  }
}

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

// level is the depth of the container itself: entries are indented one level deeper, and the
// closing bracket returns to level. The caller has already written any indentation before the
// opening bracket.
template <class J>
void write_pretty(std::string& out, const J& v, std::size_t level) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The separator goes before each entry rather than after it, so no comma follows the last
      // one.
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, level + 1);
      append_quoted(out, it.key());
      out += ": ";
      write_pretty(out, it.value(), level + 1);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, level + 1);
      write_pretty(out, e, level + 1);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back(']');
  } else {
    // Scalars share the compact forms. Binary values also end up here and therefore stay on one
    // line.
    write_compact(out, v);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}
std::string compact(const OrderedJson& value) {
  std::string out;
  write_compact(out, value);
  return out;
}
// Json keeps its objects in a map ordered by key, so the stored order is already the sorted one
// and no sorting step is needed.
std::string canonical(const Json& value) { return compact(value); }
std::string canonical(const OrderedJson& value) {
  std::string out;
  write_compact(out, value, KeyOrder::kSorted);
  return out;
}
std::string pretty(const Json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}
std::string pretty(const OrderedJson& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

// ---- Strict reader ---------------------------------------------------------------------------

TextPosition JsonDocument::position_of(std::size_t offset) const {
  auto it = std::lower_bound(line_feeds.begin(), line_feeds.end(), offset);
  TextPosition pos;
  pos.line = 1 + static_cast<std::size_t>(it - line_feeds.begin());
  pos.column = it == line_feeds.begin() ? offset : offset - (*(it - 1) + 1);
  return pos;
}

std::string JsonDocument::at(std::string message, std::size_t offset) const {
  auto pos = position_of(offset);
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// The value must be an object: for an array, first and count refer to elements instead. An empty
// object keeps a count of 0 and yields an empty span. The span views members, so it lasts only as
// long as that list is unchanged.
std::span<const MemberEntry> JsonDocument::members_of(std::size_t value) const {
  const DocumentValue& v = values[value];
  return std::span<const MemberEntry>(members).subspan(v.first, v.count);
}

// Nothing is checked here: value must be an array and index must be below its count.
std::size_t JsonDocument::element_of(std::size_t value, std::size_t index) const {
  return elements[values[value].first + index];
}

namespace {

// The counter is lowered before it is tested, so 127 nested containers are accepted and the 128th
// is refused.
constexpr int kRecursionLimit = 128;

struct ParseError {
  std::string message;
  std::size_t offset;  // bytes consumed when the fault was seen
};

// Recursive descent over text_ with a single cursor, i_. Methods return false after storing a
// fault, and callers pass that straight up, so the first fault is the one reported. With a
// document attached, the parser also numbers values and collects their positions. One instance
// serves one parse: after a failure the depth counter and runs are not reset.
class Parser {
 public:
  Parser(std::string_view text, DuplicateKeys duplicates, JsonDocument* doc)
      : text_(text), duplicates_(duplicates), doc_(doc) {
    // Depths run from 1 to 127, so this many slots lets depth() index the runs directly; slot 0
    // stays unused.
    if (recording()) {
      element_runs_.resize(kRecursionLimit);
      member_runs_.resize(kRecursionLimit);
    }
  }

  bool parse_root(OrderedJson& out) {
    if (!parse_value(out)) return false;
    skip_ws();
    if (i_ < text_.size()) return peek_error("trailing characters");
    return true;
  }

  const ParseError& error() const { return error_; }

 private:
  std::string_view text_;
  DuplicateKeys duplicates_;
  // Null when no positions are wanted; parse_object also clears it for a while to skip recording a
  // repeated key's value.
  JsonDocument* doc_;
  std::size_t i_ = 0;
  int remaining_depth_ = kRecursionLimit;
  ParseError error_;
  // The elements / members of the arrays and objects still open, one run per depth. A run moves
  // to the document when its container closes, so each container's entries lie together there.
  std::vector<std::vector<std::size_t>> element_runs_;
  std::vector<std::vector<MemberEntry>> member_runs_;

  bool recording() const { return doc_ != nullptr; }
  // Depth of the array or object being read (1 for the root's).
  std::size_t depth() const { return static_cast<std::size_t>(kRecursionLimit - remaining_depth_); }

  // The fault at the last byte read.
  bool fail_here(std::string message) {
    // Used once the offending byte has been consumed, so i_ already counts it.
    error_ = {std::move(message), i_};
    return false;
  }
  // The fault at the next byte (the one looked at but not read).
  bool peek_error(std::string message) {
    // Counts the unread byte as well, but never past the text: "x" fails at offset 1 and so column
    // 1, while empty text fails at offset 0 and column 0.
    error_ = {std::move(message), std::min(text_.size(), i_ + 1)};
    return false;
  }

  bool at_end() const { return i_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[i_]); }

  void skip_ws() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
      else break;
    }
  }

  // Reads one value; when recording, numbers it (the number goes to `number`) and keeps its span.
  bool parse_value(OrderedJson& out, std::size_t* number = nullptr, std::size_t key_end = 0) {
    skip_ws();
    if (at_end()) return peek_error("EOF while parsing a value");
    std::size_t begin = i_;
    std::size_t id = 0;
    if (recording()) {
      // The number is taken before any child is read, so a container always has a lower number
      // than its contents, and the root gets 0.
      id = doc_->values.size();
      doc_->values.emplace_back();
    }
    bool good = false;
    switch (peek()) {
      case 'n': ++i_; good = parse_ident("ull"); if (good) out = nullptr; break;
      case 't': ++i_; good = parse_ident("rue"); if (good) out = true; break;
      case 'f': ++i_; good = parse_ident("alse"); if (good) out = false; break;
      // The minus is consumed here; parse_number steps back one byte to include it in the number's
      // text.
      case '-': ++i_; good = parse_number(out, false); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': good = parse_number(out, true); break;
      case '"': {
        ++i_;
        std::string s;
        good = parse_string(s);
        if (good) out = std::move(s);
        break;
      }
      case '[':
        // Returning without raising the counter again is fine because a failure ends the whole
        // parse.
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        good = parse_array(out, id);
        // Raised only after parse_array returns, since keep_run inside it still needs this
        // container's depth.
        ++remaining_depth_;
        break;
      case '{':
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        good = parse_object(out, id);
        ++remaining_depth_;
        break;
      default: return peek_error("expected value");
    }
    // The entry is looked up by number again because parsing children may have grown values and
    // moved its storage.
    if (good && recording()) doc_->values[id].span = ValueSpan{begin, i_, key_end};
    if (number) *number = id;
    return good;
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail_here("EOF while parsing a value");
      // The byte is consumed before it is compared, so the fault counts it: "nax" fails at column
      // 2.
      char c = text_[i_++];
      if (c != expected) return fail_here("expected ident");
    }
    return true;
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parse_number(OrderedJson& out, bool positive) {
    std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return fail_here("EOF while parsing a value");
    unsigned char first = static_cast<unsigned char>(text_[i_++]);
    if (first == '0') {
      // A leading zero must stand alone: "01" is refused at column 2, while "0", "0.5" and "0e1"
      // go on.
      if (!at_end() && is_digit(peek())) return peek_error("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++i_;
    } else {
      return fail_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return peek_error("EOF while parsing a value");
      if (!is_digit(peek())) return peek_error("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_here("EOF while parsing a value");
      unsigned char c = static_cast<unsigned char>(text_[i_++]);
      if (!is_digit(c)) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    std::string_view number = text_.substr(start, i_ - start);
    if (!is_float) {
      // from_chars takes no minus for an unsigned type, so the magnitude is read alone and the
      // sign applied afterwards.
      std::string_view digits = positive ? number : number.substr(1);
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (positive) {
          out = magnitude;
          return true;
        }
        // 9223372036854775808, the magnitude of the smallest int64. It does not fit in a positive
        // int64, so that case is assigned directly instead of negated. One more,
        // -9223372036854775809, falls through to the double.
        constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude <= kMinMagnitude) {
          out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
      // Too large for either integer kind: a double.
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports the same error for a number too large and one too small. Too large is
    // refused; too small becomes zero with its sign kept, so 1e-400 reads as 0.0 and -1e-400 as
    // -0.0.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(number)) return fail_here("number out of range");
      value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != number.data() + number.size()) {
      return fail_here("invalid number");
    }
    if (!std::isfinite(value)) return fail_here("number out of range");
    out = value;
    return true;
  }

  // Whether an out-of-range decimal is too large (rather than too small) for a double.
  static bool overflows(std::string_view number) {
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    long long lead = 0;  // decimal exponent of the first significant digit
    std::size_t pos = 0;
    long long int_digits = 0;
    bool seen = false;
    long long leading_frac_zeros = 0;
    while (pos < number.size() && is_digit(static_cast<unsigned char>(number[pos]))) {
      // Leading zeros are skipped, but zeros after the first significant digit count, as they
      // raise the magnitude.
      if (number[pos] != '0' || seen) {
        seen = true;
        ++int_digits;
      }
      ++pos;
    }
    if (pos < number.size() && number[pos] == '.') {
      ++pos;
      while (pos < number.size() && is_digit(static_cast<unsigned char>(number[pos]))) {
        if (!seen) {
          if (number[pos] == '0') ++leading_frac_zeros;
          else seen = true;
        }
        ++pos;
      }
    }
    // "250" has lead 2 and "0.001" has two leading fraction zeros, hence lead -3. Adding the
    // written exponent gives the number's true power of ten, whose sign alone decides: the input
    // is already known to be out of range, so it is either huge or tiny.
    lead = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
    long long exp = 0;
    if (pos < number.size() && (number[pos] == 'e' || number[pos] == 'E')) {
      ++pos;
      bool neg = false;
      if (pos < number.size() && (number[pos] == '+' || number[pos] == '-')) neg = number[pos++] == '-';
      while (pos < number.size() && exp < 1'000'000'000) exp = exp * 10 + (number[pos++] - '0');
      if (neg) exp = -exp;
    }
    return lead + exp > 0;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool decode_hex(std::uint32_t& out) {
    // Moves to the end first, so the fault is reported at the end of the text. The subtraction
    // cannot wrap because i_ never passes the size.
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      return fail_here("EOF while parsing a string");
    }
    // All four digits are taken before any is judged, so the fault sits after them.
    out = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text_[i_++]);
      if (h < 0) good = false;
      else out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return good || fail_here("invalid escape");
  }

  // After the opening quote; leaves i_ past the closing quote.
  bool parse_string(std::string& out) {
    std::string raw;
    for (;;) {
      // Plain bytes are gathered as a run and appended together. A run breaks only at ASCII bytes,
      // so a valid multi-byte UTF-8 character is never split between two runs.
      std::size_t run_start = i_;
      while (i_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ > run_start) {
        std::string_view run = text_.substr(run_start, i_ - run_start);
        if (is_valid_utf8(run)) {
          raw.append(run);
        } else {
          raw.append(lossy_utf8(run));
        }
      }
      if (at_end()) return fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      // Raw control characters, line feeds included, are not allowed inside a string; they must be
      // written as escapes.
      if (c < 0x20) {
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;  // backslash
      if (at_end()) return fail_here("EOF while parsing a string");
      char e = text_[i_++];
      switch (e) {
        case '"': raw.push_back('"'); break;
        case '\\': raw.push_back('\\'); break;
        case '/': raw.push_back('/'); break;
        case 'b': raw.push_back('\b'); break;
        case 'f': raw.push_back('\f'); break;
        case 'n': raw.push_back('\n'); break;
        case 'r': raw.push_back('\r'); break;
        case 't': raw.push_back('\t'); break;
        case 'u': {
          std::uint32_t n1 = 0;
          if (!decode_hex(n1)) return false;
          if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (n1 >= 0xD800 && n1 <= 0xDBFF) {
            if (at_end()) return fail_here("EOF while parsing a string");
            if (text_[i_] != '\\') {
              ++i_;
              return fail_here("unexpected end of hex escape");
            }
            ++i_;
            if (at_end()) return fail_here("EOF while parsing a string");
            if (text_[i_] != 'u') {
              ++i_;
              return fail_here("unexpected end of hex escape");
            }
            ++i_;
            std::uint32_t n2 = 0;
            if (!decode_hex(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            n1 = 0x10000 + (((n1 - 0xD800) << 10) | (n2 - 0xDC00));
          }
          // A scalar value by now (surrogates were paired or refused above).
          raw += encode_utf8(static_cast<char32_t>(n1));
          break;
        }
        default: return fail_here("invalid escape");
      }
    }
    out = std::move(raw);
    return true;
  }

  // Moves the run of the container that closes at this depth into the document.
  template <class Entry>
  void keep_run(std::vector<std::vector<Entry>>& runs, std::vector<Entry> JsonDocument::*list, std::size_t id) {
    if (!recording()) return;
    auto& run = runs[depth()];
    auto& kept = doc_->*list;
    DocumentValue& v = doc_->values[id];
    // Inner containers close first, so their entries come first: for [[1],[2]] the elements list
    // becomes 2, 4, 1, 3, and the root has first 2 and count 2.
    v.first = kept.size();
    v.count = run.size();
    kept.insert(kept.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    // The next container at this depth must start with an empty run, or it would take over these
    // entries.
    run.clear();
  }

  bool parse_array(OrderedJson& out, std::size_t id) {
    out = OrderedJson::array();
    skip_ws();
    if (at_end()) return peek_error("EOF while parsing a list");
    // No run to keep: the entry's first and count stay 0, which already describes an empty array.
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      OrderedJson element;
      std::size_t number = 0;
      if (!parse_value(element, &number)) return false;
      out.push_back(std::move(element));
      if (recording()) element_runs_[depth()].push_back(number);
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing a list");
      unsigned char c = peek();
      if (c == ']') {
        ++i_;
        keep_run(element_runs_, &JsonDocument::elements, id);
        return true;
      }
      if (c != ',') return peek_error("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing a value");
      // Checked here so that "[1,]" is reported as a trailing comma; parse_value would say
      // "expected value".
      if (peek() == ']') return peek_error("trailing comma");
    }
  }

  bool parse_object(OrderedJson& out, std::size_t id) {
    out = OrderedJson::object();
    // Direct access to the member container, needed for the append further down that bypasses the
    // map's key search.
    auto& object = out.get_ref<OrderedJson::object_t&>();
    // The keys of this object so far. A tree rather than a hash: no choice of keys in the text can
    // make its lookups slow.
    std::set<std::string, std::less<>> seen;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      unsigned char c = peek();
      if (c == '}') {
        if (!first) return peek_error("trailing comma");
        ++i_;
        return true;
      }
      if (c != '"') return peek_error("key must be a string");
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      std::size_t key_end = i_;
      bool duplicate = !seen.insert(key).second;
      if (duplicate && duplicates_ == DuplicateKeys::kRefuse) return fail_here("duplicate field `" + key + "`");
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      OrderedJson value;
      if (duplicate) {
        // Parsed for its syntax only; the first value stays. Its spans are not recorded.
        JsonDocument* saved = doc_;
        // With no document, the nested values take no numbers and leave the runs alone. It must be
        // restored before the next recording() test, or the repeated member itself would go
        // unrecorded.
        doc_ = nullptr;
        bool good = parse_value(value);
        doc_ = saved;
        if (!good) return false;
        if (recording()) member_runs_[depth()].push_back(MemberEntry{std::move(key), key_end, true, 0});
      } else {
        std::size_t number = 0;
        if (!parse_value(value, &number, key_end)) return false;
        // The key is copied here since the tree takes the original just below.
        if (recording()) member_runs_[depth()].push_back(MemberEntry{key, key_end, false, number});
        // Appended as it is: the ordered map's own emplace compares the key with every earlier member.
        object.Container::emplace_back(std::move(key), std::move(value));
      }
      first = false;
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      c = peek();
      if (c == '}') {
        ++i_;
        keep_run(member_runs_, &JsonDocument::members, id);
        return true;
      }
      if (c != ',') return peek_error("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing a value");
      if (peek() == '}') return peek_error("trailing comma");
      if (peek() != '"') return peek_error("key must be a string");
    }
  }
};

std::vector<std::size_t> line_feeds_of(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < text.size(); ++k)
    if (text[k] == '\n') out.push_back(k);
  return out;
}

std::string positioned(std::string_view text, const ParseError& err) {
  JsonDocument tmp;
  // Line feeds up to the fault are enough, as position_of counts only those before the offset.
  tmp.line_feeds = line_feeds_of(text.substr(0, err.offset));
  return tmp.at(err.message, err.offset);
}

}  // namespace

// The parser fills the tree, values and runs directly in doc; on failure that partly filled
// document is dropped and just the message is returned.
Result<JsonDocument> parse_document(std::string_view text, DuplicateKeys duplicates) {
  JsonDocument doc;
  Parser parser(text, duplicates, &doc);
  if (!parser.parse_root(doc.value)) return fail(positioned(text, parser.error()));
  // Collected in a separate pass after success; the parser itself does not use them.
  doc.line_feeds = line_feeds_of(text);
  return doc;
}

Result<OrderedJson> parse_strict(std::string_view text) {
  OrderedJson value;
  // No document is attached, so the same grammar and messages apply without the cost of recording
  // positions.
  Parser parser(text, DuplicateKeys::kRefuse, nullptr);
  if (!parser.parse_root(value)) return fail(positioned(text, parser.error()));
  return value;
}

std::optional<OrderedJson> parse_lenient(std::string_view text) {
  // The last argument turns exceptions off; a syntax error then shows up as a discarded value,
  // which is different from a parsed null.
  auto value = OrderedJson::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace util
