// Readers and answers of the sign-in records.
#include "app/sign_in_models.hpp"

#include "util/json.hpp"

namespace models {
namespace {

using util::OrderedJson;

// Turns the Worker's sign-in bodies into records, and those records into JSON for the page. Both
// readers take one object from read_object and pull its fields out through the member helpers; the
// first failure ends the read, so a half-filled record never comes out. Keys that are not asked
// for are ignored.
Result<std::string> text_member(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("field `") + key + "` is not a string");
  return it->get<std::string>();
}

// JSON numbers without fraction or exponent in 0..2^64-1 only.
Result<std::uint64_t> integer_member(const OrderedJson& value, const char* key) {
  // This test has to come first, because is_number_integer also holds for unsigned values: 2^64-1
  // fetched as int64_t would turn negative and be refused. 900 passes, while -1 and 5.0 reach the
  // failure below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return fail(std::string("field `") + key + "` is not an unsigned integer");
}

Result<std::optional<std::string>> optional_text(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  // An absent key and an explicit null read the same; only a value of another type fails.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("field `") + key + "` is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<OrderedJson> read_object(std::string_view body) {
  auto value = TRY(util::parse_strict(body));  // one value, duplicates refused
  // Without this check an array or a bare number would be reported as a missing field.
  if (!value.is_object()) return fail("not an object");
  return value;
}

OrderedJson nullable(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

Result<DeviceFlow> read_device_flow(std::string_view body) {
  auto object = TRY(read_object(body));
  DeviceFlow flow;
  for (auto [key, slot] : {std::pair{"device_code", &flow.device_code}, std::pair{"user_code", &flow.user_code},
                           std::pair{"verification_uri", &flow.verification_uri}}) {
    *slot = TRY(text_member(object, key));
  }
  // integer_member takes the value and not the object, so a missing key must be caught here before
  // the iterator is used. A null is present and fails as not an unsigned integer.
  for (auto [key, slot] : {std::pair{"expires_in", &flow.expires_in}, std::pair{"interval", &flow.interval}}) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    *slot = TRY(integer_member(*it, key));
  }
  return flow;
}

Result<PollResult> read_poll_result(std::string_view body) {
  auto object = TRY(read_object(body));
  PollResult result;
  // The one required key; its text is taken as it is and not compared with known words.
  result.status = TRY(text_member(object, "status"));
  for (auto [key, slot] : {std::pair{"login", &result.login}, std::pair{"name", &result.name},
                           std::pair{"error", &result.error}, std::pair{"description", &result.description},
                           std::pair{"bridge_token", &result.bridge_token}}) {
    *slot = TRY(optional_text(object, key));
  }
  if (auto it = object.find("interval"); it != object.end() && !it->is_null()) {
    result.interval = TRY(integer_member(*it, "interval"));
  }
  return result;
}

std::string answer_json(const DeviceFlow& flow) {
  OrderedJson out = OrderedJson::object();
  out["device_code"] = flow.device_code;
  out["user_code"] = flow.user_code;
  out["verification_uri"] = flow.verification_uri;
  out["expires_in"] = flow.expires_in;
  out["interval"] = flow.interval;
  return util::compact(out);
}

std::string answer_json(const PollResult& result) {
  // The ordered object keeps insertion order, so the order of these assignments is the order of
  // the output.
  OrderedJson out = OrderedJson::object();
  out["status"] = result.status;
  out["login"] = nullable(result.login);
  out["name"] = nullable(result.name);
  out["interval"] = result.interval ? OrderedJson(*result.interval) : OrderedJson(nullptr);
  out["error"] = nullable(result.error);
  out["description"] = nullable(result.description);
  return util::compact(out);
}

}  // namespace models
