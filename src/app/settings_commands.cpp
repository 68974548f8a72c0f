// Settings, Allowed Roots and policy commands: check the input, change the settings, answer the view.
#include <sys/stat.h>

#include <algorithm>

#include "app/commands.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace commands {

Result<models::AppViewState> save_settings(state::AppState& state, const std::string& worker_url,
                                           const std::string& device_name) {
  std::string url_text = util::trim(worker_url);
  while (!url_text.empty() && url_text.back() == '/') url_text.pop_back();
  auto url = util::url::parse(url_text);
  if (!url) return fail(kWorkerUrlInvalid);
  if (url->scheme != "http" && url->scheme != "https") return fail(kWorkerUrlScheme);
  // The bearer token must not cross a network in clear text.
  if (url->scheme == "http" && !util::url::is_loopback_host(url->host)) return fail(kWorkerUrlPlainRemote);
  std::string name = util::trim(device_name);
  if (name.empty()) return fail(kDeviceNameRequired);

  auto updated = state.update_config([&](models::AppConfig& config) {
    config.worker_url = url_text;
    config.device_name = name;
  });
  if (!updated) return fail(updated.error());
  return state.view();
}

Result<models::AppViewState> add_allowed_root(state::AppState& state, const std::string& path) {
  auto canonical = util::paths::canonicalize(path);
  if (!canonical) return fail(kFolderUnresolved);
  struct stat st{};
  if (::stat(canonical->c_str(), &st) != 0) return fail(kFolderUnresolved);
  if (!S_ISDIR(st.st_mode)) return fail(kRootNotDirectory);
  std::string root = util::lossy_utf8(*canonical);

  auto updated = state.update_config([&](models::AppConfig& config) {
    if (std::find(config.allowed_roots.begin(), config.allowed_roots.end(), root) == config.allowed_roots.end()) {
      config.allowed_roots.push_back(root);
    }
  });
  if (!updated) return fail(updated.error());
  return state.view();
}

Result<models::AppViewState> remove_allowed_root(state::AppState& state, const std::string& path) {
  auto updated = state.update_config([&](models::AppConfig& config) { std::erase(config.allowed_roots, path); });
  if (!updated) return fail(updated.error());
  return state.view();
}

Result<models::AppViewState> set_permission_policy(state::AppState& state, const std::string& capability,
                                                   const std::string& policy) {
  auto cap = permissions::from_action(capability);
  if (!cap) return fail("Unknown capability '" + capability + "'");
  auto setting = permissions::parse_policy(policy);
  if (!setting) return fail("Invalid policy '" + policy + "'");
  return state.set_permission_policy(*cap, *setting);
}

}  // namespace commands
