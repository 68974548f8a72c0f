// An executor host for tests: settings and grants held in memory, a real approval manager, and
// every view-state and activity emission recorded in order.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "operations/executor/host.hpp"
#include "permissions/approvals.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"

namespace test_support {

// Gives executor tests a Host whose callbacks read and write one mutex-guarded state, so the pool
// threads running an action and the test thread can share it. A test sets policies and roots,
// passes host() to the executor entry, runs the coroutine with run_on() and then compares the
// recorded emissions and grants. When an action asks for approval, answer_next() plays the user
// and has to run on another thread, because run_on() blocks its caller until the reply is ready.
struct Emission {
  std::string kind;  // "state" or the activity kind
  std::string message;
  bool operator==(const Emission&) const = default;
};

struct ExecutorHostState {
  std::mutex mutex;
  operations::executor::Settings settings;
  std::vector<permissions::SessionGrant> grants;
  std::vector<Emission> emissions;
  std::vector<std::pair<operations::executor::Admission, operations::executor::PrimitiveEvent>> journal;
};

struct TestExecutorHost {
  // Shared because the callbacks made by host() hold their own pointer to it: a Host still in use
  // keeps the state alive after this object is gone.
  std::shared_ptr<ExecutorHostState> state = std::make_shared<ExecutorHostState>();
  // host() hands out a copy while answer_next() polls this one, so copies must refer to the same
  // pending approvals.
  permissions::ApprovalManager approvals;

  explicit TestExecutorHost(util::Clock clock = util::default_clock())
      : approvals(permissions::ApprovalManager::make(std::move(clock))) {
    state->settings.device_id = "device-1";
    state->settings.device_name = "Test Mac";
  }

  operations::executor::Host host(std::chrono::milliseconds approval_wait = kEventWait) const {
    operations::executor::Host h;
    auto s = state;
    auto a = approvals;
    // Returns a copy made under the lock, so a later set_policy() or set_roots() does not alter
    // settings an action has already fetched.
    h.settings = [s] {
      std::lock_guard lock(s->mutex);
      return s->settings;
    };
    h.session_grants = [s] {
      std::lock_guard lock(s->mutex);
      return s->grants;
    };
    h.add_session_grant = [s](permissions::SessionGrant grant) {
      std::lock_guard lock(s->mutex);
      // Drops an equal grant first, so granting the same capability twice for the same scope
      // leaves one entry, the newer, at the end.
      std::erase_if(s->grants, [&](const auto& g) {
        return g.capability == grant.capability && permissions::same_scope(g.scope, grant.scope);
      });
      s->grants.push_back(std::move(grant));
    };
    h.approvals = [a]() -> Result<permissions::ApprovalManager> { return a; };
    // Fails by default; a fixture that needs a harness store replaces this callback on the
    // returned Host.
    h.harness_store = []() -> Result<std::shared_ptr<harness::HarnessStore>> { return fail("no harness here"); };
    h.emit_state = [s] {
      std::lock_guard lock(s->mutex);
      s->emissions.push_back({"state", ""});
    };
    h.emit_activity = [s](std::string_view kind, std::string_view message) {
      std::lock_guard lock(s->mutex);
      s->emissions.push_back({std::string(kind), std::string(message)});
    };
    // Records only kind and message, in the same shape as emit_activity, so expected lists do not
    // tell the two callbacks apart.
    h.emit_mutation_activity = [s](std::string_view kind, std::string_view message, std::string_view,
                                   std::string_view, const std::optional<std::string>&) {
      std::lock_guard lock(s->mutex);
      s->emissions.push_back({std::string(kind), std::string(message)});
    };
    h.admit = [](const std::optional<std::string>&) { return operations::executor::Admission{}; };
    h.log_primitive = [s](const operations::executor::Admission& admission, operations::executor::PrimitiveEvent e) {
      std::lock_guard lock(s->mutex);
      s->journal.emplace_back(admission, std::move(e));
      return operations::executor::JournalOutcome::not_applicable;
    };
    h.approval_wait = approval_wait;
    return h;
  }

  void set_policy(permissions::Capability capability, permissions::PolicySetting policy) const {
    std::lock_guard lock(state->mutex);
    state->settings.permissions.set_policy(capability, policy);
  }
  void set_roots(std::vector<std::string> roots) const {
    std::lock_guard lock(state->mutex);
    state->settings.allowed_roots = std::move(roots);
  }
  std::vector<Emission> emissions() const {
    std::lock_guard lock(state->mutex);
    return state->emissions;
  }
  std::vector<permissions::SessionGrant> grants() const {
    std::lock_guard lock(state->mutex);
    return state->grants;
  }
  // Forgets the emissions only: settings, grants and the journal stay as they were.
  void clear() const {
    std::lock_guard lock(state->mutex);
    state->emissions.clear();
  }

  // The user: waits for an approval not yet seen and answers it.
  std::optional<permissions::PendingApproval> answer_next(permissions::ApprovalDecision decision,
                                                          std::vector<std::string>* seen = nullptr) const {
    std::optional<permissions::PendingApproval> answered;
    eventually([&] {
      for (const auto& p : approvals.list_pending()) {
        if (seen != nullptr && std::find(seen->begin(), seen->end(), p.approval_id) != seen->end()) continue;
        // Noted before responding, so a later call with the same list skips this approval and
        // waits for another.
        if (seen != nullptr) seen->push_back(p.approval_id);
        approvals.respond(p.approval_id, decision);
        answered = p;
        return true;
      }
      return false;
    });
    return answered;
  }
};

// Runs a coroutine on the runtime's pool and waits for its result.
template <class T>
T run_on(runtime::Runtime& rt, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(runtime::executor(rt), std::move(work), boost::asio::use_future);
  // Blocks the calling thread and rethrows whatever the coroutine threw, so call it from outside
  // the pool.
  return future.get();
}

}  // namespace test_support
