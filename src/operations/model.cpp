// Text and JSON forms of the operation journal's vocabulary.
#include "operations/model.hpp"

#include <array>

#include "util/enum_words.hpp"

namespace operations::model {
namespace {

// Turns the journal's enums, errors and evidence into words and JSON, and reads words and error
// text back. The word tables are indexed by enum value, so as_str is an array lookup and read_word
// searches the same table the other way: Completed is 5 and finds "completed" at index 5.
// Reordering words or enumerators on one side alone would change the meaning of stored text. Error
// text comes in through the strict field-ordered parser, and its details pass through
// to_sorted_json before they are kept.
constexpr std::array<std::string_view, kOperationStateCount> kStateWords = {
    "created",   "queued", "waiting_approval", "approved",         "running",    "completed",
    "failed",    "denied", "cancelled",        "approval_expired", "interrupted",
};
// One word for each of the values 0 to 2; as_str does no range check, so a new enumerator needs
// its word here too.
constexpr std::array<std::string_view, 3> kSideEffectWords = {"none", "possible", "confirmed"};
constexpr std::array<std::string_view, 2> kAuthorityWords = {"desktop", "control_plane"};

// The table fixes the accepted words, and type_name only serves the message, as in Unknown
// SideEffectState 'done'.
template <class Enum, std::size_t N>
Result<Enum> read_word(const std::array<std::string_view, N>& words, std::string_view text,
                       std::string_view type_name) {
  if (auto value = util::enum_from_word<Enum>(words, text)) return *value;
  return fail("Unknown " + std::string(type_name) + " '" + std::string(text) + "'");
}

}  // namespace

// Rebuilds the value level by level, because sorting the outer object alone would leave nested
// ones in their old order. Array elements keep their positions: {"b":1,"a":[2,1]} becomes
// {"a":[2,1],"b":1}.
util::Json to_sorted_json(const util::OrderedJson& value) {
  switch (value.type()) {
    case util::OrderedJson::value_t::object: {
      util::Json out = util::Json::object();
      for (const auto& [key, member] : value.items()) out[key] = to_sorted_json(member);
      return out;
    }
    case util::OrderedJson::value_t::array: {
      util::Json out = util::Json::array();
      for (const auto& element : value) out.push_back(to_sorted_json(element));
      return out;
    }
    case util::OrderedJson::value_t::string: return util::Json(value.get_ref<const std::string&>());
    case util::OrderedJson::value_t::boolean: return util::Json(value.get<bool>());
    // Each number kind is copied through its own type. Reading all of them as int64 would spoil
    // 18446744073709551615, and would turn 1.0 into 1.
    case util::OrderedJson::value_t::number_integer: return util::Json(value.get<std::int64_t>());
    case util::OrderedJson::value_t::number_unsigned: return util::Json(value.get<std::uint64_t>());
    case util::OrderedJson::value_t::number_float: return util::Json(value.get<double>());
    // Null arrives here, as would a kind with no case above, such as binary.
    default: return util::Json(nullptr);
  }
}

std::string_view as_str(OperationState state) { return kStateWords[static_cast<std::size_t>(state)]; }
std::string_view as_str(SideEffectState state) { return kSideEffectWords[static_cast<std::size_t>(state)]; }
std::string_view as_str(OperationAuthority authority) {
  return kAuthorityWords[static_cast<std::size_t>(authority)];
}

Result<OperationState> operation_state_from_str(std::string_view text) {
  return read_word<OperationState>(kStateWords, text, "OperationState");
}
Result<SideEffectState> side_effect_state_from_str(std::string_view text) {
  return read_word<SideEffectState>(kSideEffectWords, text, "SideEffectState");
}
Result<OperationAuthority> operation_authority_from_str(std::string_view text) {
  return read_word<OperationAuthority>(kAuthorityWords, text, "OperationAuthority");
}

OperationError make_operation_error(std::string code, std::string message) {
  return OperationError{std::move(code), std::move(message), std::nullopt};
}

// Only the frame is written by hand; each value goes through the JSON writer, so quotes and line
// breaks in a message come out escaped.
std::string operation_error_compact(const OperationError& error) {
  // Field order is fixed here (code, message, details), unlike the sorted JSON value form.
  std::string text = "{\"code\":";
  text += util::compact(util::Json(error.code));
  text += ",\"message\":";
  text += util::compact(util::Json(error.message));
  if (error.details) {
    text += ",\"details\":";
    text += util::compact(*error.details);
  }
  text += '}';
  return text;
}

util::Json operation_error_to_json(const OperationError& error) {
  util::Json value = util::Json::object();
  value["code"] = error.code;
  value["message"] = error.message;
  if (error.details) value["details"] = *error.details;
  return value;
}

Result<OperationError> operation_error_from_text(std::string_view text) {
  // A parse failure returns from here with the parser's own error. The checks below run in a fixed
  // order, so the first problem found decides the message.
  const util::OrderedJson value = TRY(util::parse_strict(text));
  if (!value.is_object()) return fail("invalid type: expected struct OperationError");
  auto code = value.find("code");
  if (code == value.end()) return fail("missing field `code`");
  if (!code->is_string()) return fail("invalid type: expected a string for `code`");
  auto message = value.find("message");
  if (message == value.end()) return fail("missing field `message`");
  if (!message->is_string()) return fail("invalid type: expected a string for `message`");
  OperationError error{code->get<std::string>(), message->get<std::string>(), std::nullopt};
  auto details = value.find("details");
  // An explicit null counts as absent, so a details member of null disappears when the error is
  // read and written again.
  if (details != value.end() && !details->is_null()) {
    error.details = to_sorted_json(*details);
  }
  return error;
}

util::Json authorization_evidence_to_json(const AuthorizationEvidence& evidence) {
  util::Json value = util::Json::object();
  value["base_policy"] = evidence.base_policy;
  value["trust_mode"] = evidence.trust_mode;
  value["risk"] = evidence.risk;
  value["decision"] = evidence.decision;
  value["source"] = evidence.source;
  return value;
}

}  // namespace operations::model
