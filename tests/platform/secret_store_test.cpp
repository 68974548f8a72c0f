// The credential store layer: the in-memory store and the real Secret Service (gnome-keyring in a
// private D-Bus session, started by tests/support/with_keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/secret_store.hpp"
#include "util/ids.hpp"

namespace platform {
namespace {

// Both stores must behave alike for what the bridge token relies on.
void check_store_round_trip(const SecretStore& store) {
  // A random account keeps the entry apart from anything a real keyring already holds, so the
  // first get must find nothing.
  const std::string account = util::ids::uuid_v4();
  auto absent = store.get("vorlanthe", account);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), kSecretNoEntry);

  // Leading and trailing blanks and the newline must come back byte for byte, so a store may not
  // trim the secret.
  ASSERT_TRUE(store.set("vorlanthe", account, "  token with blanks \n").has_value());
  auto read = store.get("vorlanthe", account);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "  token with blanks \n");

  // A second set on the same service and account replaces the value instead of failing or adding
  // another entry.
  ASSERT_TRUE(store.set("vorlanthe", account, "second").has_value());
  EXPECT_EQ(store.get("vorlanthe", account).value_or(""), "second");
  // The service is part of the key: the same account under another service has no entry.
  EXPECT_FALSE(store.get("other-service", account).has_value());

  ASSERT_TRUE(store.remove("vorlanthe", account).has_value());
  auto gone = store.get("vorlanthe", account);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), kSecretNoEntry);
  // Removing twice is an error, not a silent success. A caller that only wants the entry gone has
  // to accept kSecretNoEntry.
  auto again = store.remove("vorlanthe", account);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kSecretNoEntry);
}

void check_empty_account(const SecretStore& store) {
  // The text names the attribute "user" although the callers pass it as the account. All three
  // operations give this same error for an empty account, get and remove included.
  const std::string expected = "Attribute user is invalid: cannot be empty";
  EXPECT_EQ(store.set("vorlanthe", "", "t").error(), expected);
  EXPECT_EQ(store.get("vorlanthe", "").error(), expected);
  EXPECT_EQ(store.remove("vorlanthe", "").error(), expected);
}

TEST(MemorySecretStore, RoundTrip) { check_store_round_trip(memory_secret_store()); }

TEST(MemorySecretStore, EmptyAccountIsRefused) { check_empty_account(memory_secret_store()); }

TEST(MemorySecretStore, CopiesShareEntriesAndNonUtf8IsRefusedOnRead) {
  SecretStore store = memory_secret_store();
  SecretStore copy = store;
  // The length is given because these are raw bytes, and neither 0xff nor 0xfe can occur in UTF-8.
  // The write succeeds and only the read complains. Reading through the copy also shows that both
  // objects use the same entries, as a separate store would answer kSecretNoEntry.
  ASSERT_TRUE(store.set("vorlanthe", "dev", std::string("\xff\xfe", 2)).has_value());
  EXPECT_EQ(copy.get("vorlanthe", "dev").error(), kSecretNotUtf8);
}

TEST(SecretStoreTexts, Forms) {
  EXPECT_EQ(secret_no_storage_text("no bus"), "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(secret_failure_text("boom"), "Platform secure storage failure: boom");
  EXPECT_EQ(secret_invalid_attribute_text("user", "cannot be empty"), "Attribute user is invalid: cannot be empty");
}

// Without a reachable session bus the store is reported as not accessible.
TEST(SecretStoreNoBus, UnreachableBusIsNoStorageAccess) {
  // The skip leaves the test before the bus address is overwritten, so tests inside the keyring
  // session keep their own bus.
  if (std::getenv("VORLANTHE_KEYRING_SESSION")) GTEST_SKIP() << "runs outside the keyring session";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlanthe-test-bus", 1);
  SecretStore store = system_secret_store();
  const std::string prefix = "Couldn't access platform secure storage: ";
  auto read = store.get("vorlanthe", "device");
  ASSERT_FALSE(read.has_value());
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The rest of the text comes from the failing bus connection and is left open.
  EXPECT_EQ(read.error().rfind(prefix, 0), 0u) << read.error();
  auto stored = store.set("vorlanthe", "device", "t");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().rfind(prefix, 0), 0u) << stored.error();
}

// The real Secret Service. These tests exist only inside the private session that
// with_keyring.sh starts (the integration test platform.secret_service_keyring); elsewhere they
// are not registered at all, so nothing is skipped and no real keyring is touched.
void system_round_trip() { check_store_round_trip(system_secret_store()); }

void system_empty_account() { check_empty_account(system_secret_store()); }

void system_non_utf8_secret() {
  // The attribute names must be the ones the store searches by, or its get below would not find
  // this entry. The flag leaves the schema name out of the matching, and the null name ends the
  // attribute list.
  static const SecretSchema kSchema = {"dev.vorlanthe.Credential",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const std::string account = util::ids::uuid_v4();
  // The secret is written through libsecret directly, with its length, to plant bytes that are not
  // text. The store's own set is not involved, so only its reading side is tested.
  SecretValue* value = secret_value_new("\xff\xfe\x01", 3, "application/octet-stream");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "test", value, nullptr,
                                                      &error, "service", "vorlanthe", "account", account.c_str(),
                                                      nullptr);
  // Released before the assertion, because a failing ASSERT returns from the function at once and
  // would leak the value.
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");
  auto read = system_secret_store().get("vorlanthe", account);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kSecretNotUtf8);
  // An entry that cannot be read as text can still be removed, which also leaves the keyring as it
  // was found.
  EXPECT_TRUE(system_secret_store().remove("vorlanthe", account).has_value());
}

// Lets a plain function run as a GoogleTest test, so that tests can be registered at run time
// instead of through the TEST macro.
class SystemSecretStore : public ::testing::Test {
 public:
  explicit SystemSecretStore(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// The initialiser runs before main, and GoogleTest needs registrations to be made before
// RUN_ALL_TESTS. The constant exists for that side effect, and its value says whether the session
// variable was set.
const bool kSystemTestsRegistered = [] {
  if (!std::getenv("VORLANTHE_KEYRING_SESSION")) return false;
  struct Entry {
    const char* name;
    void (*body)();
  };
  // The factory copies the function pointer out of the entry, because GoogleTest calls it long
  // after the loop variable is gone. GoogleTest deletes the object that the factory returns.
  for (Entry e : {Entry{"RoundTrip", system_round_trip}, Entry{"EmptyAccountIsRefused", system_empty_account},
                  Entry{"NonUtf8SecretReadsAsNotUtf8", system_non_utf8_secret}}) {
    ::testing::RegisterTest("SystemSecretStore", e.name, nullptr, nullptr, __FILE__, __LINE__,
                            [body = e.body]() -> SystemSecretStore* { return new SystemSecretStore(body); });
  }
  return true;
}();

}  // namespace
}  // namespace platform
