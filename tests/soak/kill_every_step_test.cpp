// The whole bridge in a child process against the Worker double, killed with SIGKILL at each step
// of an operation's life (accepted, queued, waiting for and given its approval, running, each
// durable step of a file change on both sides of its commit, its terminal written, and each
// message told to the Worker), at each durable step of the window's undo of a change, and at random
// moments, also while it starts, hundreds of times.
// After each kill the journal's state is checked against what the Worker was told, and after
// each start the reconcile table: what the next session replays, the journal's state, the
// answer to a repeat of the operation, its side effect never repeated, the change history
// settled and the file either old or new.
// VORLANTHE_SOAK_SEED repeats a run; VORLANTHE_SOAK_KILLS sets how many kills at least (300), in
// whole rounds of every step, unless VORLANTHE_SOAK_MINUTES (25) pass first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "app/temp_home.hpp"
#include "files/history_store.hpp"
#include "harness/store.hpp"
#include "soak/soak_support.hpp"
#include "support/dispatch_envelope.hpp"
#include "support/history_settled.hpp"
#include "util/hash.hpp"

namespace {

namespace wd = worker_double;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "brg_kill_secret";
constexpr std::uint64_t kDefaultSeed = 20261216;

// Where a kill lands.
enum class Where {
  journal,       // the store has written this state of the operation ("terminal": its end)
  file,          // this durable step of its file change
  told,          // the Worker has heard this of it
  random_op,     // a random moment of one operation's life
  random_ops,    // a random moment while three operations run
  random_start,  // a random moment of the start, before anything is dispatched
  undo,          // this durable step of the window's undo of a completed write_file
};

constexpr const char* kUndoSteps[] = {"undo-named", "temp-created", "temp-written", "renamed"};

struct Plan {
  Where where = Where::journal;
  std::string action;
  std::string step;
};

std::string describe(const Plan& p) {
  switch (p.where) {
    case Where::journal: return p.action + " at journal state " + p.step;
    case Where::file: return p.action + " at file step " + p.step;
    case Where::told: return p.action + " once told " + p.step;
    case Where::random_op: return p.action + " at a random moment";
    case Where::random_ops: return "three operations at a random moment";
    case Where::random_start: return "a random moment of the start";
    case Where::undo: return p.action + "'s undo at step " + p.step;
  }
  return "";
}

bool changes_files(const std::string& action) {
  return action == "write_file" || action == "create_file" || action == "patch_file";
}

struct KillOp {
  std::string id, request, action, envelope, alias;
  std::string path, old_content, new_content;  // file changes; old "<missing>" for a created file
  std::string note;                            // create_checkpoint
};

// A kill waiting to be checked at the next start that is not itself killed.
struct Pending {
  KillOp op;
  Plan plan;
  std::optional<soak::JournalRow> at_kill;  // the journal's row right after the kill
};

struct Reconciled {
  std::string state, side_effect, code, message;
};

// The restart's reconcile table.
Reconciled reconciled_from(const std::string& state) {
  if (state == "waiting_approval")
    return {"approval_expired", "none", "APPROVAL_EXPIRED", "Desktop process restart expired pending authorization"};
  if (state == "running")
    return {"interrupted", "possible", "OPERATION_INTERRUPTED",
            "Desktop process restart occurred during operation execution"};
  return {"interrupted", "none", "OPERATION_INTERRUPTED", "Desktop process restart interrupted pending operation"};
}

bool unfinished(const std::string& state) { return soak::state_rank(state) < 5; }

struct Child {
  pid_t pid = -1;
  int report = -1;  // what the child says it stopped at
  int input = -1;   // its standard input: closing it ends the child
  Clock::time_point started;
};

class KillAtEveryStep : public ::testing::Test {
 protected:
  const std::uint64_t seed = soak::env_number("VORLANTHE_SOAK_SEED", kDefaultSeed);
  const std::uint64_t kills_wanted = soak::env_number("VORLANTHE_SOAK_KILLS", 300);
  std::mt19937_64 random{seed};

