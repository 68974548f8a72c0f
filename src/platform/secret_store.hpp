// The system credential store: one secret per (service, account), with get, set and delete.
// On Linux the Secret Service (libsecret); tests may hand in the in-memory store instead.
#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace platform {

// Error texts of the store, one line each.
inline constexpr const char* kSecretNoEntry = "No matching entry found in secure storage";
inline constexpr const char* kSecretNotUtf8 = "Data is not UTF-8 encoded";
// "Couldn't access platform secure storage: {}" — no store reachable, locked or missing.
std::string secret_no_storage_text(const std::string& description);
// "Platform secure storage failure: {}" — any other refusal.
std::string secret_failure_text(const std::string& description);
// "Attribute {} is invalid: {}".
std::string secret_invalid_attribute_text(const std::string& attribute, const std::string& reason);

struct SecretStore {
  // The secret, or one of the texts above (kSecretNoEntry when nothing is stored).
  std::function<Result<std::string>(const std::string& service, const std::string& account)> get;
  // Stores or replaces the secret.
  std::function<Result<void>(const std::string& service, const std::string& account, const std::string& secret)> set;
  // Removes the secret; kSecretNoEntry when there was none.
  std::function<Result<void>(const std::string& service, const std::string& account)> remove;
};

// The Secret Service of the user's session bus, default collection.
SecretStore system_secret_store();

// A store that lives in this process only (its entries are shared by copies of the handle).
SecretStore memory_secret_store();

}  // namespace platform
