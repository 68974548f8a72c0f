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
#include "app/automation_probe.hpp"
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
    if (probe && is_automation_probe(command)) {
      reply(answer_automation_probe(ui_port::context_of(*core), command, args_json));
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