  app_test::TempHome home;  // the children inherit its HOME and XDG folders
  std::shared_ptr<wd::Server> server;
  std::string root, db, history, workspace_id, task_id;
  soak::Ledger ledger;
  std::vector<Pending> pending;
  std::size_t next_op = 0, kills = 0, starts = 0;
  std::size_t changed_but_unfinished = 0;  // kills between a file's rename and its operation's end
  std::map<std::string, std::size_t> outcomes;  // final states seen after restarts
  std::map<std::string, Clock::duration> op_span;  // per action: dispatch to terminal, the longest
  Clock::duration start_span = Clock::duration::zero();
  // Torn pending records this start kept, then the same aged past the minute a start keeps them,
  // with their backups: the next start must remove them.
  std::set<std::string> torn_kept, torn_left;
  std::size_t torn_settled = 0;

  void SetUp() override {
    std::printf("kill suite: seed %llu (VORLANTHE_SOAK_SEED), at least %llu kills\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills_wanted));
    wd::Options options;
    options.bearer_token = kToken;
    server = wd::start(options);
    fs::create_directories(home.home() + "/root/files");
    root = fs::canonical(home.home() + "/root").string();
    test_support::write_file(root + "/files/read.txt", "read me\n");
    db = home.data_dir() + "/vorlanthe/harness.db";
    history = home.app_config_dir() + "/history";
    auto harness = harness::HarnessStore::open(db);
    ASSERT_TRUE(harness) << harness.error();
    auto workspace = (*harness)->register_workspace(root, std::nullopt, {root});
    ASSERT_TRUE(workspace) << workspace.error();
    workspace_id = workspace->workspace_id;
    auto task = (*harness)->start_task(workspace_id, "Kills", "Survive every kill", {}, {root});
    ASSERT_TRUE(task) << task.error();
    task_id = task->task_id;
  }

  void TearDown() override { wd::stop(*server); }

  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }

  std::string broken(const std::string& what, const Plan* plan = nullptr, const KillOp* op = nullptr) const {
    return "seed " + std::to_string(seed) + ", kill " + std::to_string(kills) + (plan ? " (" + describe(*plan) + ")" : "") +
           (op ? ", operation " + op->id : "") + ": " + what;
  }

  KillOp make_op(const std::string& action) {
    KillOp op;
    const std::string n = std::to_string(next_op++);
    op.id = "kill-" + n;
    op.request = "req-" + op.id;
    op.action = action;
    util::Json params;
    if (action == "write_file") {
      op.path = root + "/files/w" + n + ".txt";
      op.old_content = "old " + n + "\n";
      op.new_content = "new " + n + "\n";
      test_support::write_file(op.path, op.old_content);
      params = {{"path", op.path}, {"content", op.new_content}};
    } else if (action == "create_file") {
      op.path = root + "/files/c" + n + ".txt";
      op.old_content = "<missing>";
      op.new_content = "created " + n + "\n";
      params = {{"path", op.path}, {"content", op.new_content}};
    } else if (action == "patch_file") {
      op.path = root + "/files/p" + n + ".txt";
      op.old_content = "one " + n + "\ntwo\n";
      op.new_content = "one " + n + "\nthree\n";
      test_support::write_file(op.path, op.old_content);
      params = {{"path", op.path},
                {"expected_sha256", util::sha256_hex(op.old_content)},
                {"edits", util::Json::array({{{"old_text", "two\n"}, {"new_text", "three\n"}}})}};
    } else if (action == "create_checkpoint") {
      op.note = "kill-note-" + n;
      params = {{"workspace_id", workspace_id}, {"task_id", task_id}, {"client_note", op.note}};
    } else {
      params = {{"path", root + "/files/read.txt"}};
    }
    auto envelope = test_support::dispatch_envelope(op.id, action, params, op.request);
    op.envelope = util::compact(envelope);
    envelope["operation_id"] = op.id + "-again";
    op.alias = util::compact(envelope);
    ledger.expect(op.id);
    return op;
  }

  // ---- the child ------------------------------------------------------------------------------

