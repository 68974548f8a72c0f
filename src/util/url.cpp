// A WHATWG URL parser for absolute URLs (no base), with the standard's serialisation.
#include "util/url.hpp"

#include <unicode/uidna.h>

#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/text.hpp"

namespace util::url {

namespace {

// Parses an absolute URL into its parts and writes them back in normal form. parse strips the raw
// text, reads the scheme, cuts the fragment and then the query off the end, and branches into
// file, authority, rooted and opaque URLs. Hosts go through parse_host, which yields a lower-case
// domain, a dotted IPv4, a bracketed IPv6 or an escaped opaque host; paths with segments go
// through parse_path. The parts are stored already encoded, so href only joins them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdna = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Percent-encode sets.
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// The path set contains the query set, and the user-info set contains the path set; the fragment
// set stands apart, with the backtick but without "#". "%" is in none of them, so escapes already
// in the text pass through and are not encoded twice.
bool in_set(unsigned char c, Set set) {
  // Non-ASCII text is escaped byte by byte whatever the set: "é" becomes %C3%A9.
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::kC0) return false;
  if (set == Set::kFragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::kQuery) return query;
  if (set == Set::kSpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == Set::kPath) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '|';
}

void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

// ---- Hosts -------------------------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused only for domains: they are percent-decoded before the check, while an opaque host
// keeps its escapes.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string low = lower(domain);
  // A punycode label must be validated by ICU although it is ASCII; for other ASCII names
  // lower-casing is the whole mapping.
  bool punycode = low.rfind("xn--", 0) == 0 || low.find(".xn--") != std::string::npos;
  if (ascii && !punycode) {
    if (low.empty()) return fail(std::string(kEmptyHost));
    return low;
  }
  UErrorCode err = U_ZERO_ERROR;
  // Opened once, on first use, and kept for later calls. If opening fails the pointer stays null,
  // and later names that need ICU fail too.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &err);
  if (!idna) return fail(std::string(kBadIdna));
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::array<char, 1024> buf{};
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                     static_cast<int32_t>(buf.size()), &info, &err);
  // Hyphen and DNS-length checks are off in the URL standard.
  constexpr uint32_t kIgnored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // The length is 0 when the whole name maps to nothing, as a lone soft hyphen does. A result too
  // long for the buffer also ends here, as an ICU overflow error.
  if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0 || n <= 0) return fail(std::string(kBadIdna));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// One IPv4 part: decimal, 0x hex or leading-zero octal; none when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = hex_value(c);
    // The radix decides which digits count: "08" is read as octal and so is not a number.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; far out of range either way
  }
  return v;
}

// There is at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  for (;;) {
    auto dot = s.find('.', i);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(i));
      break;
    }
    parts.push_back(s.substr(i, dot - i));
    i = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
    if (numbers[k] > 255) return fail(std::string(kBadIpv4));
  // The last number fills all the remaining bytes, so its limit is 256 when there are four numbers
  // and 2^32 when there is one. "192.168.257" has the limit 65536 and comes out as 192.168.1.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(kBadIpv4));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) ipv4 += numbers[k] << (8 * (3 - k));
  std::string out;
  for (int k = 3; k >= 0; --k) {
    out += std::to_string((ipv4 >> (8 * k)) & 0xFF);
    if (k) out.push_back('.');
  }
  return out;
}

