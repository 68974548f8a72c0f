// The device information action.
#include "operations/executor/device.hpp"

#include "actions/descriptors.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "platform/words.hpp"
#include "util/paths.hpp"

namespace operations::executor {
namespace {

// The root's last name as every other part names a path ("/a/." is "a"); the whole root when it
// has none ("/", or one ending in "..").
std::string root_name(const std::string& root) { return util::paths::file_name(root).value_or(root); }

}  // namespace

util::Json allowed_root_entries(const std::vector<std::string>& roots) {
  util::Json entries = util::Json::array();
  for (const auto& root : roots) entries.push_back({{"name", root_name(root)}, {"path", root}});
  return entries;
}

boost::asio::awaitable<util::Json> get_device_info(Execution ex) {
  permissions::PermissionRequest request;
  request.capability = permissions::Capability::get_device_info;
  request.scope = permissions::GrantScope::device();
  request.request_id = ex.request_id;
  Wording wording{
      .family = WordingFamily::file_device,
      .block = "Blocked device info: {}",
      .waiting = "Waiting for approval to inspect device info",
      .user_denied = "Denied by user: get_device_info",
      .timed_out = "Approval timed out after 60s for get_device_info",
      .approved_once = "Approved once: get_device_info",
      .session_grant = "Granted for session: get_device_info",
  };
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Read again: roots and name changed during an approval wait are reported as they now are.
  const Settings settings = ex.host.settings();
  util::Json capabilities = util::Json::array();
  for (std::string_view name : actions::device_info_names()) capabilities.push_back(std::string(name));
  util::Json result = {
      {"allowed_roots", allowed_root_entries(settings.allowed_roots)},
      {"app_version", kAppVersion},
      {"arch", platform::kArch},
      {"capabilities", std::move(capabilities)},
      {"device_id", settings.device_id},
      {"name", settings.device_name},
      {"online", true},
      {"os", platform::kOs},
  };
  if (ex.host.emit_activity) ex.host.emit_activity("info", "Inspected device capabilities & roots");
  co_return success_reply(ex.request_id, std::move(result));
}

}  // namespace operations::executor
