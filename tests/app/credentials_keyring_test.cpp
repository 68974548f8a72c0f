// The bridge token in the real Secret Service. Registered only inside the private keyring session
// that with_keyring.sh starts (integration test app.credentials_keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/credentials.hpp"
#include "app/temp_home.hpp"
#include "util/ids.hpp"

namespace {

void token_lifecycle_in_keyring() {
  app_test::TempHome home;
  const platform::SecretStore store = platform::system_secret_store();
  const std::string device = util::ids::uuid_v4();
  EXPECT_EQ(credentials::get_token(store, device), std::nullopt);
  ASSERT_TRUE(test_support::write_file(home.token_file(), "dev-token\n"));
  EXPECT_EQ(credentials::get_token(store, device), "dev-token");  // nothing stored: the file

  auto stored = credentials::set_token(store, device, " bridge-token ");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(credentials::get_token(store, device), " bridge-token ");  // the store wins, as stored
  ASSERT_TRUE(credentials::set_token(store, device, "replaced").has_value());
  EXPECT_EQ(credentials::get_token(store, device), "replaced");
  EXPECT_EQ(credentials::get_token(store, util::ids::uuid_v4()), "dev-token");  // other device: only the file

  credentials::delete_token(store, device);
  EXPECT_FALSE(std::filesystem::exists(home.token_file()));
  EXPECT_EQ(credentials::get_token(store, device), std::nullopt);
  EXPECT_EQ(store.get(credentials::kService, device).error(), platform::kSecretNoEntry);
  credentials::delete_token(store, device);  // nothing left: silent
}

struct KeyringCredentials : ::testing::Test {
  void TestBody() override { token_lifecycle_in_keyring(); }
};

const bool kRegistered = [] {
  if (!std::getenv("VORLANTHE_KEYRING_SESSION")) return false;
  ::testing::RegisterTest("KeyringCredentials", "StoreReadReplaceDelete", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> KeyringCredentials* { return new KeyringCredentials(); });
  return true;
}();

}  // namespace
