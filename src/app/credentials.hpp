// The bridge token: one secret per device id in the system credential store, with a read-only
// fallback file auth.token beside config.json. Never logged, shown or written elsewhere.
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "util/result.hpp"

namespace credentials {

inline constexpr const char* kService = "vorlanthe";

// The credential-store entry (service, account) for a device id.
struct Entry {
  std::string service;
  std::string account;
};

// Fails with "Attribute user is invalid: cannot be empty" for an empty device id.
Result<Entry> entry(const std::string& device_id);

// {config}/vorlanthe/auth.token, or "No config directory".
Result<std::string> dev_token_path();

// The stored secret as stored; else the trimmed, non-empty content of auth.token; else none.
std::optional<std::string> get_token(const platform::SecretStore& store, const std::string& device_id);

// Stores (or replaces) the secret; the store's own text on failure. auth.token is not touched.
Result<void> set_token(const platform::SecretStore& store, const std::string& device_id, const std::string& token);

// Removes auth.token, then the stored secret; every failure is ignored.
void delete_token(const platform::SecretStore& store, const std::string& device_id);

}  // namespace credentials
