// The coordinator on a real harness.db: the state messages of each road (free slot, a fifth
// operation queued, the approval path, the re-acquire window and the re-ask), cancel of a queued
// operation, a running command and a file change on both sides of its commit boundary, the
// classification of odd replies, and no scheduler residue after any of them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "operations/coordinator.hpp"
#include "operations/executor/entry.hpp"
#include "operations/executor/reply.hpp"
#include "operations/executor_host.hpp"
#include "operations/fingerprint.hpp"
#include "operations/snapshot.hpp"
#include "support/journal_run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace operations;
using namespace std::chrono_literals;
using model::OperationState;
using model::SideEffectState;

using test_support::kEventWait;

// A door the scripted executors wait behind until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
  runtime::Notifier notifier;
  void release() {
    open.store(true);
    notifier.notify_all();
  }
};

asio::awaitable<void> wait_for(std::shared_ptr<Gate> gate) {
  while (!gate->open.load()) {
    auto ticket = gate->notifier.subscribe();
    if (gate->open.load()) break;
    co_await runtime::notified(ticket, 20ms);
  }
}

// Admits itself (so it runs), waits at the gate, answers `reply`.
asio::awaitable<util::Json> blocking_executor(permissions::OperationContext context, std::shared_ptr<Gate> gate,
                                              util::Json reply) {
  if (context.approval_lifecycle) {
    if (auto admitted = context.approval_lifecycle->admit(); !admitted) {
      co_return executor::failure_reply("r", "OPERATION_LIFECYCLE: " + admitted.error());
    }
  }
  co_await wait_for(gate);
  co_return reply;
}

// A command that runs until it is cancelled.
asio::awaitable<util::Json> command_executor(permissions::OperationContext context) {
  (void)context.approval_lifecycle->admit();
  auto handle = context.command_cancellation;
  while (!handle->is_cancelled()) {
    auto ticket = handle->notifier.subscribe();
    if (handle->is_cancelled()) break;
    co_await runtime::notified(ticket, 1s);
  }
  co_return executor::failure_reply("r", std::string(execution::kCommandCancelled));
}

// A file change: waits at `before`, takes the commit boundary, waits at `after`, answers.
asio::awaitable<util::Json> write_executor(permissions::OperationContext context, std::shared_ptr<Gate> before,
                                           std::shared_ptr<Gate> after, std::shared_ptr<std::atomic<bool>> committing) {
  (void)context.approval_lifecycle->admit();
  co_await wait_for(before);
  if (!context.commit_boundary->begin_commit()) {
    co_return executor::failure_reply("r", std::string(mutation::kCancelledBeforeCommit));
  }
  committing->store(true);
  co_await wait_for(after);
  context.commit_boundary->mark_committed();
  co_return executor::success_reply("r", util::Json{{"bytes_written", 3}, {"path", "/w/a.txt"}});
}

// A file change that notes whether its "running" was on disk when it began: 1 when the log held
// `running_ticket()` by then, 2 when not (0 until it begins).
asio::awaitable<util::Json> change_noting_durability(permissions::OperationContext context,
                                                     std::shared_ptr<util::group_flush::GroupFlush> log,
                                                     std::function<std::uint64_t()> running_ticket,
                                                     std::shared_ptr<std::atomic<int>> began) {
  (void)context.approval_lifecycle->admit();
  const bool durable = util::group_flush::standing(*log, running_ticket()) == util::group_flush::Standing::durable;
  began->store(durable ? 1 : 2);
  co_return executor::success_reply("r", util::Json{{"bytes_written", 3}, {"path", "/w/a.txt"}});
}

struct Recorder {
  std::mutex mutex;
  std::vector<messages::OperationStateMsg> messages;
  std::vector<std::string> states(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.operation_id == id) out.emplace_back(model::as_str(m.state));
    }
    return out;
  }
  std::optional<messages::OperationStateMsg> last(const std::string& id) {
    std::lock_guard lock(mutex);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->operation_id == id) return *it;
    }
    return std::nullopt;
  }
};

