// Bridge token: the credential store first, auth.token as a read-only fallback, removal of both.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/credentials.hpp"
#include "app/temp_home.hpp"

namespace {

using app_test::TempHome;
namespace fs = std::filesystem;

const std::string kDevice = "11111111-2222-4333-8444-555555555555";

// The two sources hold different text, and the stored one has blanks at both ends. A file token
// comes back trimmed, so the padded answer shows both which source replied and that the secret was
// not altered.
TEST(Credentials, StoredSecretWinsOverTheFile) {
  TempHome home;
  auto store = platform::memory_secret_store();
  ASSERT_TRUE(test_support::write_file(home.token_file(), "file-token"));
  ASSERT_TRUE(credentials::set_token(store, kDevice, " stored token ").has_value());
  EXPECT_EQ(credentials::get_token(store, kDevice), " stored token ");  // exactly as stored
  EXPECT_TRUE(fs::exists(home.token_file()));                          // set leaves the file alone
}

// Nothing is put in the store here, so each answer can come only from the file.
TEST(Credentials, FileFallbackRules) {
  TempHome home;
  auto store = platform::memory_secret_store();
  struct Case {
    const char* name;
    // Keeps a missing file apart from an empty one: `std::nullopt` writes nothing, while ""
    // creates a file with no bytes. Both must read as no token.
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  };
  // Trimming works on both ends: "  \t tok \r\n" gives "tok". A bad byte rejects the whole
  // content, so "tok\xff" gives no token instead of a shortened "tok".
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"token with line feed", "tok-123\n", "tok-123"},
      {"blanks around", "  \t tok \r\n", "tok"},
      {"only blanks and line feeds", " \n\n  \n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", std::string("tok\xff"), std::nullopt},
      {"unicode spaces trimmed", "\u00a0tok\u2003", "tok"},
  };
  for (const auto& c : cases) {
    // The rows share one home, so the file of the row before must go first, or a "no file" row
    // could read it. Removing a path that does not exist is no error.
    fs::remove(home.token_file());
    if (c.content) {
      ASSERT_TRUE(test_support::write_file(home.token_file(), *c.content));
    }
    EXPECT_EQ(credentials::get_token(store, kDevice), c.expected) << c.name;
  }
}

TEST(Credentials, DeleteRemovesSecretAndFile) {
  TempHome home;
  auto store = platform::memory_secret_store();
  ASSERT_TRUE(credentials::set_token(store, kDevice, "secret").has_value());
  ASSERT_TRUE(test_support::write_file(home.token_file(), "dev-token"));
  credentials::delete_token(store, kDevice);
  EXPECT_FALSE(fs::exists(home.token_file()));
  // If either source had survived, this would answer "secret" or "dev-token".
  EXPECT_EQ(credentials::get_token(store, kDevice), std::nullopt);
  credentials::delete_token(store, kDevice);  // nothing left: silent
}

// An empty id can't name a store entry: reading falls back to the file, storing is refused, and
// deleting still removes the file without touching another device's secret.
TEST(Credentials, EmptyDeviceId) {
  TempHome home;
  auto store = platform::memory_secret_store();
  ASSERT_TRUE(test_support::write_file(home.token_file(), "dev-token"));
  EXPECT_EQ(credentials::get_token(store, ""), "dev-token");
  auto stored = credentials::set_token(store, "", "t");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "Attribute user is invalid: cannot be empty");
  ASSERT_TRUE(credentials::set_token(store, kDevice, "kept").has_value());
  credentials::delete_token(store, "");
  EXPECT_FALSE(fs::exists(home.token_file()));
  EXPECT_EQ(credentials::get_token(store, kDevice), "kept");
}

// No token file is written, so the unknown id "third" has no fallback and gets nothing.
TEST(Credentials, OneTokenPerDeviceId) {
  TempHome home;
  auto store = platform::memory_secret_store();
  ASSERT_TRUE(credentials::set_token(store, "old-device", "old").has_value());
  ASSERT_TRUE(credentials::set_token(store, kDevice, "new").has_value());
  EXPECT_EQ(credentials::get_token(store, "old-device"), "old");
  EXPECT_EQ(credentials::get_token(store, kDevice), "new");
  EXPECT_EQ(credentials::get_token(store, "third"), std::nullopt);
}

TEST(Credentials, StoreFailureTextIsAnswered) {
  TempHome home;
  // Every operation of this store fails. Storing passes the error text on, reading turns to the
  // file, and deleting removes the file all the same.
  platform::SecretStore broken;
  broken.get = [](const std::string&, const std::string&) -> Result<std::string> {
    return fail(platform::secret_no_storage_text("no bus"));
  };
  broken.set = [](const std::string&, const std::string&, const std::string&) -> Result<void> {
    return fail(platform::secret_no_storage_text("no bus"));
  };
  broken.remove = [](const std::string&, const std::string&) -> Result<void> {
    return fail(platform::secret_failure_text("x"));
  };
  EXPECT_EQ(credentials::set_token(broken, kDevice, "t").error(), "Couldn't access platform secure storage: no bus");
  ASSERT_TRUE(test_support::write_file(home.token_file(), "fallback"));
  EXPECT_EQ(credentials::get_token(broken, kDevice), "fallback");
  credentials::delete_token(broken, kDevice);
  EXPECT_FALSE(fs::exists(home.token_file()));
}

}  // namespace
