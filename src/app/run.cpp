// Start-up: the shell with its two plug-ins, the one application state, the command handler, the
// generated context (built on a thread of its own) and the window; then the event loop.
#include "app/run.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>

#include "app/ui_port.hpp"
#if defined(VORLANTHE_WEBDRIVER)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/command_args.hpp"
#include "app/commands.hpp"
#include "files/atomic_write.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "permissions/approval_wait.hpp"
#include "util/json.hpp"
#endif
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The process ends without running destructors: worker threads of the core may still be busy,
// and nothing is saved at exit.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

struct ContextJob {
  shell::Assets assets;
  Result<shell::Context> context = fail("the context thread ended without a context");
};

void* build_context(void* data) {
  pthread_setname_np(pthread_self(), "gen-context");
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = shell::generate_context(job->assets);
  } catch (const std::exception& e) {
    job->context = fail(e.what());
  } catch (...) {
    job->context = fail("unknown failure");
  }
  return nullptr;
}

shell::Context context_on_own_thread() {
  ContextJob job{shell::embedded_assets()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n", job.context.error().c_str());
    end_process(101);
  }
  return *job.context;
}

#if defined(VORLANTHE_WEBDRIVER)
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
  auto capability_name = commands::read_string(args, "capability");
  if (!capability_name) return fail(capability_name.error());
  auto target = commands::read_string(args, "target");
  if (!target) return fail(target.error());
  auto capability = permissions::from_action(*capability_name);
  if (!capability) return fail("Unknown capability '" + *capability_name + "'");
  permissions::ApprovalDetails details;
  details.requester_login = "e2e";
  auto [approval, receiver] = context.state.approvals().create_approval(
      "e2e-request", *capability, *target, permissions::GrantScope::directory(*target), details);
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
  auto path = commands::read_string(args, "path");
  if (!path) return fail(path.error());
  auto content = commands::read_string(args, "content");
  if (!content) return fail(content.error());
  const auto roots = context.state.config().allowed_roots;
  const bool exists = file_policy::revalidate_mutation_target(*path, roots, true, std::nullopt).has_value();
  auto locked = file_policy::revalidate_mutation_target_locked(*path, roots, exists, std::nullopt);
  if (!locked) return fail(locked.error());
  const file_policy::MutationTarget* target = &locked->target;
  auto store = context.state.rollback();
  auto prepared = store->prepare_snapshot(exists ? "write_file" : "create_file", target->path, target->current_text,
                                          *content, std::nullopt, std::nullopt);
  if (!prepared) return fail(prepared.error());
  const mutation::WriteOptions named{.temp_name = prepared->temp_name, .probe = {}};
  auto written = exists ? mutation::atomic_write_file(target->path, *content, {}, named)
                        : mutation::atomic_create_file(target->path, *content, {}, named);
  if (!written) {
    prepared->cleanup();
    return fail(written.error());
  }
  auto record = store->commit_snapshot(*prepared);
  if (!record) return fail(record.error());
  auto entry = models::ActivityEvent::make("write", "e2e change: " + record->path);
  entry.change_id = record->change_id;
  commands::emit_activity(context, entry);
  commands::emit_state(context);
  return util::compact(mutation::to_json(*record));
}
#endif

}  // namespace

void run() {
  // The user's locale for the window's texts, but numbers always in the C form: set once, here,
  // before any thread exists.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");

  auto builder = shell::create_builder();
  shell::register_dialog_plugin(builder);
  shell::register_opener_plugin(builder, true);
  std::shared_ptr<ui_port::Core> core =
      ui_port::create_core(ui_port::Emitter{shell::event_sink(builder), shell::built_event_sink(builder)});
  shell::manage(builder, core);
#if defined(VORLANTHE_WEBDRIVER)
  const bool probe = shell::automation_requested();
#else
  const bool probe = false;
#endif
  shell::register_command_handler(builder, [core, probe](const std::string& command, const std::string& args_json,
                                                         shell::Reply reply) {
#if defined(VORLANTHE_WEBDRIVER)
    if (probe && command == kProbeCommand) {
      reply(probe_ask(ui_port::context_of(*core), args_json));
      return;
    }
    if (probe && command == kChangeProbe) {
      reply(probe_change(ui_port::context_of(*core), args_json));
      return;
    }
#endif
    (void)probe;
    ui_port::invoke(*core, command, args_json, std::move(reply));
  });
  shell::on_page_listen(builder, [core](const std::string& event) { ui_port::page_listens(*core, event); });
  const shell::Context context = context_on_own_thread();
  if (auto built = shell::build(builder, context); !built) {
    std::fprintf(stderr, "error while running Brevantis: %s\n", built.error().c_str());
    end_process(101);
  }
  shell::run_event_loop(builder);
  end_process(0);
}

}  // namespace app