struct CoordinatorFixture : ::testing::Test {
  test_support::TempDir dir;
  util::ManualClock clock{1'700'000'000'000};
  OperationStore store = *OperationStore::open(dir.file("data/harness.db").string());
  OperationCoordinator coordinator = OperationCoordinator::make(store, {clock.clock(), coordinator::kReacquireWindowMs});
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(8);
  test_support::TestExecutorHost host{clock.clock()};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  void accept(const std::string& id, const std::string& action, util::Json params = util::Json::object()) {
    coordinator::OperationDispatch d;
    d.operation_id = id;
    d.request_id = "req-" + id;
    d.action = action;
    d.params = params;
    d.created_at = 5;
    d.request_fingerprint = fingerprint::request_fingerprint(1, action, params);
    auto accepted = durable(coordinator.accept_operation(d, "device-1", std::nullopt, std::nullopt));
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_TRUE(store::was_inserted(*accepted));
  }

  coordinator::StateObserver observer() {
    auto r = recorder;
    return [r](const messages::OperationStateMsg& m, std::uint64_t) {
      std::lock_guard lock(r->mutex);
      r->messages.push_back(m);
    };
  }

  std::future<Result<OperationRecord>> start(const std::string& id, scheduler::ResourceClaim claim,
                                             coordinator::ExecutorFactory factory) {
    return asio::co_spawn(runtime::executor(*rt),
                          test_support::run_operation_to_disk(coordinator, id, std::move(claim), std::move(factory),
                                                              observer()),
                          asio::use_future);
  }

  // get_device_info through the real executor.
  std::future<Result<OperationRecord>> start_device_info(const std::string& id,
                                                         std::chrono::milliseconds approval_wait = kEventWait) {
    accept(id, "get_device_info");
    auto h = host.host(approval_wait);
    return start(id, {"device:" + id, false}, [h, id](permissions::OperationContext context) {
      return executor::execute_legacy_action_boxed(h, std::move(context), "req-" + id, "get_device_info", id,
                                                   util::Json());
    });
  }

  std::future<Result<OperationRecord>> start_blocker(const std::string& id, std::shared_ptr<Gate> gate,
                                                     util::Json reply = executor::success_reply("r", util::Json::object())) {
    accept(id, "get_device_info");
    return start(id, {"blocker:" + id, false}, [gate, reply](permissions::OperationContext context) {
      return blocking_executor(std::move(context), gate, reply);
    });
  }

  void wait_until(const std::function<bool()>& condition) { ASSERT_TRUE(test_support::eventually(condition)); }
  OperationState state_of(const std::string& id) { return (*durable(store.get(id)))->state; }
  // The blockers b0..b{n-1} all hold their slots.
  bool all_running(int n) {
    for (int i = 0; i < n; ++i) {
      if (recorder->states("b" + std::to_string(i)).size() != 1) return false;
    }
    return true;
  }

  void expect_no_residue(const std::string& id) {
    EXPECT_FALSE(coordinator.scheduler_holds(id)) << id;
    EXPECT_FALSE(coordinator.registries_hold(id)) << id;
  }
};

TEST_F(CoordinatorFixture, FreeSlotSendsOnlyRunningAndCompletes) {
  auto done = start_device_info("op-1");
  auto record = done.get();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->state, OperationState::Completed);
  EXPECT_EQ(recorder->states("op-1"), (std::vector<std::string>{"running"}));
  auto running = recorder->last("op-1");
  EXPECT_EQ(util::compact(messages::to_json(*running)),
            R"({"type":"operation_state","protocol_version":1,"operation_id":"op-1","state":"running","updated_at":)" +
                std::to_string(clock.ms->load()) +
                R"(,"side_effect_state":"none","resource_key":"device:op-1"})");
  // The snapshot is the result with the evidence of the decision attached.
  auto snapshot = util::parse_strict(*record->result_snapshot_json);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["authorization"]["source"], "base_policy");
  EXPECT_EQ((*snapshot)["device_id"], "device-1");
  expect_no_residue("op-1");
}