  Child spawn(const std::optional<std::pair<std::string, std::string>>& stop_at) {
    std::vector<std::string> args = {VORLANTHE_BRIDGE_PROCESS, "--worker-url", wd::base_url(*server), "--token", kToken,
                                     "--root", root};
    if (stop_at) args.insert(args.end(), {"--stop-at", stop_at->first, "--operation", stop_at->second});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2], input[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::dup2(input[0], 0);
      if (report[1] == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(report[1], 3);
      ::close_range(4, ~0U, 0);  // nothing of the Worker double's sockets goes along
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(report[1]);
    ::close(input[0]);
    ++starts;
    return {pid, report[0], input[1], Clock::now()};
  }

  // Kills the child; answers whether SIGKILL ended it (and not something before it).
  bool kill_child(Child& child) {
    ::kill(child.pid, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(child.pid, &status, 0) == child.pid;
    ::close(child.report);
    ::close(child.input);
    child.pid = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Whether the child has ended by itself (it never should).
  std::optional<int> ended_by_itself(const Child& child) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return status;
    return std::nullopt;
  }

  // The line the child writes when it stopped at its step.
  std::optional<std::string> report_of(const Child& child, std::chrono::milliseconds timeout) {
    pollfd fd{child.report, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[256];
    const ssize_t n = ::read(child.report, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Reads the ledger; fails at the first broken promise.
  void read_ledger(const Plan* plan = nullptr) {
    if (auto fault = ledger.read(*server)) FAIL() << broken(*fault, plan);
  }

  // Waits until `ready` holds over the ledger, reading what comes meanwhile.
  bool wait_for(const std::function<bool()>& ready, const Child& child, std::chrono::milliseconds timeout,
                const Plan* plan = nullptr) {
    const auto deadline = Clock::now() + timeout;
    std::uint64_t seen = wd::ws_events(*server);
    for (;;) {
      read_ledger(plan);
      if (HasFatalFailure()) return false;
      if (ready()) return true;
      if (auto status = ended_by_itself(child)) {
        ADD_FAILURE() << broken("the bridge ended by itself, status " + std::to_string(*status), plan);
        return false;
      }
      if (Clock::now() > deadline) return false;
      seen = wd::ws_wait_events(*server, seen, 50ms);
    }
  }

  // Once the bridge is killed, the Worker sees every connection end.
  bool all_ended() {
    return wd::wait_until(
        [&] {
          for (std::size_t c = 0; c < wd::ws_connections(*server); ++c)
            if (!wd::ws_ended(*server, c)) return false;
          return true;
        },
        60s);
  }

  // ---- checks ---------------------------------------------------------------------------------

  // What the Worker was told of an operation is in the journal: told accepted, it is there; told
  // a state, it stands there or later; told its end, the journal holds that end.
  void check_told_is_written(const KillOp& op, const Plan& plan, const std::optional<soak::JournalRow>& row) {
    const soak::Heard& heard = ledger.operations[op.id];
    if (heard.accepted || !heard.states.empty() || heard.terminal) {
      ASSERT_TRUE(row) << broken("the Worker was told of it, the journal has no row", &plan, &op);
    }
    for (const auto& state : heard.states)
      EXPECT_GE(soak::state_rank(row->state), soak::state_rank(state))
          << broken("told " + state + ", the journal says " + row->state, &plan, &op);
    if (heard.terminal) {
      auto told = util::Json::parse(*heard.terminal);
      EXPECT_EQ(row->state, told["state"].get<std::string>()) << broken("the told end is not the journal's", &plan, &op);
      EXPECT_EQ(row->completed_at.value_or(-1), told["completed_at"].get<std::int64_t>()) << broken("completed_at", &plan, &op);
    }
  }

  // The state the kill must have found the operation in, for the kills at a step.
  void check_state_at_kill(const KillOp& op, const Plan& plan, const std::optional<soak::JournalRow>& row) {
    if (plan.where == Where::journal) {
      ASSERT_TRUE(row) << broken("no journal row", &plan, &op);
      EXPECT_EQ(row->state, plan.step == "terminal" ? "completed" : plan.step) << broken("state at the kill", &plan, &op);
    } else if (plan.where == Where::file) {
      ASSERT_TRUE(row) << broken("no journal row", &plan, &op);
      EXPECT_EQ(row->state, "running") << broken("state at the kill", &plan, &op);
    }
  }

  // Every unfinished operation of the journal as it stood before this start, and nothing else, is
  // replayed by its first session, ended as the table says.
  void check_replay(std::size_t connection, const std::map<std::string, soak::JournalRow>& before) {
    std::map<std::string, util::Json> replayed;
    for (const auto& envelope : ledger.reconciled[connection]) {
      const std::string id = envelope.value("operation_id", std::string());
      EXPECT_TRUE(replayed.emplace(id, envelope).second) << broken("replayed twice: " + id);
    }
    for (const auto& [id, row] : before) {
      if (!unfinished(row.state)) {
        EXPECT_FALSE(replayed.contains(id)) << broken("a finished operation was replayed: " + id);
        continue;
      }
      auto it = replayed.find(id);
      if (it == replayed.end()) {
        ADD_FAILURE() << broken("left " + row.state + ", not replayed: " + id);
        continue;
      }
      const Reconciled want = reconciled_from(row.state);
      const util::Json& e = it->second;
      EXPECT_EQ(e.value("state", ""), want.state) << broken("replayed state of " + id + " left " + row.state);
      EXPECT_EQ(e.value("side_effect_state", ""), want.side_effect) << broken("replayed side effect of " + id);
      ASSERT_TRUE(e.contains("error")) << broken("replayed without error: " + id);
      EXPECT_EQ(e["error"].value("code", ""), want.code) << broken("replayed error of " + id);
      EXPECT_EQ(e["error"].value("message", ""), want.message) << broken("replayed error of " + id);
    }
    for (const auto& [id, e] : replayed) EXPECT_TRUE(before.contains(id)) << broken("replayed unknown " + id);
  }

  // Whether the file change is known to have happened or not from where the kill landed: the
  // steps before the rename leave the old file, those after it the new one.
  std::optional<bool> file_new_expected(const Pending& p) {
    const std::string& s = p.plan.step;
    if (p.plan.where == Where::journal) return s == "terminal" ? std::optional(true) : std::optional(false);
    if (p.plan.where == Where::file) return s == "renamed" || s == "journal" || s == "index-temp";
    if (p.plan.where == Where::told) {
      if (s == "terminal") return true;
      return std::nullopt;
    }
    return std::nullopt;
  }

  // After a start: the repeat of a killed operation is answered from the journal, by the table's
  // state, and runs nothing again; its effects are whole, counted once, and the history settled.
  void check_after_restart(Child& child, const Pending& p) {
    const KillOp& op = p.op;
    const Plan& plan = p.plan;
    const std::string content_before = op.path.empty() ? "" : soak::read_text(op.path);
    const std::int64_t events_before = soak::count_of(db, soak::kEventsOfRequest, op.request);
    const std::size_t terminals = ledger.operations[op.id].terminals;
    wd::ws_send_text(*server, op.envelope);
    ASSERT_TRUE(wait_for([&] { return ledger.operations[op.id].terminals > terminals; }, child, 60s, &plan))
        << broken("the repeat was not answered with its end", &plan, &op);
    wd::ws_send_text(*server, op.alias);
    ASSERT_TRUE(wait_for([&] { return ledger.operations[op.id].terminals > terminals + 1; }, child, 60s, &plan))
        << broken("the repeat under another id was not answered with its end", &plan, &op);
    auto terminal = util::Json::parse(*ledger.operations[op.id].terminal);
    const std::string state = terminal["state"];
    ++outcomes[state + (terminal["side_effect_state"] == "possible" ? " (side effect possible)" : "")];
    if (p.at_kill) {
      // It was journalled before the kill: the repeat ran nothing.
      const std::string want =
          unfinished(p.at_kill->state) ? reconciled_from(p.at_kill->state).state : p.at_kill->state;
      EXPECT_EQ(state, want) << broken("answered state; the kill left " + p.at_kill->state, &plan, &op);
      if (unfinished(p.at_kill->state)) {
        EXPECT_EQ(terminal["side_effect_state"], reconciled_from(p.at_kill->state).side_effect)
            << broken("answered side effect", &plan, &op);
      }
      if (!op.path.empty()) {
        EXPECT_EQ(soak::read_text(op.path), content_before) << broken("the repeat changed the file", &plan, &op);
      }
      EXPECT_EQ(soak::count_of(db, soak::kEventsOfRequest, op.request), events_before)
          << broken("the repeat journalled an event", &plan, &op);
    } else {
      EXPECT_EQ(state, "completed") << broken("never journalled, so the repeat runs it", &plan, &op);
    }
    EXPECT_LE(soak::count_of(db, soak::kEventsOfRequest, op.request), 1) << broken("events appended", &plan, &op);
    EXPECT_EQ(soak::count_of(db, soak::kKeysOfRequest, op.request), 1) << broken("request keys", &plan, &op);

    if (op.action == "create_checkpoint") {
      const std::int64_t made = soak::count_of(db, soak::kCheckpointsWithNote, op.note);
      EXPECT_LE(made, 1) << broken("checkpoints made", &plan, &op);
      if (state == "completed") {
        EXPECT_EQ(made, 1) << broken("completed without its checkpoint", &plan, &op);
      }
      const bool before_it_ran = (p.at_kill && unfinished(p.at_kill->state) && p.at_kill->state != "running") ||
                                 (plan.where == Where::journal && plan.step != "terminal");
      if (before_it_ran) {
        EXPECT_EQ(made, 0) << broken("a checkpoint of an operation that never ran", &plan, &op);
      }
    }
    if (!changes_files(op.action)) return;
    if (plan.where == Where::undo) return check_undo_settled(p);

    // The file is whole, old or new, and the history tells the same.
    const std::string now = soak::read_text(op.path);
    const bool is_new = now == op.new_content;
    ASSERT_TRUE(is_new || now == op.old_content) << broken("the file is neither old nor new: " + now, &plan, &op);
    if (state == "completed") {
      EXPECT_TRUE(is_new) << broken("completed, the file is old", &plan, &op);
    }
    if (p.at_kill && reconciled_from(p.at_kill->state).side_effect == "none" && unfinished(p.at_kill->state)) {
      EXPECT_FALSE(is_new) << broken("it never ran, the file is new", &plan, &op);
    }
    if (auto expected = file_new_expected(p)) {
      EXPECT_EQ(is_new, *expected) << broken("old or new", &plan, &op);
    }
    if (is_new && p.at_kill && p.at_kill->state == "running") ++changed_but_unfinished;

    mutation::RollbackStore reader;
    reader.folder = history;
    const auto listed = reader.list_history();
    const auto changes = std::count_if(listed.begin(), listed.end(), [&](const auto& r) { return r.path == op.path; });
    EXPECT_EQ(changes, is_new ? 1 : 0) << broken("changes recorded for the file", &plan, &op);
    // A kill while a pending record was written leaves it torn: the start keeps it, and its
    // backup, for a minute.
    const auto started_at = std::chrono::system_clock::now() - (Clock::now() - child.started);
    const auto torn = test_support::torn_pending_records(
        history, std::chrono::duration_cast<std::chrono::milliseconds>(started_at.time_since_epoch()).count() - 60'000);
    EXPECT_EQ(test_support::unsettled_history(history, listed, torn), std::vector<std::string>{})
        << broken("history not settled", &plan, &op);
    torn_kept.insert(torn.begin(), torn.end());
    for (const auto& entry : fs::directory_iterator(root + "/files"))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"))
          << broken("a temporary is left: " + entry.path().string(), &plan, &op);
  }

  // An undo killed at a step: the file is the changed one (before the rename) or the restored one,
  // the change still listed, and nothing of the undo left beside the file or in the history.
  void check_undo_settled(const Pending& p) {
    const KillOp& op = p.op;
    const std::string now = soak::read_text(op.path);
    const bool restored = p.plan.step == "renamed";
    EXPECT_EQ(now, restored ? op.old_content : op.new_content) << broken("the undone file", &p.plan, &op);
    mutation::RollbackStore reader;
    reader.folder = history;
    const auto listed = reader.list_history();
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const auto& r) { return r.path == op.path; }), 1)
        << broken("the change stays listed", &p.plan, &op);
    EXPECT_EQ(test_support::unsettled_history(history, listed), std::vector<std::string>{})
        << broken("history not settled", &p.plan, &op);
    for (const auto& entry : fs::directory_iterator(root + "/files"))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"))
          << broken("a temporary is left: " + entry.path().string(), &p.plan, &op);
  }

  // A write_file completes, then the window's undo of it is killed at its step.
  void run_undo(const Plan& plan) {
    KillOp op = make_op("write_file");
    auto started = start_live(std::pair<std::string, std::string>{plan.step, "undo"});
    if (!started) return;
    Child child = *started;
    wd::ws_send_text(*server, op.envelope);
    if (!wait_for([&] { return ledger.operations[op.id].terminal.has_value(); }, child, 60s, &plan)) {
      if (!HasFailure()) ADD_FAILURE() << broken("the write never ended", &plan, &op);
      kill_child(child);
      return;
    }
    auto terminal = util::Json::parse(*ledger.operations[op.id].terminal);
    const std::string change_id = terminal["result"].value("change_id", std::string());
    if (terminal["state"] != "completed" || change_id.empty()) {
      ADD_FAILURE() << broken("the write did not complete with a change: " + terminal.dump(), &plan, &op);
      kill_child(child);
      return;
    }
    const std::string line = "undo " + change_id + "\n";
    EXPECT_EQ(::write(child.input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto reached = report_of(child, 60s);
    EXPECT_EQ(reached.value_or("<nothing>"), plan.step + " undo\n") << broken("stopped elsewhere", &plan, &op);
    JournalRows rows;
    kill_and_read(child, plan, op, rows);
    if (HasFatalFailure()) return;
    auto row = rows.find(op.id);
    pending.push_back({op, plan, row == rows.end() ? std::nullopt : std::optional(row->second)});
  }

  // ---- one start, one kill --------------------------------------------------------------------

  using JournalRows = std::map<std::string, soak::JournalRow>;

  // Kills the bridge, waits for its connections to end and reads what the Worker heard until
  // then; `rows` gets the journal as the kill left it. Callers stop on a fatal failure.
  void kill_and_read(Child& child, const Plan& plan, const KillOp& op, JournalRows& rows) {
    ASSERT_TRUE(kill_child(child)) << broken("not ended by the kill", &plan, &op);
    ++kills;
    ASSERT_TRUE(all_ended()) << broken("a connection of the killed bridge stays open", &plan, &op);
    read_ledger(&plan);
    if (HasFatalFailure()) return;
    rows = soak::journal_rows(db);
  }

  // Starts the bridge and waits for its first session's hello, replay and first beat; checks the
  // replay against the journal as it stood, then every kill still waiting to be checked.
  std::optional<Child> start_live(const std::optional<std::pair<std::string, std::string>>& stop_at) {
    const auto before = soak::journal_rows(db);
    const std::size_t connection = wd::ws_connections(*server);
    Child child = spawn(stop_at);
    if (child.pid <= 0) {
      ADD_FAILURE() << broken("could not start the bridge");
      return std::nullopt;
    }
    // Its session is the live one that has beaten its heart: a start killed just before may
    // still show up at the Worker, ended, after this one began.
    std::optional<std::size_t> session;
    const bool up = wait_for(
        [&] {
          for (std::size_t c = connection; c < wd::ws_connections(*server); ++c)
            if (!wd::ws_ended(*server, c) && ledger.heartbeats[c] > 0) session = c;
          return session.has_value();
        },
        child, 120s);
    if (!up) {
      if (!HasFailure()) ADD_FAILURE() << broken("the bridge did not connect");
      kill_child(child);
      return std::nullopt;
    }
    start_span = std::max(start_span, Clock::now() - child.started);
    for (const auto& path : torn_left) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)))
          << broken("a torn pending record a minute old, or its backup, outlived a start: " + path);
      torn_settled += path.ends_with(".pending.json");
    }
    torn_left.clear();
    check_replay(*session, before);
    for (const auto& p : pending) {
      check_after_restart(child, p);
      if (HasFatalFailure()) {
        kill_child(child);
        return std::nullopt;
      }
    }
    pending.clear();
    // What this start kept torn is aged past the minute, for the next start to remove.
    for (const auto& name : torn_kept) {
      const std::string record = history + "/" + name;
      const timespec long_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, record.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0) << broken("aging " + record);
      torn_left.insert(record);
      torn_left.insert(history + "/" + name.substr(0, name.find('.')) + ".bak");
    }
    torn_kept.clear();
    return child;
  }

