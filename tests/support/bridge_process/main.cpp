// The whole bridge as a process of its own (stores, coordinator, executor, session, connection
// task), for tests that kill it with SIGKILL and start it again on the same files. HOME and the
// XDG folders come from the environment, so each start finds what the last one left.
// Usage: bridge_process --worker-url URL --token TOKEN --root DIR [--stop-at STEP --operation ID]
//   --stop-at: when the operation ID reaches STEP, the thread that reached it writes
//              "STEP ID\n" to descriptor 3 and stops there for good, waiting to be killed. STEP is
//              a journal state the store wrote for it ("created", "queued", "waiting_approval",
//              "approved", "running", or "terminal" for any finished state) or a step of its file
//              change ("backup", "pending", "temp-created", "temp-written", "renamed", "journal",
//              "index-temp"). With --operation undo, STEP is a step of the window's undo
//              ("undo-named", "temp-created", "temp-written", "renamed"), watched from the undo on.
// Every approval is answered "allow_once" at once, as a user would. A line "undo CHANGE_ID" on
// standard input undoes that change as the window's Undo does. Closing standard input ends the
// process cleanly.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "files/history_store.hpp"
#include "operations/coordinator.hpp"
#include "util/json.hpp"

namespace {

constexpr int kReportFd = 3;

struct Args {
  std::string worker_url, token, root, stop_at, operation;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    std::string* slot = flag == "--worker-url" ? &a.worker_url
                        : flag == "--token"    ? &a.token
                        : flag == "--root"     ? &a.root
                        : flag == "--stop-at"  ? &a.stop_at
                        : flag == "--operation" ? &a.operation
                                                : nullptr;
    if (slot) *slot = argv[i + 1];
  }
  return a;
}

// Tells the parent where this thread stopped, then stops it until the process is killed.
[[noreturn]] void stop_here(const std::string& step, const std::string& operation) {
  const std::string line = step + " " + operation + "\n";
  (void)!::write(kReportFd, line.data(), line.size());
  for (;;) ::pause();
}

// The user at the window: answers every approval the view shows, once, off the emitting thread.
struct Approver {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;
  std::set<std::string> seen;

  void offer(const std::string& view_json) {
    auto view = util::Json::parse(view_json, nullptr, false);
    if (!view.is_object() || !view.contains("pending_approvals")) return;
    std::lock_guard lock(mutex);
    for (const auto& approval : view["pending_approvals"]) {
      const std::string id = approval.value("approval_id", std::string());
      if (!id.empty() && seen.insert(id).second) waiting.push_back(id);
    }
    changed.notify_all();
  }

  void run(commands::Context& context) {
    for (;;) {
      std::string id;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !waiting.empty(); });
        id = std::move(waiting.front());
        waiting.pop_front();
      }
      (void)commands::respond_approval(context, id, "allow_once");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  std::shared_ptr<std::atomic<bool>> undoing;  // the steps are watched from here on (--operation undo)
  auto approver = std::make_shared<Approver>();
  ui_port::Emitter emitter{[approver](const std::string& event, const std::string& payload) {
    if (event == "bridge-state") approver->offer(payload);
  }};
  const platform::SecretStore secrets = platform::memory_secret_store();
  commands::Context context{state::AppState::create({secrets}), emitter};
  context.connection.backoff_unit = std::chrono::milliseconds(10);
  context.connection.session.heartbeat = std::chrono::hours(1);  // one beat, at the start of the loop

  auto saved = context.state.update_config([&](models::AppConfig& c) {
    c.worker_url = args.worker_url;
    c.allowed_roots = {args.root};
  });
  if (!saved) {
    std::fprintf(stderr, "bridge_process: %s\n", saved.error().c_str());
    return 2;
  }
  if (!credentials::set_token(secrets, context.state.config().device_id, args.token)) return 2;

  if (!args.stop_at.empty()) {
    const std::string step = args.stop_at, operation = args.operation;
    auto coordinator = context.state.operation_coordinator();
    if (!coordinator) {
      std::fprintf(stderr, "bridge_process: %s\n", coordinator.error().c_str());
      return 2;
    }
    // The file change steps are watched from the operation's "running" on: the test changes no
    // other file meanwhile.
    auto running = std::make_shared<std::atomic<bool>>(false);
    undoing = running;
    (*coordinator)->shared->store.observe_changes(
        [step, operation, running](const operations::model::OperationRecord& r) {
          if (r.operation_id != operation) return;
          if (r.state == operations::model::OperationState::Running) running->store(true);
          const bool finished = operations::model::is_terminal(r.state);
          if (step == (finished ? std::string("terminal") : std::string(operations::model::as_str(r.state))))
            stop_here(step, operation);
        });
    context.state.rollback()->options.probe = [step, operation, running](std::string_view reached) {
      if (running->load() && reached == step) stop_here(step, operation);
    };
  }

  std::thread([approver, &context] { approver->run(context); }).detach();
  if (auto connected = commands::connect(context); !connected) {
    std::fprintf(stderr, "bridge_process: %s\n", connected.error().c_str());
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("undo ")) continue;
    if (args.operation == "undo" && undoing) undoing->store(true);
    auto undone = commands::rollback_change(context, line.substr(5));
    const std::string told = undone ? "undone\n" : "undo failed: " + undone.error() + "\n";
    (void)!::write(kReportFd, told.data(), told.size());
  }
  commands::disconnect(context.state);
  std::fflush(nullptr);
  ::_exit(0);  // the approver and the runtime's threads end with the process
}
