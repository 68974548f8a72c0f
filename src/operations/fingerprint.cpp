// Canonical JSON writer: both ends of the protocol must hash the very same bytes.
#include "operations/fingerprint.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/hash.hpp"
#include "util/text.hpp"

namespace operations::fingerprint {
namespace {

void write_string(std::string& out, std::string_view raw) {
  std::string repaired;
  if (!util::is_valid_utf8(raw)) {
    repaired = util::lossy_utf8(raw);
    raw = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : raw) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class J>
void write_value(std::string& out, const J& value) {
  using T = typename J::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case T::number_float: out += canonical_float(value.template get<double>()); return;
    case T::string: write_string(out, value.template get_ref<const std::string&>()); return;
    case T::binary: out += "null"; return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case T::object: {
      // Byte order of the keys (std::string compares as unsigned bytes), whatever the map keeps.
      std::vector<const typename J::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.template get_ref<const typename J::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        write_string(out, member->first);
        out += ':';
        write_value(out, member->second);
      }
      out += '}';
      return;
    }
  }
}

template <class J>
std::string fingerprint_of(std::uint32_t protocol_version, std::string_view action, const J& params) {
  std::string text = std::to_string(protocol_version);
  text += '\n';
  text.append(action);
  text += '\n';
  text += canonical_json(params);
  return util::sha256_hex(text);
}

}  // namespace

std::string canonical_float(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.5e+16", "-2.5e-07".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(exponent));
  return out;
}

std::string canonical_json(const util::Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string canonical_json(const util::OrderedJson& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string request_fingerprint(std::uint32_t protocol_version, std::string_view action, const util::Json& params) {
  return fingerprint_of(protocol_version, action, params);
}

std::string request_fingerprint(std::uint32_t protocol_version, std::string_view action,
                                const util::OrderedJson& params) {
  return fingerprint_of(protocol_version, action, params);
}

}  // namespace operations::fingerprint
