// The two commands of the window's end-to-end tests: an approval asked as the executor asks it,
// and a file change made through the change history.
#include "app/automation_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/command_args.hpp"
#include "files/atomic_write.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "permissions/approval_wait.hpp"
#include "util/json.hpp"

namespace app {
namespace {

// Test builds started with --automation only: "e2e_ask_approval" stands in for an action that
// needs the user. It asks as the executor does (the view pushed to the page), waits on the
// runtime, and reports the answer it received as an activity entry "e2e approval: <answer>".
constexpr const char* kProbeCommand = "e2e_ask_approval";

boost::asio::awaitable<void> probe_wait(commands::Context context, permissions::PendingApproval approval,
                                        permissions::DecisionReceiver receiver) {
  auto outcome = co_await permissions::await_operation_approval({}, context.state.approvals(), std::move(approval),
                                                               std::move(receiver), std::chrono::seconds(60));
  std::string answer = outcome ? std::string(permissions::decision_word(*outcome)) : "no answer";
  commands::emit_activity(context, models::ActivityEvent::make("info", "e2e approval: " + answer));
  commands::emit_state(context);
}

Result<std::string> probe_ask(commands::Context& context, const std::string& args_json) {
  auto args = commands::Args::parse(kProbeCommand, args_json);
  auto capability_name = TRY(commands::read_string(args, "capability"));
  auto target = TRY(commands::read_string(args, "target"));
  auto capability = permissions::from_action(capability_name);
  if (!capability) return fail("Unknown capability '" + capability_name + "'");
  permissions::ApprovalDetails details;
  details.requester_login = "e2e";
  auto [approval, receiver] = context.state.approvals().create_approval(
      "e2e-request", *capability, target, permissions::GrantScope::directory(target), details);
  commands::emit_state(context);
  boost::asio::co_spawn(runtime::executor(*context.runtime), probe_wait(context, approval, std::move(receiver)),
                        boost::asio::detached);
  return util::compact(permissions::to_json(approval));
}

// "e2e_change_file" stands in for the file-change actions: it overwrites (or creates) `path` under
// the configured roots through the change history, as they do, and reports the change as an
// activity entry "e2e change: <path>" carrying its change id, which the page offers to undo.
constexpr const char* kChangeProbe = "e2e_change_file";

Result<std::string> probe_change(commands::Context& context, const std::string& args_json) {
  auto args = commands::Args::parse(kChangeProbe, args_json);
  auto path = TRY(commands::read_string(args, "path"));
  auto content = TRY(commands::read_string(args, "content"));
  const auto roots = context.state.config().allowed_roots;
  const bool exists = file_policy::revalidate_mutation_target(path, roots, true, std::nullopt).has_value();
  auto locked = TRY(file_policy::revalidate_mutation_target_locked(path, roots, exists, std::nullopt));
  const file_policy::MutationTarget* target = &locked.target;
  auto store = context.state.rollback();
  auto prepared = TRY(store->prepare_snapshot(exists ? "write_file" : "create_file", target->path, target->current_text,
                                              content, std::nullopt, std::nullopt));
  const mutation::WriteOptions named{.temp_name = prepared.temp_name, .probe = {}};
  auto written = exists ? mutation::atomic_write_file(target->path, content, {}, named)
                        : mutation::atomic_create_file(target->path, content, {}, named);
  if (!written) {
    prepared.cleanup();
    return fail(written.error());
  }
  auto record = TRY(store->commit_snapshot(prepared));
  auto entry = models::ActivityEvent::make("write", "e2e change: " + record.path);
  entry.change_id = record.change_id;
  commands::emit_activity(context, entry);
  commands::emit_state(context);
  return util::compact(mutation::to_json(record));
}
}  // namespace

bool is_automation_probe(const std::string& command) { return command == kProbeCommand || command == kChangeProbe; }

Result<std::string> answer_automation_probe(commands::Context& context, const std::string& command,
                                            const std::string& args_json) {
  if (command == kProbeCommand) return probe_ask(context, args_json);
  return probe_change(context, args_json);
}

}  // namespace app
