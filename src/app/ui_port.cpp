// The desktop shell's port into the core: one application state and its command handler.
#include "app/ui_port.hpp"

#include <atomic>
#include <exception>

#include "app/commands.hpp"

namespace ui_port {

struct Core {
  commands::Context context;
};

std::shared_ptr<Core> create_core(Emitter emitter) {
  auto core = std::make_shared<Core>(Core{commands::Context{state::AppState::create(), std::move(emitter)}});
  return core;
}

commands::Context& context_of(Core& core) { return core.context; }

void invoke(Core& core, const std::string& command, const std::string& args_json, Reply reply) {
  // Nothing thrown may reach the shell; the page still gets exactly one answer.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply once = [reply, answered](Result<std::string> answer) {
    if (answered->exchange(true)) return;
    reply(std::move(answer));
  };
  try {
    commands::handle(core.context, command, args_json, once);
  } catch (const std::exception& e) {
    once(fail(std::string("Command ") + command + " failed: " + e.what()));
  } catch (...) {
    once(fail(std::string("Command ") + command + " failed"));
  }
}

void page_listens(Core& core, const std::string& event) {
  if (event != "bridge-activity") return;
  for (const auto& entry : core.context.state.take_start_up_activities()) commands::emit_activity(core.context, entry);
}

}  // namespace ui_port