Result<std::string> parse_ipv6(std::string_view inner) {
  auto parsed = boost::urls::parse_ipv6_address(boost::core::string_view(inner.data(), inner.size()));
  if (!parsed) return fail(std::string(kBadIpv6));
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (int k = 0; k < 8; ++k) pieces[k] = (static_cast<unsigned>(bytes[2 * k]) << 8) | bytes[2 * k + 1];
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting best_len at 1 leaves a single zero piece alone, and the strict comparison keeps the
    // first of equal runs. In 1:0:0:2:0:0:0:3 the run at piece 4 wins, which gives [1:0:0:2::3].
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // An earlier piece has already written its own ":", so one more makes "::"; a run at the
      // start needs both.
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[k];
    // The body runs at least once, so a zero piece outside the compressed run still writes "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += piece;
    if (k != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(std::string(kBadIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts are neither decoded nor lower-cased nor read as IPv4; they are checked and then
  // escaped.
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return fail(std::string(kBadDomainChar));
    return encode(input, Set::kC0);
  }
  std::string domain = lossy_utf8(percent_decode(input));
  auto ascii = TRY(domain_to_ascii(domain));
  for (char c : ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail(std::string(kBadDomainChar));
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- Paths -------------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  // Escaped dots count as dots, so "%2e%2E" climbs just as ".." does.
  auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Parses the path text (up to "?" / "#") into segments, resolving dot segments.
std::vector<std::string> parse_path(std::string_view text, bool special, bool file) {
  std::vector<std::string> segments;
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::size_t i = 0;
  // The leading separator is optional. Empty text still gives a special URL one empty segment, so
  // its path is "/", while other URLs keep an empty path.
  if (i < text.size() && is_sep(text[i])) ++i;
  else if (text.empty() && !special) return segments;
  for (;;) {
    std::size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    std::string_view buffer = text.substr(i, j - i);
    bool at_end = j >= text.size();
    if (double_dot(buffer)) {
      // A file URL's drive letter stays.
      if (!segments.empty() && !(file && segments.size() == 1 && is_windows_drive_letter(segments[0])))
        segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the final slash: "/a/b/.."
      // gives "/a/".
      if (at_end) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string seg = encode(buffer, Set::kPath);
      // The path set does not escape "|", so "C|" arrives here intact and becomes "C:". Only the
      // first segment of a file URL is treated as a drive.
      if (file && segments.empty() && is_windows_drive_letter(seg)) seg[1] = ':';
      segments.push_back(std::move(seg));
    }
    if (at_end) break;
    i = j + 1;
  }
  return segments;
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out;
}

std::string strip_input(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line feeds anywhere go.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be there; otherwise the "%" is copied as it is. "%41" gives "A", while
    // "%4" stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}


bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse(std::string_view raw) {
  // The views below point into this string, so it must stay alive and unchanged until the parts
  // have been copied into the Url.
  std::string input = strip_input(raw);
  std::string_view s = input;

  // Scheme.
  if (s.empty() || !is_alpha(s[0])) return fail(std::string(kNoBase));
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return fail(std::string(kNoBase));
  Url url;
  url.scheme = lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  bool special = is_special_scheme(url.scheme);
  bool file = url.scheme == "file";

  // Fragment and query are split off first; neither can hold the other's mark before it.
  auto hash = rest.find('#');
  // The fragment goes first because a "?" after "#" belongs to it: "a:b#c?d" has no query.
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::kFragment);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  std::optional<std::string_view> query_text;
  if (question != std::string_view::npos) {
    query_text = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::string_view path_text;
  if (file) {
    url.has_host = true;
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      std::string_view after = rest.substr(2);
      std::size_t end = 0;
      while (end < after.size() && !is_sep(after[end])) ++end;
      std::string_view host = after.substr(0, end);
      if (is_windows_drive_letter(host)) {
        path_text = after;  // "file://C:/x": the drive letter is the path
      } else {
        if (!host.empty()) {
          auto h = TRY(parse_host(host, true));
          // In a file URL "localhost" means the same as no host, and both are written with an
          // empty one.
          url.host = h == "localhost" ? "" : h;
        }
        path_text = after.substr(end);
      }
    } else {
      path_text = rest;
    }
    url.path = join_segments(parse_path(path_text, true, true));
  } else if (special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
    // Authority: special schemes skip any run of slashes; others need exactly "//".
    std::size_t i = 0;
    if (special) {
      while (i < rest.size() && is_sep(rest[i])) ++i;
    } else {
      i = 2;
    }
    std::size_t end = i;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(i, end - i);
    path_text = rest.substr(end);
    // The last "@" ends the user info and earlier ones are escaped: "a@b@h" has the user name
    // "a%40b" and the host "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto pc = userinfo.find(':');
      url.username = encode(userinfo.substr(0, pc), Set::kUserinfo);
      if (pc != std::string_view::npos) url.password = encode(userinfo.substr(pc + 1), Set::kUserinfo);
      // Credentials need a host, even where a non-special URL could otherwise leave it empty.
      if (authority.empty()) return fail(std::string(kEmptyHost));
    }
    // Host and port: the port follows the last ":" outside brackets.
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 address. The scan stops at the first colon outside
    // them, so "a:1:2" has the port text "1:2" and fails the digit check.
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      else if (authority[k] == ']') in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        port_colon = k;
        break;
      }
    }
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos && host.empty()) return fail(std::string(kEmptyHost));
    if (host.empty() && special) return fail(std::string(kEmptyHost));
    if (!host.empty()) {
      url.host = TRY(parse_host(host, special));
    }
    url.has_host = true;
    if (port_colon != std::string_view::npos) {
      std::string_view port = authority.substr(port_colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return fail(std::string(kBadPort));
      if (!port.empty()) {
        std::uint64_t value = 0;
        for (char c : port) {
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
          // Tested after each digit, so a long port cannot overflow the value. Leading zeros are
          // allowed: "0080" is 80.
          if (value > 65535) return fail(std::string(kBadPort));
        }
        // The scheme's own port is dropped, so https with 443 and https without a port come out
        // the same. A scheme with no default keeps any port it was given.
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
      }
    }
    url.path = join_segments(parse_path(path_text, special, false));
  } else if (!rest.empty() && rest[0] == '/') {
    url.path = join_segments(parse_path(rest, false, false));
  } else {
    // Neither an authority nor a leading slash, as in "mailto:a@b": the text stays one piece, with
    // no segments and no dot handling.
    url.opaque_path = true;
    url.path = encode(rest, Set::kC0);
  }
  if (query_text) url.query = encode(*query_text, special ? Set::kSpecialQuery : Set::kQuery);
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";  // keeps an empty first segment from reading as an authority
  }
  out += path;
  // A query that is present but empty still writes its "?"; only an absent one writes nothing.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<void> set_scheme(Url& url, std::string_view scheme) {
  std::string next = lower(scheme);
  if (next.empty() || !is_alpha(next[0])) return fail("scheme change refused");
  for (char c : next)
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("scheme change refused");
  // A change between special and other schemes would need the host and path parsed again under
  // different rules.
  if (is_special_scheme(url.scheme) != is_special_scheme(next)) return fail("scheme change refused");
  if (next == "file" && (url.has_credentials() || url.port)) return fail("scheme change refused");
  // A file URL may have an empty host, which parse accepts for no other special scheme.
  if (url.scheme == "file" && url.host.empty()) return fail("scheme change refused");
  // The checks all come first, so a refused change leaves the Url as it was.
  url.scheme = next;
  // A port that had to be written may be the new scheme's default: http with 443 becomes https
  // with no port.
  if (url.port && default_port(next) == url.port) url.port.reset();
  return ok();
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  if (h == "[::1]" || h == "::1") return true;
  // Dotted IPv4 whose first octet is 127.
  auto parts = split_dots(h);
  // Only the four-part form matches, so "127.1" does not; parse turns such a host of a special URL
  // into 127.0.0.1.
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

}  // namespace util::url
