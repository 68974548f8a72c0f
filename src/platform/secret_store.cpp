// Secret Service layer over libsecret, and an in-memory store with the same behaviour.
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {
namespace {

// Keeps one secret per service and account behind three interchangeable functions, backed by
// libsecret or by a map in memory. Each function checks the account before touching its store, and
// both backends answer a missing entry with the same text. The libsecret functions share only the
// static schema, whose attribute names must match the "service" and "account" keys passed in each
// call.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "dev.vorlanthe.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Owns the GError that a libsecret call may fill in, so each early return frees it. The pointer
// has to start as null, as GLib expects of an error location.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
};

// Unreachable bus, no provider, no default collection or a locked one: the store is not
// accessible. Anything else is a failure of the store itself.
std::string error_text(const GError* error) {
  std::string description = error && error->message ? error->message : "unknown error";
  // A call can report failure without setting an error, as system_set allows for; there is no
  // domain to inspect then.
  if (!error) return secret_failure_text(description);
  bool no_access = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
                   (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                   (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT);
  return no_access ? secret_no_storage_text(description) : secret_failure_text(description);
}

Result<void> check_account(const std::string& account) {
  // The text names the attribute "user", although the schema calls it "account".
  if (account.empty()) return fail(secret_invalid_attribute_text("user", "cannot be empty"));
  return ok();
}

Result<std::string> system_get(const std::string& service, const std::string& account) {
  TRY(check_account(account));
  ErrorGuard guard;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &guard.error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  // A null value alone is ambiguous, since the lookup returns it both on failure and when nothing
  // matches; the error has to be tested first.
  if (guard.error) return fail(error_text(guard.error));
  if (!value) return fail(kSecretNoEntry);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to value, so they are copied before the unref. The explicit length keeps the
  // copy from stopping at a NUL byte.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  // The binary lookup hands back whatever bytes were stored, so they are checked here. Given an
  // explicit length, g_utf8_validate also rejects a NUL inside the data.
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) return fail(kSecretNotUtf8);
  return secret;
}

Result<void> system_set(const std::string& service, const std::string& account, const std::string& secret) {
  TRY(check_account(account));
  ErrorGuard guard;
  std::string label = service + " (" + account + ")";
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &guard.error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
  if (guard.error || !stored) return fail(error_text(guard.error));
  return ok();
}

Result<void> system_remove(const std::string& service, const std::string& account) {
  TRY(check_account(account));
  ErrorGuard guard;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &guard.error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
  if (guard.error) return fail(error_text(guard.error));
  // False without an error means that no item matched, which is reported just as the in-memory
  // store reports it.
  if (!removed) return fail(kSecretNoEntry);
  return ok();
}

}  // namespace

std::string secret_no_storage_text(const std::string& description) {
  return "Couldn't access platform secure storage: " + description;
}
std::string secret_failure_text(const std::string& description) { return "Platform secure storage failure: " + description; }
std::string secret_invalid_attribute_text(const std::string& attribute, const std::string& reason) {
  return "Attribute " + attribute + " is invalid: " + reason;
}

// Plain functions without captured state, so copies of this handle all reach the same service.
SecretStore system_secret_store() { return SecretStore{system_get, system_set, system_remove}; }

SecretStore memory_secret_store() {
  struct Entries {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> secrets;
  };
  // The three lambdas each hold a reference to this object, so the map lives until the last copy
  // of any of them is gone, even after store itself is destroyed.
  auto entries = std::make_shared<Entries>();
  SecretStore store;
  store.get = [entries](const std::string& service, const std::string& account) -> Result<std::string> {
    TRY(check_account(account));
    std::lock_guard lock(entries->mutex);
    auto it = entries->secrets.find({service, account});
    if (it == entries->secrets.end()) return fail(kSecretNoEntry);
    // The in-memory set accepts any bytes, so invalid text surfaces on reading, as it does in
    // system_get.
    if (!g_utf8_validate(it->second.data(), static_cast<gssize>(it->second.size()), nullptr)) return fail(kSecretNotUtf8);
    // The result is copied out before the lock is released, so a concurrent set or remove cannot
    // change it midway.
    return it->second;
  };
  store.set = [entries](const std::string& service, const std::string& account, const std::string& secret) -> Result<void> {
    TRY(check_account(account));
    std::lock_guard lock(entries->mutex);
    entries->secrets[{service, account}] = secret;
    return ok();
  };
  store.remove = [entries](const std::string& service, const std::string& account) -> Result<void> {
    TRY(check_account(account));
    std::lock_guard lock(entries->mutex);
    // erase returns how many entries it removed, here 0 or 1, so one call under the lock both
    // tests and deletes.
    if (entries->secrets.erase({service, account}) == 0) return fail(kSecretNoEntry);
    return ok();
  };
  return store;
}

}  // namespace platform