// While the log is kept from the disk, a reading action runs to its end, its "running" and its end
// committed but told only behind the log; an action that changes something begins only once its
// "running" is on disk.
TEST_F(CoordinatorFixture, OnlyAnActionThatChangesSomethingWaitsForItsRunningToReachTheDisk) {
  accept("op-read", "get_device_info");
  accept("op-write", "write_file", util::Json{{"path", "/w/a.txt"}, {"content", "abc"}});
  const auto log = store.log();
  util::group_flush::hold(*log);
  std::shared_ptr<void> let_go(nullptr, [log](void*) { util::group_flush::release(*log); });

  auto open = std::make_shared<Gate>();
  open->release();
  // The recorder's tickets are checked when each message is told.
  std::vector<std::pair<std::string, util::group_flush::Standing>> told;
  std::mutex told_mutex;
  coordinator::StateObserver observer = [&](const messages::OperationStateMsg& m, std::uint64_t ticket) {
    std::lock_guard lock(told_mutex);
    told.emplace_back(std::string(model::as_str(m.state)), util::group_flush::standing(*log, ticket));
  };
  auto read = asio::co_spawn(runtime::executor(*rt),
                             coordinator::run_operation(
                                 coordinator, "op-read", {"device:op-read", false},
                                 [open](permissions::OperationContext context) {
                                   return blocking_executor(std::move(context), open, executor::success_reply("r", {}));
                                 },
                                 observer),
                             asio::use_future);
  ASSERT_EQ(read.wait_for(kEventWait), std::future_status::ready);  // while the log is held
  auto ended = read.get();
  ASSERT_TRUE(ended.answer) << ended.answer.error();
  EXPECT_EQ(ended.answer->state, OperationState::Completed);
  EXPECT_EQ(util::group_flush::standing(*log, ended.ticket), util::group_flush::Standing::pending);
  {
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "running");
    EXPECT_EQ(told[0].second, util::group_flush::Standing::pending);
  }

  // The change's action body records whether its "running" was on disk when it began.
  // 0: not begun; 1: begun with its "running" on disk; 2: begun without.
  auto began = std::make_shared<std::atomic<int>>(0);
  auto journal = store;
  auto write = asio::co_spawn(
      runtime::executor(*rt),
      coordinator::run_operation(
          coordinator, "op-write", {"path:/w/a.txt", true},
          [began, journal](permissions::OperationContext context) {
            // Alone in the journal: its latest commit is its "running".
            return change_noting_durability(std::move(context), journal.log(),
                                            [journal] { return journal.get("op-write").ticket; }, began);
          },
          observer),
      asio::use_future);
  wait_until([&] {
    auto record = store.get("op-write");
    return record.answer && *record.answer && (*record.answer)->state == OperationState::Running;
  });
  EXPECT_EQ(began->load(), 0);  // held behind the log
  util::group_flush::release(*log);
  auto written = write.get();
  ASSERT_TRUE(written.answer) << written.answer.error();
  EXPECT_EQ(written.answer->state, OperationState::Completed);
  EXPECT_EQ(began->load(), 1);
  expect_no_residue("op-read");
  expect_no_residue("op-write");
}

