// The file-change actions through the executor entry, on real folders: a root with a workspace
// admission, the journal and every emission recorded (mutation activities with their target and
// change id), and a user who can act on the disk while the card is pending before answering.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "operations/executor/entry.hpp"
#include "operations/executor_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace test_support {

// Owned copies, since the hook that fills these receives string views that need not outlive the
// call.
struct MutationActivity {
  std::string kind, message, capability, target;
  std::optional<std::string> change_id;
};

// Each run builds a fresh Host whose hooks write into state the fixture shares with them, so what
// a test reads afterwards covers all runs since the last reset. The hooks read `admitted` and
// `outcome` at call time, so a test can change them between runs. Members are destroyed in reverse
// order, so the runtime goes last.
struct MutationFixture : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  TestExecutorHost host;
  TempDir tmp;
  // Canonical, so expected paths still match resolved ones when the temp folder sits behind a
  // symlink. The initializers run in declaration order: `tmp` must stay above `base`, and `base`
  // above the two paths built from it.
  std::string base = std::filesystem::canonical(tmp.path()).string();
  std::string root = base + "/r";
  std::string outside = base + "/outside";
  bool admitted = true;
  operations::executor::JournalOutcome outcome = operations::executor::JournalOutcome::recorded;
  std::shared_ptr<std::vector<MutationActivity>> mutation_activities = std::make_shared<std::vector<MutationActivity>>();
  // Extra host wiring (the change history) added by the tests that need it.
  std::function<void(operations::executor::Host&)> wire;

  MutationFixture() {
    std::filesystem::create_directories(root + "/src");
    std::filesystem::create_directories(outside);
    host.set_roots({root});
  }

  // The hooks capture `this`, so the returned Host must not outlive the fixture.
  operations::executor::Host make_host(std::chrono::milliseconds wait) {
    using namespace operations::executor;
    Host h = host.host(wait);
    // Copied before the hook is replaced, so the wrapper below can still reach the recorder it
    // stands in front of.
    auto log = h.log_primitive;
    h.admit = [this](const std::optional<std::string>&) {
      return admitted ? Admission{"ws-1", std::nullopt, root, false} : Admission{};
    };
    // The recorder's own result is dropped: the action sees `outcome`, or not_applicable when
    // there is no admission, though the event is recorded in both cases.
    h.log_primitive = [this, log](const Admission& a, PrimitiveEvent e) {
      log(a, std::move(e));
      return admitted ? outcome : JournalOutcome::not_applicable;
    };
    auto emit = h.emit_mutation_activity;
    auto seen = mutation_activities;
    h.emit_mutation_activity = [emit, seen, s = host.state](std::string_view kind, std::string_view message,
                                                            std::string_view capability, std::string_view target,
                                                            const std::optional<std::string>& change_id) {
      {
        // The lock ends with this block, before `emit` runs, so the wrapped emitter is free to
        // take the same mutex.
        std::lock_guard lock(s->mutex);
        seen->push_back({std::string(kind), std::string(message), std::string(capability), std::string(target), change_id});
      }
      emit(kind, message, capability, target, change_id);
    };
    // Last, so a test's wiring sees the wrapped hooks and can replace them.
    if (wire) wire(h);
    return h;
  }

  util::Json run(std::string action, util::Json params, permissions::OperationContext context = {},
                 std::chrono::milliseconds wait = test_support::kEventWait) {
    return run_on(*rt, operations::executor::execute_legacy_action(make_host(wait), std::move(context), "r1",
                                                                   std::move(action), std::move(params), "op-1"));
  }

  // Runs the action while a user waits for its card, calls `meanwhile` with the card, then answers.
  util::Json run_answering(std::string action, util::Json params, permissions::ApprovalDecision decision,
                           std::function<void(const permissions::PendingApproval&)> meanwhile = {},
                           permissions::OperationContext context = {}) {
    // Written by the user thread and read here only after the join, so it needs no lock.
    std::optional<permissions::PendingApproval> card;
    // A second thread is needed because `run` blocks this one until the action ends. If no card
    // turns up, the thread leaves without calling `meanwhile` or answering, and `last_card` stays
    // empty.
    std::thread user([&] {
      test_support::eventually([&] {
        auto pending = host.approvals.list_pending();
        if (!pending.empty()) card = pending.front();
        return card.has_value();
      });
      if (!card) return;
      if (meanwhile) meanwhile(*card);
      host.approvals.respond(card->approval_id, decision);
    });
    util::Json reply = run(std::move(action), std::move(params), std::move(context));
    user.join();
    last_card = card;
    return reply;
  }
  std::optional<permissions::PendingApproval> last_card;

  void reset() {
    host.clear();
    std::lock_guard lock(host.state->mutex);
    host.state->journal.clear();
    host.state->grants.clear();
    mutation_activities->clear();
  }

  struct Entry {
    std::string status, target, summary;
    bool operator==(const Entry&) const = default;
  };
  // Keeps only the first target of an event; an event without targets gives an empty string.
  std::vector<Entry> journal() const {
    std::lock_guard lock(host.state->mutex);
    std::vector<Entry> out;
    for (const auto& [a, e] : host.state->journal)
      out.push_back({harness::events::to_word(e.status), e.target_refs.empty() ? "" : e.target_refs[0], e.summary});
    return out;
  }
  std::vector<operations::executor::PrimitiveEvent> events() const {
    std::lock_guard lock(host.state->mutex);
    std::vector<operations::executor::PrimitiveEvent> out;
    for (const auto& [a, e] : host.state->journal) out.push_back(e);
    return out;
  }
  std::vector<MutationActivity> mutations() const {
    std::lock_guard lock(host.state->mutex);
    return *mutation_activities;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Does not follow links, so a dangling symlink counts as existing. An error other than a missing
  // path also counts as existing.
  static bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  }
  bool outside_is_empty() const { return std::filesystem::is_empty(outside); }
};

}  // namespace test_support