  // Kills a start at a random moment: the journal is as it was, or every unfinished operation is
  // reconciled; nothing else changes.
  void kill_a_start() {
    const auto before = soak::journal_rows(db);
    Child child = spawn(std::nullopt);
    ASSERT_GT(child.pid, 0);
    const auto span = std::max<Clock::duration>(start_span, 10ms);
    std::this_thread::sleep_until(child.started + std::chrono::microseconds(std::uniform_int_distribution<long>(
                                                      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count())(random)));
    const Plan plan{Where::random_start, "", ""};
    ASSERT_TRUE(kill_child(child)) << broken("not ended by the kill", &plan);
    ++kills;
    ASSERT_TRUE(all_ended()) << broken("a connection of the killed bridge stays open", &plan);
    const auto after = soak::journal_rows(db);
    ASSERT_EQ(after.size(), before.size()) << broken("rows", &plan);
    bool any_reconciled = false, any_left = false;
    for (const auto& [id, row] : before) {
      const auto& now = after.at(id);
      if (!unfinished(row.state)) {
        EXPECT_EQ(now.state, row.state) << broken("a finished row changed: " + id, &plan);
        continue;
      }
      if (now.state == row.state) {
        any_left = true;
      } else {
        any_reconciled = true;
        EXPECT_EQ(now.state, reconciled_from(row.state).state) << broken("reconciled " + id, &plan);
      }
    }
    EXPECT_FALSE(any_left && any_reconciled) << broken("the reconcile was cut in half", &plan);
  }

