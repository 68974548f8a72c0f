// Settings, Allowed Roots and policy commands: check the input, change the settings, answer the view.
#include <sys/stat.h>

#include <algorithm>

#include "app/commands.hpp"
#include "util/paths.hpp"
#include "net/worker_url.hpp"
#include "util/text.hpp"

namespace commands {

// Each command checks its input before it touches the settings, so a refused value leaves them as
// they were, and a success answers a fresh view. The commands that go through update_config ask
// for the view only after that call has returned, because view takes the same non-recursive state
// lock. set_permission_policy only parses its words here and leaves the change, the save and the
// view to the state.
Result<models::AppViewState> save_settings(state::AppState& state, const std::string& worker_url,
                                           const std::string& device_name) {
  // The same parse and check as every request to the Worker; the text is stored as typed.
  std::string url_text = net::clean_worker_url(worker_url);
  TRY(net::check_worker_url(url_text));
  std::string name = util::trim(device_name);
  if (name.empty()) return fail(kDeviceNameRequired);

  TRY(state.update_config([&](models::AppConfig& config) {
    config.worker_url = url_text;
    config.device_name = name;
  }));
  return state.view();
}

Result<models::AppViewState> add_allowed_root(state::AppState& state, const std::string& path) {
  // The root is kept in the form canonicalize answers, so the duplicate check below compares
  // resolved paths and not the text as typed.
  auto canonical = util::paths::canonicalize(path);
  if (!canonical) return fail(kFolderUnresolved);
  struct stat st{};
  if (::stat(canonical->c_str(), &st) != 0) return fail(kFolderUnresolved);
  if (!S_ISDIR(st.st_mode)) return fail(kRootNotDirectory);
  std::string root = util::lossy_utf8(*canonical);

  TRY(state.update_config([&](models::AppConfig& config) {
    // A root that is already listed is not added twice, but the settings are still saved and the
    // call still succeeds.
    if (std::find(config.allowed_roots.begin(), config.allowed_roots.end(), root) == config.allowed_roots.end()) {
      config.allowed_roots.push_back(root);
    }
  }));
  return state.view();
}

Result<models::AppViewState> remove_allowed_root(state::AppState& state, const std::string& path) {
  // Matches the stored text exactly and resolves nothing, so a folder that no longer exists on
  // disk can still be taken off the list.
  TRY(state.update_config([&](models::AppConfig& config) { std::erase(config.allowed_roots, path); }));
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
