// JSON forms of the settings, activity entries and the view state.
#include "app/models.hpp"

#include "platform/dirs.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace models {
namespace {

// Words a value for the "invalid type" errors. Scalars show their content, so 5 becomes "number
// `5`" and a string appears in JSON quotes with its escapes; arrays and objects are only named,
// which keeps the message short.
std::string describe(const util::OrderedJson& value) {
  switch (value.type()) {
    case util::OrderedJson::value_t::null: return "null";
    case util::OrderedJson::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case util::OrderedJson::value_t::number_integer:
    case util::OrderedJson::value_t::number_unsigned:
    case util::OrderedJson::value_t::number_float: return "number `" + util::compact(value) + "`";
    case util::OrderedJson::value_t::string: return "string " + util::compact(value);
    case util::OrderedJson::value_t::array: return "sequence";
    case util::OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

// A missing key and a wrong type give different errors, and a key that holds null is a wrong type:
// "invalid type: null, expected a string".
Result<std::string> read_string(const util::OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail("invalid type: " + describe(*it) + ", expected a string");
  return it->get<std::string>();
}

}  // namespace

std::string default_device_name(const std::string& host_name) {
  // Trimming serves only the test for a blank name; a usable name is returned with its spaces. The
  // UTF-8 test comes before the name can reach the JSON text, which must be valid UTF-8.
  if (host_name.empty() || !util::is_valid_utf8(host_name) || util::trim(host_name).empty()) return kFallbackDeviceName;
  return host_name;
}

// Each call makes a new device id. As the token is stored under that id, these defaults must be
// saved before the id can be relied on: until then, another load without a settings file gives a
// different one.
AppConfig default_config() {
  AppConfig config;
  config.worker_url = kDefaultWorkerUrl;
  config.device_id = util::ids::uuid_v4();
  config.device_name = default_device_name(platform::host_name());
  return config;
}

// OrderedJson keeps the order of insertion, so the order of these assignments is the order of keys
// in the saved file.
util::OrderedJson to_json(const AppConfig& config) {
  util::OrderedJson out = util::OrderedJson::object();
  out["worker_url"] = config.worker_url;
  out["device_id"] = config.device_id;
  out["device_name"] = config.device_name;
  // Set before the loop so that an empty list is written as [] and the key is still there;
  // config_from_json fails without it.
  out["allowed_roots"] = util::OrderedJson::array();
  for (const auto& root : config.allowed_roots) out["allowed_roots"].push_back(root);
  out["github_login"] = config.github_login ? util::OrderedJson(*config.github_login) : util::OrderedJson(nullptr);
  out["permissions"] = permissions::to_json(config.permissions);
  return out;
}

// Stops at the first problem, so the order of the checks decides which error is reported when
// there are several. Keys are looked up by name, so unknown ones pass unnoticed here; repeated
// ones are refused earlier, in config::parse.
Result<AppConfig> config_from_json(const util::OrderedJson& value) {
  if (!value.is_object()) return fail("invalid type: " + describe(value) + ", expected struct AppConfig");
  AppConfig config;
  config.worker_url = TRY(read_string(value, "worker_url"));
  config.device_id = TRY(read_string(value, "device_id"));
  config.device_name = TRY(read_string(value, "device_name"));

  auto roots = value.find("allowed_roots");
  if (roots == value.end()) return fail("missing field `allowed_roots`");
  if (!roots->is_array()) return fail("invalid type: " + describe(*roots) + ", expected a sequence");
  // One bad element fails the whole record instead of being skipped: ["/a", 5] gives "invalid
  // type: number `5`, expected a string".
  for (const auto& root : *roots) {
    if (!root.is_string()) return fail("invalid type: " + describe(root) + ", expected a string");
    config.allowed_roots.push_back(root.get<std::string>());
  }

  auto login = value.find("github_login");
  // Missing and null both mean no login; to_json writes null for that case, so a saved record
  // reads back the same.
  if (login != value.end() && !login->is_null()) {
    if (!login->is_string()) return fail("invalid type: " + describe(*login) + ", expected a string");
    config.github_login = login->get<std::string>();
  }

  auto policies = value.find("permissions");
  // Only a missing key keeps the policies AppConfig starts with. A null is not treated as missing:
  // it goes to the permissions reader like any other value.
  if (policies != value.end()) {
    config.permissions = TRY(permissions::permission_config_from_json(*policies));
  }
  return config;
}

std::string_view connection_word(ConnectionState state) {
  switch (state) {
    case ConnectionState::disconnected: return "disconnected";
    case ConnectionState::connecting: return "connecting";
    case ConnectionState::connected: return "connected";
    case ConnectionState::reconnecting: return "reconnecting";
    case ConnectionState::error: return "error";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new state has no word.
  return "disconnected";
}

// Sets only the fields that each event has. Capability, target and change id are left for the
// caller to add before emitting, as rollback_change does with the first two.
ActivityEvent ActivityEvent::make(std::string kind, std::string message, const util::Clock& clock) {
  ActivityEvent event;
  event.id = util::ids::uuid_v4();
  event.at = permissions::epoch_millis(clock);
  event.kind = std::move(kind);
  event.message = std::move(message);
  return event;
}

util::OrderedJson to_json(const ActivityEvent& event) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = event.id;
  out["at"] = event.at;
  out["kind"] = event.kind;
  out["message"] = event.message;
  // Unset optional fields are left out altogether, whereas the settings and the view state write
  // null for theirs.
  if (event.capability) out["capability"] = *event.capability;
  if (event.target) out["target"] = *event.target;
  if (event.change_id) out["change_id"] = *event.change_id;
  return out;
}

// Builds the view from the settings form above plus the live state. The three lists are created
// before they are filled, so an empty one appears as [] and not as a missing key.
util::OrderedJson to_json(const AppViewState& view) {
  util::OrderedJson out = util::OrderedJson::object();
  out["config"] = to_json(view.config);
  out["authenticated"] = view.authenticated;
  out["connection_state"] = std::string(connection_word(view.connection_state));
  out["last_error"] = view.last_error ? util::OrderedJson(*view.last_error) : util::OrderedJson(nullptr);
  out["session_grants"] = util::OrderedJson::array();
  for (const auto& grant : view.session_grants) out["session_grants"].push_back(permissions::to_json(grant));
  out["pending_approvals"] = util::OrderedJson::array();
  for (const auto& approval : view.pending_approvals) out["pending_approvals"].push_back(permissions::to_json(approval));
  out["change_history"] = util::OrderedJson::array();
  // Added as it stands, without the to_json conversion that grants and approvals go through.
  for (const auto& change : view.change_history) out["change_history"].push_back(change);
  return out;
}

}  // namespace models