// The same at scale, while another thread stops the disk and lets it go by turns: 2000 operations
// in waves of eight (four run, four wait for a slot), reads and file changes alternating. No change
// begins before its "running" is on disk, every run ends completed, and every message it tells
// names a ticket the run's own end covers.
TEST_F(CoordinatorFixture, UnderAFlickeringDiskNoChangeBeginsBeforeItsRunningIsOnDisk) {
  constexpr int kOperations = 2000;
  constexpr int kWave = 8;
  const auto log = store.log();
  // The flicker moves at the log's own events, so its pace is the work's whatever the load. After
  // a flush ends with every write on disk, it may stop the disk; the stop lasts until a write comes
  // behind it (any flush waiting then waits for that write, so nothing stays stuck). Writes note
  // themselves without a signal: a stop looks for one every millisecond.
  bool stop = false;  // under the log's mutex
  std::thread flicker([&] {
    std::uint32_t x = 12345;
    std::unique_lock lock(log->mutex);
    std::uint64_t seen_flushes = log->flushes;
    while (!stop) {
      log->flushed.wait(lock, [&] { return stop || log->flushes != seen_flushes; });
      seen_flushes = log->flushes;
      x = x * 1103515245u + 12345u;
      if (stop || (x >> 16) % 4 == 0 || log->flushing || log->written != log->durable) continue;
      log->held = true;
      while (!stop && log->written == log->durable) log->flushed.wait_for(lock, 1ms);
      log->held = false;
      log->flushed.notify_all();
    }
  });
  std::shared_ptr<void> stop_flicker(nullptr, [&](void*) {
    {
      std::lock_guard lock(log->mutex);
      stop = true;
    }
    log->flushed.notify_all();
    flicker.join();
  });

  auto open = std::make_shared<Gate>();
  open->release();
  std::mutex told_mutex;
  std::map<std::string, std::uint64_t> last_ticket;  // per operation, the highest ticket it told
  coordinator::StateObserver observer = [&](const messages::OperationStateMsg& m, std::uint64_t ticket) {
    std::lock_guard lock(told_mutex);
    auto& seen = last_ticket[m.operation_id];
    seen = std::max(seen, ticket);
  };
  std::vector<std::shared_ptr<std::atomic<int>>> began(kOperations);
  for (int first = 0; first < kOperations; first += kWave) {
    std::vector<std::future<store::Unflushed<OperationRecord>>> runs;
    for (int i = first; i < first + kWave; ++i) {
      const std::string id = "op-" + std::to_string(i);
      const bool changes = i % 2 == 1;
      const std::string path = "/w/f" + std::to_string(i) + ".txt";
      if (changes) {
        accept(id, "write_file", util::Json{{"path", path}, {"content", "abc"}});
      } else {
        accept(id, "get_device_info");
      }
      began[static_cast<std::size_t>(i)] = std::make_shared<std::atomic<int>>(0);
      auto noted = began[static_cast<std::size_t>(i)];
      auto journal = store;
      coordinator::ExecutorFactory factory;
      if (changes) {
        // The ticket its "running" was told with: the observer hears it before the action begins.
        auto running_ticket = [&told_mutex, &last_ticket, id] {
          std::lock_guard lock(told_mutex);
          return last_ticket[id];
        };
        factory = [noted, journal, running_ticket](permissions::OperationContext context) {
          return change_noting_durability(std::move(context), journal.log(), running_ticket, noted);
        };
      } else {
        factory = [open](permissions::OperationContext context) {
          return blocking_executor(std::move(context), open, executor::success_reply("r", {}));
        };
      }
      scheduler::ResourceClaim claim{changes ? "path:" + path : "device:" + id, changes};
      runs.push_back(asio::co_spawn(runtime::executor(*rt),
                                    coordinator::run_operation(coordinator, id, std::move(claim), std::move(factory),
                                                               observer),
                                    asio::use_future));
    }
    for (int i = first; i < first + kWave; ++i) {
      auto& run = runs[static_cast<std::size_t>(i - first)];
      ASSERT_EQ(run.wait_for(kEventWait), std::future_status::ready) << i;
      auto ended = run.get();
      ASSERT_TRUE(ended.answer) << i << ": " << ended.answer.error();
      EXPECT_EQ(ended.answer->state, OperationState::Completed) << i;
      const std::string id = "op-" + std::to_string(i);
      std::lock_guard lock(told_mutex);
      EXPECT_LE(last_ticket[id], ended.ticket) << i;
      if (i % 2 == 1) {
        EXPECT_EQ(began[static_cast<std::size_t>(i)]->load(), 1) << i;
      }
    }
  }
  for (int i = 0; i < kOperations; ++i) expect_no_residue("op-" + std::to_string(i));
}

TEST_F(CoordinatorFixture, FifthOperationQueuesWithItsReasonUntilASlotFrees) {
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::future<Result<OperationRecord>>> runs;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_shared<Gate>());
    runs.push_back(start_blocker("b" + std::to_string(i), gates.back()));
  }
  wait_until([&] { return all_running(4); });
  auto fifth = start_device_info("op-5");
  wait_until([&] { return recorder->states("op-5").size() == 1; });
  auto queued = *recorder->last("op-5");
  EXPECT_EQ(queued.state, OperationState::Queued);
  EXPECT_EQ(queued.queue_reason, "device_concurrency_limit");
  EXPECT_EQ(state_of("op-5"), OperationState::Queued);

  gates[0]->release();
  auto record = fifth.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, OperationState::Completed);
  EXPECT_EQ(recorder->states("op-5"), (std::vector<std::string>{"queued", "running"}));
  for (auto& g : gates) g->release();
  for (auto& r : runs) EXPECT_EQ(r.get()->state, OperationState::Completed);
  for (const auto* id : {"b0", "b1", "b2", "b3", "op-5"}) expect_no_residue(id);
}

