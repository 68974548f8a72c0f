// Serving side of the embedded page: lookup, Brotli decompression and content types.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <brotli/decode.h>

#include "shell/context.hpp"

namespace shell {

Result<std::string> load_asset(const Assets& assets, std::string_view key) {
  // The binary search relies on the entries being sorted by key. It yields the first key not less
  // than the wanted one, which may be a different key or the end, hence both tests below.
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == assets.entries.end() || it->key != key) {
    return fail("ASSET_NOT_FOUND: No embedded file " + std::string(key));
  }
  std::string out(it->size, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t produced = out.size();
  // The one-shot decoder needs the exact output size, which the build stored with the file.
  BrotliDecoderResult r = BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &produced,
                                                  reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that decodes cleanly but yields fewer bytes than recorded also counts as corrupt;
  // otherwise the result would end in zero bytes.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || produced != it->size) {
    return fail("ASSET_CORRUPT: Embedded file " + std::string(key) + " does not decompress");
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  auto slash = key.rfind('/');
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension and gets
  // the fallback type.
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension starts at the last dot and is lowered in a copy: "/app.js.map" gives ".map",
    // and "/LOGO.PNG" gives ".png".
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

Result<Version> parse_version(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? rest.find('.') : rest.size();
    // An `end` of zero is an empty part, as in "1..3" or "1.2.", and a missing dot means too few
    // parts.
    if (end == std::string_view::npos || end == 0) return fail("VERSION_INVALID: " + std::string(text));
    auto piece = rest.substr(0, end);
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    // The number must fill its whole piece, so "3-beta" is refused, as are a sign and a value too
    // large for `unsigned`. Leading zeros pass: "01" reads as 1.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return fail("VERSION_INVALID: " + std::string(text));
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

}  // namespace shell
