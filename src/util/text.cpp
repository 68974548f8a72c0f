// Lossy UTF-8, Unicode white-space trimming (ICU) and code-point-aware cuts.
#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace util {

namespace {

// Checks, decodes and re-encodes UTF-8 by hand and leaves case mapping and character classes to
// ICU. valid_sequence is the base: it measures one well-formed sequence or says how many bytes to
// replace, and the validating, decoding and trimming functions walk a text with it, so they agree
// on what is invalid. The cutting and counting functions look only at continuation bytes, so they
// match code points exactly only in valid text. Case mapping goes through UTF-16 and back after
// invalid bytes have been replaced.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of the maximal
// subpart to replace (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The lead byte is read without a bounds check, so the index must lie inside the text.
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte rejects overlong forms after E0 and F0, surrogates after ED and
    // values above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  if (k == need + 1) return need + 1;
  // E2 82 41 fails at k = 2, so E2 82 becomes one U+FFFD and 41 is read again as "A". E0 80 fails
  // at k = 1, and the 80 is then replaced on its own.
  bad = k;  // the lead byte and the continuation bytes that were still valid
  return 0;
}

// Decodes the valid sequence of `len` bytes at `i`.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. No byte is checked here, so the length must
    // come from valid_sequence.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = valid_sequence(bytes, i, bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = valid_sequence(bytes, i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

// The property covers more than the ASCII blanks, such as U+00A0, but not the zero-width space
// U+200B.
bool is_unicode_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

namespace {

// Byte offset after the leading white space.
std::size_t leading_ws(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t bad = 0;
    std::size_t len = valid_sequence(t, i, bad);
    // An invalid sequence counts as content and stops the trim.
    if (!len || !is_unicode_whitespace(decode(t, i, len))) break;
    i += len;
  }
  return i;
}

// Byte offset where the trailing white space starts.
std::size_t trailing_ws(std::string_view t) {
  std::size_t end = t.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    std::size_t len = valid_sequence(t, start, bad);
    // The sequence found must end exactly at the current end. With the bytes 20 80 the step back
    // lands on the space, whose length of 1 stops short of the stray 80, so both bytes stay.
    if (!len || start + len != end || !is_unicode_whitespace(decode(t, start, len))) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t b = leading_ws(text);
  std::size_t e = trailing_ws(text);
  if (e <= b) return std::string();
  return std::string(text.substr(b, e - b));
}

std::string trim_start(std::string_view text) { return std::string(text.substr(leading_ws(text))); }

std::string trim_end(std::string_view text) { return std::string(text.substr(0, trailing_ws(text))); }

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // This indexes the first byte left out, which exists because the text is longer than max_bytes.
  // Cutting "a€" (61 E2 82 AC) at 2 moves the end from 2 to 1 and leaves "a".
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the code point that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Counts the bytes that are not continuation bytes, so the three bytes of "€" count once. Stray
// continuation bytes are not counted, so for invalid text the result can differ from the size of
// decode_utf8.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut waits for the lead byte after the nth code point, which keeps that code point's
      // continuation bytes: "a€b" with n = 2 is cut at byte 4.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length) {
  std::size_t bad = 0;
  length = valid_sequence(text, i, bad);
  if (length) return decode(text, i, length);
  // At least 1, so a caller that advances by the length always moves on.
  length = bad;
  return U'\uFFFD';
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    out.push_back(decode_utf8_at(text, i, len));
    i += len;
  }
  return out;
}

std::string encode_utf8(char32_t c) {
  std::string s;
  // UTF-8 has no form for surrogates or for values past U+10FFFF; replacing them here keeps the
  // output valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) out += encode_utf8(c);
  return out;
}

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMap map) {
  // Repairing first keeps u_strFromUTF8 from failing on invalid input, and this repaired text is
  // what comes back, unmapped, if a later step fails.
  std::string valid = lossy_utf8(text);
  if (valid.empty()) return valid;
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  // A call without a buffer only measures, and leaves an overflow error behind. ICU functions do
  // nothing when handed a failed code, so it is cleared before the real call. The two later pairs
  // of calls work the same way.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &units, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  // The root locale ("") gives the language-independent mappings.
  int32_t needed = map(nullptr, 0, src.data(), units, "", &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> dst(static_cast<std::size_t>(needed) + 1);
  needed = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), units, "", &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, dst.data(), needed, &err);
  err = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  u_strToUTF8(out.data(), bytes, &bytes, dst.data(), needed, &err);
  // The buffer holds exactly the measured bytes, so there is no room for a terminator, which ICU
  // reports as a warning.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, u_strToLower); }
std::string to_upper(std::string_view text) { return map_case(text, u_strToUpper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace util