TEST_F(CoordinatorFixture, ApprovalWaitsWithoutASlotThenRuns) {
  host.set_policy(permissions::Capability::get_device_info, permissions::PolicySetting::ask);
  auto done = start_device_info("op-a");
  wait_until([&] { return !host.approvals.list_pending().empty(); });
  // Waiting holds no slot.
  wait_until([&] { return state_of("op-a") == OperationState::WaitingApproval && !coordinator.scheduler_holds("op-a"); });
  ASSERT_TRUE(host.answer_next(permissions::ApprovalDecision::allow_once));
  auto record = done.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, OperationState::Completed);
  EXPECT_EQ(recorder->states("op-a"), (std::vector<std::string>{"waiting_approval", "approved", "running"}));
  auto snapshot = util::parse_strict(*record->result_snapshot_json);
  EXPECT_EQ((*snapshot)["authorization"]["source"], "user_approval");
  expect_no_residue("op-a");
}

TEST_F(CoordinatorFixture, NoSlotWithinTheWindowAfterApprovalAsksAgain) {
  host.set_policy(permissions::Capability::get_device_info, permissions::PolicySetting::ask);
  auto done = start_device_info("op-w");
  wait_until([&] { return state_of("op-w") == OperationState::WaitingApproval && !coordinator.scheduler_holds("op-w"); });
  // While it waits, four others take every slot.
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::future<Result<OperationRecord>>> runs;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_shared<Gate>());
    runs.push_back(start_blocker("b" + std::to_string(i), gates.back()));
  }
  wait_until([&] { return all_running(4); });
  std::vector<std::string> seen;
  ASSERT_TRUE(host.answer_next(permissions::ApprovalDecision::allow_once, &seen));
  wait_until([&] { return recorder->states("op-w").size() == 3; });
  EXPECT_EQ(recorder->last("op-w")->queue_reason, "device_concurrency_limit");

  // The window passes; a wake-up without a free slot sends it back to the user.
  clock.advance(coordinator::kReacquireWindowMs + 1);
  coordinator.release_scheduler("nobody");
  wait_until([&] { return recorder->states("op-w").size() == 4; });
  EXPECT_EQ(state_of("op-w"), OperationState::WaitingApproval);
  EXPECT_FALSE(coordinator.scheduler_holds("op-w"));

  // A fresh approval is asked; a slot frees and the second approval lets it run.
  // Answer only once the freed slot is really free, so the approved run takes it at once.
  gates[0]->release();
  runs[0].wait();
  wait_until([&] { return !coordinator.scheduler_holds("b0"); });
  ASSERT_TRUE(host.answer_next(permissions::ApprovalDecision::allow_once, &seen));
  auto record = done.get();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->state, OperationState::Completed);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(recorder->states("op-w"), (std::vector<std::string>{"waiting_approval", "approved", "queued",
                                                                "waiting_approval", "approved", "running"}));
  for (auto& g : gates) g->release();
  for (auto& r : runs) r.get();
  for (const auto* id : {"b0", "b1", "b2", "b3", "op-w"}) expect_no_residue(id);
}

TEST_F(CoordinatorFixture, CancelOfAQueuedOperationEndsItsRunWithoutResidue) {
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::future<Result<OperationRecord>>> runs;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_shared<Gate>());
    runs.push_back(start_blocker("b" + std::to_string(i), gates.back()));
  }
  wait_until([&] { return all_running(4); });
  auto queued = start_device_info("op-q");
  wait_until([&] { return recorder->states("op-q").size() == 1; });

  auto cancelled = durable(coordinator.request_cancel("op-q"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, OperationState::Cancelled);
  gates[0]->release();  // the next release wakes the cancelled run
  auto record = queued.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, OperationState::Cancelled);
  EXPECT_EQ(recorder->states("op-q"), (std::vector<std::string>{"queued"}));
  expect_no_residue("op-q");
  for (auto& g : gates) g->release();
  for (auto& r : runs) r.get();
}

TEST_F(CoordinatorFixture, CancelOfARunningCommandFinishesItCancelled) {
  accept("op-c", "run_command", util::Json{{"command", "sleep"}, {"cwd", "/w"}});
  auto run = start("op-c", {"command-workspace:/w", true},
                   [](permissions::OperationContext context) { return command_executor(std::move(context)); });
  wait_until([&] { return state_of("op-c") == OperationState::Running; });
  EXPECT_TRUE(coordinator.registries_hold("op-c"));
  auto answered = durable(coordinator.request_cancel("op-c"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->state, OperationState::Running);
  auto record = run.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, OperationState::Cancelled);
  EXPECT_EQ(record->side_effect_state, SideEffectState::Possible);
  expect_no_residue("op-c");
}

