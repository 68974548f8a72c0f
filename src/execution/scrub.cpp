// Output scrubbing.
#include "execution/scrub.hpp"

#include <array>
#include <utility>

#include "execution/runner.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

// Short values would match ordinary output. The bound also drops empty secrets and keeps
// `form.size() - 1` in scrub_piece_at_cut from wrapping.
constexpr std::size_t kMinSecretBytes = 8;

void replace_all(std::string& text, const std::string& needle, std::string_view marker) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  // The search goes on behind each match in the unchanged text, so an inserted marker is never
  // searched itself.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += marker;
    from = at + needle.size();
  }
  // The needle is not empty, so any match moves `from` past 0; here nothing was found.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The three forms of one secret, in the order they are replaced.
std::array<std::pair<std::string, std::string_view>, 3> forms_of(const std::string& secret) {
  // "x-access-token:" is 15 bytes, exactly 20 Base64 characters, so the header form ends with the
  // secret's own Base64 form. Replaced the other way round, the encoded prefix would stay behind
  // with the wrong marker.
  return {{{encode_base64("x-access-token:" + secret), kRedactedAuthHeader},
           {encode_base64(secret), kRedactedTokenBase64},
           {secret, kRedactedToken}}};
}

// Replaces the longest beginning of a form (at least kMinCutPieceBytes, shorter than the form)
// that ends exactly at `cut`.
void scrub_piece_at_cut(std::string& text, std::size_t cut, const std::vector<std::string>& secrets) {
  for (const auto& raw : secrets) {
    const std::string secret = util::trim(raw);
    if (secret.size() < kMinSecretBytes) continue;
    for (const auto& [form, marker] : forms_of(secret)) {
      // Longest first, so no part of the piece is left. With the secret "abcdefgh" and "abcde"
      // before the cut, lengths 7 and 6 fail and 5 matches. A `cut` below kMinCutPieceBytes skips
      // the loop.
      for (std::size_t length = std::min(form.size() - 1, cut); length >= kMinCutPieceBytes; --length) {
        if (text.compare(cut - length, length, form, 0, length) == 0) {
          text.replace(cut - length, length, marker);
          // The replacement may change the text's length, so `cut` no longer holds.
          return;
        }
      }
    }
  }
}

}  // namespace

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& raw : secrets) {
    const std::string secret = util::trim(raw);
    if (secret.size() < kMinSecretBytes) continue;
    for (const auto& [form, marker] : forms_of(secret)) replace_all(text, form, marker);
  }
  return text;
}

std::string scrub_command_output(std::string text, const std::vector<std::string>& secrets) {
  for (std::string_view notice : {kStdoutTruncatedNotice, kStderrTruncatedNotice}) {
    if (text.ends_with(notice)) {
      // The cut lies where the notice begins. Whole forms are left to scrub_secrets below, which
      // cannot recognise a partial one.
      scrub_piece_at_cut(text, text.size() - notice.size(), secrets);
      break;
    }
  }
  return scrub_secrets(std::move(text), secrets);
}

}  // namespace execution