  void run(const Plan& plan) {
    if (plan.where == Where::random_start) return kill_a_start();
    if (plan.where == Where::undo) return run_undo(plan);
    std::vector<KillOp> ops;
    if (plan.where == Where::random_ops) {
      for (const char* action : {"write_file", "create_checkpoint", "patch_file"}) ops.push_back(make_op(action));
    } else {
      ops.push_back(make_op(plan.action));
    }
    std::optional<std::pair<std::string, std::string>> stop_at;
    if (plan.where == Where::journal || plan.where == Where::file) stop_at.emplace(plan.step, ops[0].id);
    auto started = start_live(stop_at);
    if (!started) return;
    Child child = *started;

    const auto sent = Clock::now();
    for (const auto& op : ops) wd::ws_send_text(*server, op.envelope);
    const KillOp& op = ops[0];
    switch (plan.where) {
      case Where::journal:
      case Where::file: {
        auto line = report_of(child, 60s);
        if (!line) {
          read_ledger(&plan);
          ADD_FAILURE() << broken("the bridge never stopped at the step", &plan, &op);
          kill_child(child);
          return;
        }
        EXPECT_EQ(*line, plan.step + " " + op.id + "\n") << broken("stopped elsewhere", &plan, &op);
        break;
      }
      case Where::told: {
        const auto told = [&] {
          const soak::Heard& heard = ledger.operations[op.id];
          if (plan.step == "accepted") return heard.accepted;
          if (plan.step == "running") return heard.states.contains("running") || heard.terminal.has_value();
          return heard.terminal.has_value();
        };
        if (!wait_for(told, child, 60s, &plan)) {
          if (!HasFailure()) ADD_FAILURE() << broken("never told " + plan.step, &plan, &op);
          kill_child(child);
          return;
        }
        if (plan.step == "terminal") op_span[op.action] = std::max(op_span[op.action], Clock::now() - sent);
        break;
      }
      default: {
        const auto span = std::max<Clock::duration>(op_span[plan.where == Where::random_ops ? "write_file" : op.action], 20ms) * 3 / 2;
        std::this_thread::sleep_until(sent + std::chrono::microseconds(std::uniform_int_distribution<long>(
                                                 0, std::chrono::duration_cast<std::chrono::microseconds>(span).count())(random)));
      }
    }
    // What the Worker heard until the kill, against what the journal kept.
    JournalRows rows;
    kill_and_read(child, plan, op, rows);
    if (HasFatalFailure()) return;
    for (const auto& killed : ops) {
      auto row = rows.find(killed.id);
      const auto at_kill = row == rows.end() ? std::nullopt : std::optional(row->second);
      check_told_is_written(killed, plan, at_kill);
      if (&killed == &ops[0]) check_state_at_kill(killed, plan, at_kill);
      if (HasFatalFailure()) return;
      pending.push_back({killed, plan, at_kill});
    }
  }