TEST_F(CoordinatorFixture, CancelOfAFileChangeCountsOnlyBeforeItsCommitBoundary) {
  struct Case {
    bool cancel_after_commit_began;
    OperationState state;
    SideEffectState side_effect;
  };
  int n = 0;
  for (const auto& c : {Case{false, OperationState::Cancelled, SideEffectState::None},
                        Case{true, OperationState::Completed, SideEffectState::Confirmed}}) {
    const std::string id = "op-f" + std::to_string(n++);
    auto before = std::make_shared<Gate>();
    auto after = std::make_shared<Gate>();
    auto committing = std::make_shared<std::atomic<bool>>(false);
    accept(id, "write_file", util::Json{{"path", "/w/a.txt"}, {"content", "abc"}});
    auto run = start(id, {"file:/w/a.txt", true}, [before, after, committing](permissions::OperationContext context) {
      return write_executor(std::move(context), before, after, committing);
    });
    wait_until([&] { return state_of(id) == OperationState::Running; });
    if (c.cancel_after_commit_began) {
      before->release();
      wait_until([&] { return committing->load(); });
    }
    EXPECT_EQ(durable(coordinator.request_cancel(id))->state, OperationState::Running);
    before->release();
    after->release();
    auto record = run.get();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, c.state) << id;
    EXPECT_EQ(record->side_effect_state, c.side_effect) << id;
    expect_no_residue(id);
  }
}

TEST_F(CoordinatorFixture, RepliesWithoutSuccessAreClassified) {
  struct Case {
    util::Json reply;
    OperationState state;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {util::Json{{"ok", false}}, OperationState::Failed, "EXECUTION_FAILED", "EXECUTION_FAILED: Unknown error"},
      {util::Json::object(), OperationState::Failed, "MISSING_OK_FIELD", std::string(executor::kMissingOkField)},
      {util::Json{{"ok", "yes"}}, OperationState::Failed, "MISSING_OK_FIELD", std::string(executor::kMissingOkField)},
      {util::Json{{"ok", false}, {"error", "Unsupported action 'nope'"}}, OperationState::Failed, "EXECUTION_FAILED",
       "Unsupported action 'nope'"},
      {util::Json{{"ok", false}, {"error", "USER_DENIED: no"}}, OperationState::Denied, "USER_DENIED",
       "USER_DENIED: no"},
      {util::Json{{"ok", false}, {"error", "APPROVAL_TIMEOUT: late"}}, OperationState::ApprovalExpired,
       "APPROVAL_TIMEOUT", "APPROVAL_TIMEOUT: late"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "op-x" + std::to_string(n++);
    auto gate = std::make_shared<Gate>();
    gate->release();
    auto record = start_blocker(id, gate, c.reply).get();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, c.state) << c.reply.dump();
    auto error = model::operation_error_from_text(*record->error_json);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
    EXPECT_TRUE(record->result_snapshot_json);  // taken from an empty object on failure
    expect_no_residue(id);
  }
}

TEST_F(CoordinatorFixture, HooksRefuseStatesTheyCannotStartFrom) {
  accept("op-h", "get_device_info");
  ASSERT_TRUE(durable(store.transition("op-h", OperationState::Created, OperationState::Queued, 1)));
  ASSERT_TRUE(durable(store.transition("op-h", OperationState::Queued, OperationState::Running, 1)));
  EXPECT_EQ(coordinator.mark_authorized_running("op-h", "k", observer()), ok());
  EXPECT_EQ(coordinator.mark_authorized_running("missing", "k", observer()).error(),
            "OPERATION_NOT_FOUND: Operation 'missing' not found");
  EXPECT_EQ(durable(coordinator.request_cancel("missing")).error(), "OPERATION_NOT_FOUND: Operation 'missing' not found");
  ASSERT_TRUE(durable(store.finish("op-h", {OperationState::Completed, SideEffectState::None, std::nullopt, std::nullopt, 2}, 2)));
  EXPECT_EQ(coordinator.mark_authorized_running("op-h", "k", observer()).error(),
            "OPERATION_TERMINAL: Operation 'op-h' became terminal before authorized execution");
  EXPECT_EQ(durable(coordinator.request_cancel("op-h"))->state, OperationState::Completed);  // terminal: unchanged
}

