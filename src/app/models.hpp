// The records the web UI sees: settings, connection state, activity entries and the view state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/grants.hpp"
#include "permissions/pending_approval.hpp"
#include "permissions/policies.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace models {

inline constexpr const char* kDefaultWorkerUrl = "http://localhost:8788";
inline constexpr const char* kFallbackDeviceName = "My computer";

struct AppConfig {
  std::string worker_url;
  std::string device_id;
  std::string device_name;
  std::vector<std::string> allowed_roots;
  std::optional<std::string> github_login;
  permissions::PermissionConfig permissions;

  bool operator==(const AppConfig&) const = default;
};

// Defaults: the local endpoint, a fresh device id, the host name (or "My computer"), no roots,
// no login, the default policies.
AppConfig default_config();
// The device name the defaults use for a given host name: the host name itself (untrimmed)
// unless it is empty, not UTF-8 or only white space.
std::string default_device_name(const std::string& host_name);

// worker_url, device_id, device_name, allowed_roots, github_login (null when absent), permissions.
util::OrderedJson to_json(const AppConfig& config);

// Reads one settings object: the four required keys, github_login absent/null/string,
// permissions absent or a policy record; other keys ignored; wrong types fail.
Result<AppConfig> config_from_json(const util::OrderedJson& value);

enum class ConnectionState : std::uint8_t { disconnected, connecting, connected, reconnecting, error };
std::string_view connection_word(ConnectionState state);

struct ActivityEvent {
  std::string id;
  std::uint64_t at = 0;
  std::string kind;
  std::string message;
  std::optional<std::string> capability;
  std::optional<std::string> target;
  std::optional<std::string> change_id;

  // A fresh id and the current time; no optional fields.
  static ActivityEvent make(std::string kind, std::string message, const util::Clock& clock = util::default_clock());
};

// id, at, kind, message, then capability, target, change_id only when present.
util::OrderedJson to_json(const ActivityEvent& event);

// A recorded file change as the change history lists it; carried here only as its JSON object.
using ChangeRecordJson = util::OrderedJson;

struct AppViewState {
  AppConfig config;
  bool authenticated = false;
  ConnectionState connection_state = ConnectionState::disconnected;
  std::optional<std::string> last_error;
  std::vector<permissions::SessionGrant> session_grants;
  std::vector<permissions::PendingApproval> pending_approvals;
  std::vector<ChangeRecordJson> change_history;
};

// config, authenticated, connection_state, last_error (null when none), session_grants,
// pending_approvals, change_history.
util::OrderedJson to_json(const AppViewState& view);

}  // namespace models