  // Every step of every action once, in a fixed order, then random moments between them.
  std::vector<Plan> round(bool first) {
    std::vector<Plan> plans;
    const std::vector<std::string> actions = {"write_file", "create_file", "patch_file", "create_checkpoint", "read_file"};
    // The first round begins with a whole run of each action, to learn how long one takes.
    for (const auto& a : actions) plans.push_back({Where::told, a, "terminal"});
    for (const auto& a : actions) {
      std::vector<std::string> states = {"created", "queued", "running", "terminal"};
      if (changes_files(a)) states.insert(states.begin() + 2, {"waiting_approval", "approved"});
      for (const auto& s : states) plans.push_back({Where::journal, a, s});
      if (changes_files(a)) {
        for (const char* s : {"backup", "pending", "temp-created", "temp-written", "renamed", "journal", "index-temp"}) {
          if (a == "create_file" && std::string(s) == "backup") continue;  // nothing to back up
          plans.push_back({Where::file, a, s});
        }
      }
      for (const char* s : {"accepted", "running"}) plans.push_back({Where::told, a, s});
    }
    for (const char* s : kUndoSteps) plans.push_back({Where::undo, "write_file", s});
    const std::size_t fixed = plans.size();
    std::vector<Plan> randoms;
    for (int i = 0; i < 10; ++i) randoms.push_back({Where::random_op, actions[static_cast<std::size_t>(pick(5))], ""});
    for (int i = 0; i < 4; ++i) randoms.push_back({Where::random_ops, "", ""});
    for (int i = 0; i < 4; ++i) randoms.push_back({Where::random_start, "", ""});
    // Spread the random ones among the fixed ones, after the first round's timing runs.
    for (auto& r : randoms) {
      const std::size_t lowest = first ? actions.size() : 0;
      plans.insert(plans.begin() + static_cast<std::ptrdiff_t>(lowest + static_cast<std::size_t>(pick(static_cast<int>(fixed - lowest)))), r);
    }
    return plans;
  }
};

TEST_F(KillAtEveryStep, TheJournalAndTheFilesAgreeAfterEveryKill) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Bounded in time as well, so a slow machine ends with fewer kills (printed) instead of a timeout.
  const auto deadline = Clock::now() + std::chrono::minutes(soak::env_number("VORLANTHE_SOAK_MINUTES", 25));
  for (bool first = true; kills < kills_wanted && Clock::now() < deadline; first = false) {
    for (const Plan& plan : round(first)) {
      if (Clock::now() >= deadline) break;
      run(plan);
      if (HasFailure()) return;  // the first broken promise ends the run, with its seed and kill
    }
  }
  // A last start checks the last kills and ends cleanly.
  auto last = start_live(std::nullopt);
  ASSERT_TRUE(last);
  ::close(last->input);
  int status = 0;
  ASSERT_EQ(::waitpid(last->pid, &status, 0), last->pid);
  ::close(last->report);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  if (HasFailure()) return;
  std::string seen;
  for (const auto& [state, n] : outcomes) seen += "\n  " + std::to_string(n) + " " + state;
  std::printf("kill suite, seed %llu: %zu kills survived over %zu starts (%zu operations; %zu kills between a "
              "file's rename and its operation's end; %zu torn pending records settled once a minute old), 0 lost, 0 run "
              "twice; answers after restart:%s\n",
              static_cast<unsigned long long>(seed), kills, starts, next_op, changed_but_unfinished, torn_settled,
              seen.c_str());
}

}  // namespace
