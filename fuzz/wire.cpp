// The readers of incoming wire messages, fed text frames as the session gets them: the strict
// reader, the field rules, the "operation_dispatch" envelope checks and the stored error reader.
// An envelope is refused exactly when the rules say, with their code and the first failing
// check's message; an accepted one carries the envelope's own fields; the fingerprint matches
// the one a sender computes over the canonical params, also after the message has been written
// out and read back; and a fingerprint in capitals, or one for other params, never matches.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/envelope.hpp"
#include "bridge/identifier.hpp"
#include "bridge/wire_fields.hpp"
#include "check.hpp"
#include "operations/fingerprint.hpp"
#include "operations/model.hpp"
#include "util/json.hpp"

namespace {

using util::Json;
using util::OrderedJson;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned k = 0; k < length; ++k) {
    out.push_back(kHex[digest[k] >> 4]);
    out.push_back(kHex[digest[k] & 0xF]);
  }
  return out;
}

bool holds_float(const Json& v) {
  if (v.is_number_float()) return true;
  if (v.is_structured())
    for (const auto& e : v)
      if (holds_float(e)) return true;
  return false;
}

// The canonical params as a sender writes them. Without floats the library's own sorted dump is
// that text (its floats are written another way), which makes it a second opinion.
std::string sender_canonical(const Json& params) {
  const std::string ours = util::canonical(params);
  if (!holds_float(params)) {
    const std::string theirs = params.dump(-1, ' ', false, Json::error_handler_t::strict);
    FUZZ_CHECK(theirs == ours, ours + " vs " + theirs);
  }
  return ours;
}

std::string sender_fingerprint(std::string_view action, const Json& params) {
  return sha256_hex("1\n" + std::string(action) + "\n" + sender_canonical(params));
}

// The rules as the protocol states them, written out again.
bool valid_id(const Json& envelope, const char* key) {
  auto it = envelope.find(key);
  if (it == envelope.end() || !it->is_string()) return false;
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != ':' && c != '_' && c != '-' && c != '.') return false;
    if (c >= 0x80) return false;
  }
  return true;
}