// A second question while the operation runs keeps its running state and slot (F9); a first
// question from a running operation is refused.
asio::awaitable<util::Json> asks_while_running(permissions::OperationContext context,
                                               std::shared_ptr<std::vector<std::string>> seen,
                                               std::shared_ptr<OperationCoordinator> coordinator) {
  auto& lifecycle = *context.approval_lifecycle;
  (void)lifecycle.admit();
  // Named, not temporaries: GCC 12 mishandles non-trivial temporaries inside co_await.
  const permissions::PendingApproval approval;
  auto kept = co_await lifecycle.shared->before_wait(approval, permissions::ApprovalWaitKind::while_running);
  seen->push_back(kept ? "kept" : kept.error());
  seen->push_back(coordinator->scheduler_holds(lifecycle.operation_id()) ? "slot held" : "slot lost");
  auto resumed = co_await lifecycle.shared->after_approved(approval, 0, permissions::ApprovalWaitKind::while_running);
  seen->push_back(resumed && *resumed == permissions::ApprovalReacquireOutcome::proceed ? "proceed" : "refused");
  auto first = co_await lifecycle.shared->before_wait(approval, permissions::ApprovalWaitKind::before_run);
  seen->push_back(first ? "accepted" : first.error());
  co_return executor::success_reply("r", util::Json::object());
}

TEST_F(CoordinatorFixture, SecondApprovalWhileRunningKeepsStateAndSlot) {
  accept("op-r", "execute_retention");
  auto seen = std::make_shared<std::vector<std::string>>();
  auto shared = std::make_shared<OperationCoordinator>(coordinator);
  auto record = start("op-r", {"workspace:w", false}, [seen, shared](permissions::OperationContext context) {
                  return asks_while_running(std::move(context), seen, shared);
                }).get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, OperationState::Completed);
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       "kept", "slot held", "proceed",
                       "INVALID_APPROVAL_STATE: Operation 'op-r' cannot wait for approval from running"}));
  EXPECT_EQ(recorder->states("op-r"), (std::vector<std::string>{"running"}));
  expect_no_residue("op-r");
}


// A cancel while the card is shown withdraws it at once (no card leads nowhere), and a later
// answer finds nothing. The wait is given an hour, so only the withdrawal can end it in time.
TEST_F(CoordinatorFixture, CancelWhileTheCardIsShownWithdrawsItAtOnce) {
  host.set_policy(permissions::Capability::get_device_info, permissions::PolicySetting::ask);
  auto done = start_device_info("op-c", std::chrono::hours(1));
  wait_until([&] { return state_of("op-c") == OperationState::WaitingApproval && !host.approvals.list_pending().empty(); });
  const auto card = host.approvals.list_pending().front();

  auto cancelled = durable(coordinator.request_cancel("op-c"));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->state, OperationState::Cancelled);
  EXPECT_TRUE(host.approvals.list_pending().empty());  // gone when the cancel returns
  EXPECT_EQ(host.approvals.respond(card.approval_id, permissions::ApprovalDecision::allow_once).error(),
            permissions::kApprovalNotFound);
  ASSERT_EQ(done.wait_for(kEventWait), std::future_status::ready);
  (void)done.get();
  EXPECT_EQ(state_of("op-c"), OperationState::Cancelled);
  expect_no_residue("op-c");
}

// Cancels raced against the run at every moment (before its slot, while it asks, while the card
// is up): whenever the run ends, no card of it is left.
TEST_F(CoordinatorFixture, CancelRacedAgainstTheApprovalNeverLeavesACard) {
  host.set_policy(permissions::Capability::get_device_info, permissions::PolicySetting::ask);
  for (int i = 0; i < 300; ++i) {
    const std::string id = "race-" + std::to_string(i);
    auto done = start_device_info(id, std::chrono::hours(1));
    if (i % 3 == 2) {
      wait_until([&] { return state_of(id) == OperationState::WaitingApproval; });
    } else {
      for (int k = 0; k < i % 64; ++k) std::this_thread::yield();
    }
    auto cancelled = durable(coordinator.request_cancel(id));
    ASSERT_TRUE(cancelled) << cancelled.error();
    ASSERT_EQ(done.wait_for(kEventWait), std::future_status::ready) << id;
    (void)done.get();
    ASSERT_TRUE(host.approvals.list_pending().empty()) << id;
    ASSERT_EQ(state_of(id), OperationState::Cancelled) << id;
    expect_no_residue(id);
  }
}

}  // namespace
