// Bridge token lookup, storage and removal.
#include "app/credentials.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/dirs.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace credentials {

Result<Entry> entry(const std::string& device_id) {
  if (device_id.empty()) return fail(platform::secret_invalid_attribute_text("user", "cannot be empty"));
  return Entry{kService, device_id};
}

Result<std::string> dev_token_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail("No config directory");
  return util::paths::join(util::paths::join(*dir, "vorlanthe"), "auth.token");
}

std::optional<std::string> get_token(const platform::SecretStore& store, const std::string& device_id) {
  // The store's functions may be unset, so each is tested before use. An empty device id, an unset
  // `get` or a failed lookup all lead on to the file.
  if (auto e = entry(device_id); e && store.get) {
    if (auto secret = store.get(e->service, e->account)) return *secret;
  }
  auto path = dev_token_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  // A line feed at the end of the file would otherwise become part of the token: "abc\n" gives
  // "abc". A file with nothing but white space counts as no token.
  std::string token = util::trim(text);
  if (token.empty()) return std::nullopt;
  return token;
}

Result<void> set_token(const platform::SecretStore& store, const std::string& device_id, const std::string& token) {
  auto e = TRY(entry(device_id));
  // Unlike reading, storing has no fallback to the file: without a store it fails.
  if (!store.set) return fail(platform::secret_no_storage_text("no credential store"));
  return store.set(e.service, e.account, token);
}

void delete_token(const platform::SecretStore& store, const std::string& device_id) {
  // The file must go too, or get_token would fall back to it after a sign-out and `connect` would
  // still find a token.
  if (auto path = dev_token_path()) ::unlink(path->c_str());
  if (auto e = entry(device_id); e && store.remove) (void)store.remove(e->service, e->account);
}

}  // namespace credentials