bool version_one(const Json& envelope) {
  auto it = envelope.find("protocol_version");
  if (it == envelope.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  return false;
}

std::string text_field(const Json& envelope, const char* key) {
  auto it = envelope.find(key);
  return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t created_at(const Json& envelope) {
  auto it = envelope.find("created_at");
  if (it == envelope.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return 0;
}

Json params_of(const Json& envelope) {
  auto it = envelope.find("params");
  return it == envelope.end() ? Json(nullptr) : *it;
}

// What the checks must answer for this envelope: none for an accepted one, else the message.
std::optional<std::string> expected_refusal(const Json& envelope) {
  if (!version_one(envelope)) return bridge::kUnsupportedVersion;
  if (!valid_id(envelope, "operation_id")) return bridge::kInvalidOperationId;
  if (!valid_id(envelope, "request_id")) return bridge::kInvalidRequestId;
  if (text_field(envelope, "request_fingerprint") != sender_fingerprint(text_field(envelope, "action"), params_of(envelope)))
    return bridge::kFingerprintMismatch;
  return std::nullopt;
}

// Reads one envelope and holds the reading to the rules; true when it was accepted.
bool check_envelope(const Json& envelope) {
  const auto expected = expected_refusal(envelope);
  auto read = bridge::read_operation_dispatch(envelope);
  if (!read) {
    FUZZ_CHECK(read.error().code == bridge::kInvalidEnvelope, read.error().code);
    FUZZ_CHECK(expected && read.error().message == *expected,
               "refused with '" + read.error().message + "', the rules say '" + expected.value_or("accept") + "'");
    return false;
  }
  FUZZ_CHECK(!expected, "accepted, the rules say '" + expected.value_or("") + "': " + util::compact(envelope));
  const auto& d = *read;
  FUZZ_CHECK(bridge::is_valid_id(d.operation_id) && bridge::is_valid_id(d.request_id), d.operation_id);
  FUZZ_CHECK(d.operation_id == text_field(envelope, "operation_id"), d.operation_id);
  FUZZ_CHECK(d.request_id == text_field(envelope, "request_id"), d.request_id);
  FUZZ_CHECK(d.action == text_field(envelope, "action"), d.action);
  FUZZ_CHECK(d.protocol_version == 1, std::to_string(d.protocol_version));
  FUZZ_CHECK(d.created_at == created_at(envelope), std::to_string(d.created_at));
  FUZZ_CHECK(util::compact(d.params) == util::compact(params_of(envelope)), util::compact(d.params));
  FUZZ_CHECK(d.request_fingerprint == operations::fingerprint::request_fingerprint(1, d.action, d.params),
             d.request_fingerprint);
  return true;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void check_dispatch(const OrderedJson& message) {
  // Dispatch reads the session's field-ordered message as a sorted map; number kinds must stay.
  const Json envelope(message);
  FUZZ_CHECK(util::compact(envelope) == util::compact(operations::model::to_sorted_json(message)),
             util::compact(envelope));
  check_envelope(envelope);

  // The same envelope with the fingerprint its sender computes.
  Json fixed = envelope;
  const std::string fingerprint = sender_fingerprint(text_field(envelope, "action"), params_of(envelope));
  fixed["request_fingerprint"] = fingerprint;
  const bool accepted = check_envelope(fixed);
  FUZZ_CHECK(accepted == (version_one(fixed) && valid_id(fixed, "operation_id") && valid_id(fixed, "request_id")),
             util::compact(fixed));

  // As the Worker's own copy: written compactly and read back, it is judged the same way.
  auto again = util::parse_strict(util::compact(fixed));
  FUZZ_CHECK(again.has_value(), util::compact(fixed));
  FUZZ_CHECK(check_envelope(Json(*again)) == accepted, util::compact(fixed));

  if (accepted) {
    Json shouted = fixed;
    shouted["request_fingerprint"] = upper(fingerprint);
    if (upper(fingerprint) != fingerprint) FUZZ_CHECK(!check_envelope(shouted), fingerprint);
    Json other = fixed;
    other["params"] = Json::array({params_of(fixed)});
    FUZZ_CHECK(!check_envelope(other), util::compact(other));
  }
}

// The field rules read both JSON kinds alike.
void check_fields(const OrderedJson& message) {
  const Json sorted(message);
  for (const char* key : {"type", "control", "control_request_id", "operation_id", "request_id", "action"}) {
    FUZZ_CHECK(bridge::read_text(message, key) == bridge::read_text(sorted, key), key);
    if (sorted.is_object()) FUZZ_CHECK(bridge::read_text(message, key) == text_field(sorted, key), key);
  }
  FUZZ_CHECK(bridge::protocol_version_is_1(message) == bridge::protocol_version_is_1(sorted), util::compact(sorted));
  FUZZ_CHECK(bridge::read_created_at(message) == bridge::read_created_at(sorted), util::compact(sorted));
  if (sorted.is_object()) {
    FUZZ_CHECK(bridge::protocol_version_is_1(message) == version_one(sorted), util::compact(sorted));
    FUZZ_CHECK(bridge::read_created_at(message) == created_at(sorted), util::compact(sorted));
  }
}

// A stored error reads when it is an object with text "code" and "message"; what it reads writes
// back to a text that reads to the same error.
void check_stored_error(std::string_view text, const Result<OrderedJson>& parsed) {
  auto error = operations::model::operation_error_from_text(text);
  const bool shaped = parsed && parsed->is_object() && parsed->contains("code") && (*parsed)["code"].is_string() &&
                      parsed->contains("message") && (*parsed)["message"].is_string();
  FUZZ_CHECK(error.has_value() == shaped, std::string(text));
  if (!error) return;
  const auto& details = parsed->find("details");
  FUZZ_CHECK(error->details.has_value() == (details != parsed->end() && !details->is_null()), std::string(text));
  const std::string written = operations::model::operation_error_compact(*error);
  auto back = operations::model::operation_error_from_text(written);
  FUZZ_CHECK(back.has_value(), written);
  FUZZ_CHECK(back->code == error->code && back->message == error->message, written);
  FUZZ_CHECK(operations::model::operation_error_compact(*back) == written, written);
  FUZZ_CHECK(util::compact(operations::model::operation_error_to_json(*back)) ==
                 util::compact(operations::model::operation_error_to_json(*error)),
             written);
}

// The state words read exactly, and nothing else does.
void check_words(const OrderedJson& message) {
  const std::string word = bridge::read_text(message, "state");
  auto state = operations::model::operation_state_from_str(word);
  if (state) FUZZ_CHECK(operations::model::as_str(*state) == word, word);
  else FUZZ_CHECK(state.error() == "Unknown OperationState '" + word + "'", state.error());
  auto effect = operations::model::side_effect_state_from_str(word);
  if (effect) FUZZ_CHECK(operations::model::as_str(*effect) == word, word);
  else FUZZ_CHECK(effect.error() == "Unknown SideEffectState '" + word + "'", effect.error());
  auto authority = operations::model::operation_authority_from_str(word);
  if (authority) FUZZ_CHECK(operations::model::as_str(*authority) == word, word);
  else FUZZ_CHECK(authority.error() == "Unknown OperationAuthority '" + word + "'", authority.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto message = util::parse_strict(frame);
  check_stored_error(frame, message);
  if (!message) return 0;  // the session reports it as an activity and goes on
  check_fields(*message);
  check_words(*message);
  if (message->is_object()) check_dispatch(*message);
  return 0;
}
