// The file reading actions end to end on real parts: envelopes through dispatch to their terminal
// message, the permission step, the journal entries in harness.db; and the reply's journal
// warning when harness.db cannot be opened or refuses the entry.
#include <gtest/gtest.h>

#include "bridge/dispatch_fixture.hpp"
#include "harness/db_open.hpp"
#include "operations/executor/entry.hpp"
#include "util/sqlite.hpp"

namespace bridge_test {
namespace {

using permissions::Capability;
using permissions::PolicySetting;
using test_support::Emission;

// Adds a registered workspace to the dispatch parts, holding a plain file, a sensitive file and a
// link that leads out of the allowed root. Tests send reads at these and compare what reached the
// harness journal through `journal()`.
class FileReadsFixture : public DispatchFixture {
 protected:
  std::string ws, outside;
  harness::workspace::WorkspaceRecord workspace;

  void SetUp() override {
    // Has to come first: make_dir needs `root`, and register_dir needs the opened harness store.
    DispatchFixture::SetUp();
    ws = make_dir("ws");
    workspace = register_dir(ws);
    // No step creates "src", so write_file has to make missing parent folders.
    ASSERT_TRUE(test_support::write_file(ws + "/src/a.txt", "hello"));
    ASSERT_TRUE(test_support::write_file(ws + "/.env", "TOKEN=1"));
    // Built from the temporary folder itself, not from `root`, so it lies beside the only allowed
    // root and not under it.
    outside = fs::canonical(dir.path()).string() + "/outside";
    ASSERT_TRUE(test_support::write_file(outside + "/secret.txt", "outside"));
    // The link's own path is inside the workspace while its target is not; a check on the
    // unresolved path would let it through.
    fs::create_symlink(outside + "/secret.txt", ws + "/link.txt");
  }

  // The part of an event that the tests compare, leaving out what changes from run to run; the
  // defaulted operator compares it field by field.
  struct Entry {
    std::string kind, status, summary;
    std::vector<std::string> targets;
    std::optional<std::string> operation_id;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> journal() const {
    auto events = harness->get_events(std::nullopt, workspace.workspace_id, 100, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(events) << events.error();
    std::vector<Entry> out;
    for (const auto& e : events.value_or(std::vector<harness::events::EventRecord>{})) {
      // Events of other kinds are dropped, so the counts taken before and after a read cover only
      // what the reading actions wrote.
      if (e.kind != harness::events::EventKind::Read && e.kind != harness::events::EventKind::Discovery) continue;
      out.push_back({harness::events::to_word(e.kind), harness::events::to_word(e.status), e.summary, e.target_refs,
                     e.operation_id});
    }
    return out;
  }
};

TEST_F(FileReadsFixture, ActionsThroughDispatchReachTheirTerminalAndTheJournal) {
  for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files, Capability::stat_file})
    host.set_policy(c, PolicySetting::allow);
  // Replaces the allow that the loop above has just set for read_file. A refusal that came only
  // after asking would now leave a card behind and be noticed.
  host.set_policy(Capability::read_file, PolicySetting::ask);  // the refusals below must come before any card
  // One action with everything it must leave behind: its terminal message, the activities in their
  // order, and the journal entries it adds, none or one.
  struct Case {
    std::string name, id, action;
    util::Json params;
    bool answer_allow;  // the user allows once when asked
    std::string state;
    std::function<void(const util::Json&)> check;  // the terminal message
    std::vector<Emission> emissions;
    std::vector<Entry> journal;
  };
  const std::string a = ws + "/src/a.txt";
  // The figures follow from SetUp. The listing's 3 entries are src, .env and link.txt. The search
  // finds 2, src/a.txt and link.txt, although the query is in capitals, so matching ignores case.
  // The 5 bytes are "hello". A missing file gets the same answer as one outside the roots, but is
  // still journalled, since its path belongs to the workspace.
  const std::vector<Case> cases = {
      {"allowed read",
       "op-read",
       "read_file",
       {{"path", a}},
       true,
       "completed",
       [](const util::Json& t) {
         EXPECT_EQ(t["result"]["content"], "hello");
         // The size is a count of bytes: "hello" is 5, the same figure as in the activity and the
         // journal summary.
         EXPECT_EQ(t["result"]["bytes"], 5);
       },
       {{"state", ""}, {"info", "Waiting for approval to read " + a}, {"state", ""}, {"info", "Approved once: read " + a},
        {"state", ""}, {"read", "Read " + a + " (5 bytes)"}},
       {{"read", "succeeded", "read_file 'src/a.txt' (5 bytes)", {"src/a.txt"}, "op-read"}}},
      {"outside-root refusal: a link to outside",
       "op-link",
       "read_file",
       {{"path", ws + "/link.txt"}},
       false,
       "failed",
       [](const util::Json& t) {
         EXPECT_EQ(t["error"]["code"], "PATH_OUTSIDE_ALLOWED_ROOT");
         // The reply gives only the general reason; the path appears in the window's activity, not
         // in the text sent out.
         EXPECT_EQ(t["error"]["message"], "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots");
       },
       {{"error", "Blocked read: " + ws + "/link.txt — outside Allowed Roots"}},
       {}},  // the link resolves outside every workspace: nothing to journal it in
      {"outside-root refusal of a missing file in the workspace",
       "op-missing",
       "read_file",
       {{"path", ws + "/missing.txt"}},
       false,
       "failed",
       [](const util::Json& t) { EXPECT_EQ(t["error"]["code"], "PATH_OUTSIDE_ALLOWED_ROOT"); },
       {{"error", "Blocked read: " + ws + "/missing.txt — outside Allowed Roots"}},
       {{"read", "denied", "Blocked read: outside Allowed Roots", {"missing.txt"}, "op-missing"}}},
      {"sensitive-file refusal",
       "op-env",
       "read_file",
       {{"path", ws + "/.env"}},
       false,
       "failed",
       [](const util::Json& t) {
         EXPECT_EQ(t["error"]["code"], "SENSITIVE_FILE_BLOCKED");
         EXPECT_EQ(t["error"]["message"], "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy");
       },
       {{"error", "Blocked read: " + ws + "/.env — SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy"}},
       {{"read", "denied", "Blocked read: SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy", {".env"},
         "op-env"}}},
      {"listing",
       "op-list",
       "list_directory",
       {{"path", ws}},
       false,
       "completed",
       [](const util::Json& t) { EXPECT_EQ(t["result"]["entries"].size(), 3u); },
       {{"state", ""}, {"list", "Listed " + ws + " (3 entries)"}},
       {{"discovery", "succeeded", "list_directory '.' (3 entries)", {"."}, "op-list"}}},
      {"search",
       "op-search",
       "search_files",
       {{"root", ws}, {"query", "*.TXT"}},
       false,
       "completed",
       [](const util::Json& t) { EXPECT_EQ(t["result"]["matches"].size(), 2u); },
       {{"state", ""}, {"search", "Searched '*.TXT' in " + ws + " (2 matches)"}},
       {{"discovery", "succeeded", "search_files '.' (query '*.TXT', 2 matches)", {"."}, "op-search"}}},
      {"stat",
       "op-stat",
       "stat_file",
       {{"path", a}},
       false,
       "completed",
       [](const util::Json& t) { EXPECT_EQ(t["result"]["size"], 5); },
       {{"state", ""}, {"stat", "Inspected stat for " + a}},
       {{"discovery", "succeeded", "stat_file 'src/a.txt' (5 bytes)", {"src/a.txt"}, "op-stat"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded activities so that each row is compared from empty. The policies have to
    // survive this, because the first row still expects its card.
    host.clear();
    const std::string& id = c.id;
    // All rows share one harness.db, so entries pile up and only the growth tells what this row
    // wrote.
    const auto before = journal().size();
    dispatch(envelope(id, c.action, c.params));
    // Where no answer is given, an unexpected card would leave the operation waiting and the row
    // would fail at the terminal wait.
    if (c.answer_allow) {
      ASSERT_TRUE(host.answer_next(permissions::ApprovalDecision::allow_once));
    }
    auto terminal = sink.wait_terminal(id);
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["state"], c.state) << terminal->dump();
    c.check(*terminal);
    // Compared straight after the terminal message, so every activity must have been emitted
    // before that message is sent. Refusals have a single error and no "state" entry, as they
    // never get as far as a card or a run.
    EXPECT_EQ(host.emissions(), c.emissions);
    EXPECT_TRUE(host.approvals.list_pending().empty());
    auto entries = journal();
    // Fatal, because front() below needs an entry. For the outside link the expected growth is 0.
    ASSERT_EQ(entries.size(), before + c.journal.size());
    if (!c.journal.empty()) {
      EXPECT_EQ(entries.front(), c.journal[0]);  // newest first
    }
  }
}

// The command road answers the reply itself: its journal warning is the one the agent sees.
class JournalWarningFixture : public FileReadsFixture {
 protected:
  // Runs the read without dispatch or operation journal and returns the reply itself. The allow
  // policy keeps it from stopping at a card that nobody would answer.
  util::Json read(const operations::executor::Host& h, const std::string& path) {
    host.set_policy(Capability::read_file, PolicySetting::allow);
    auto work = operations::executor::execute_legacy_action(h, {}, "req-1", "read_file", util::Json{{"path", path}},
                                                            std::nullopt);
    // Blocks until the work has finished on the runtime, so callers can check reply and activities
    // at once.
    return test_support::run_on(*rt, std::move(work));
  }
};

TEST_F(JournalWarningFixture, HarnessDatabaseThatCannotBeOpenedGivesStorageUnavailable) {
  // harness.db as the application opens it at start-up, but the file is not a database.
  const std::string broken = dir.file("broken/harness.db").string();
  // 4096 bytes of "x" do not form a SQLite header, so opening fails although the file exists and
  // can be read.
  ASSERT_TRUE(test_support::write_file(broken, std::string(4096, 'x')));
  auto opened = harness::HarnessStore::open(broken);
  ASSERT_FALSE(opened);
  auto h = executor_host();
  // Hands out the same stored failure on every call instead of trying to open the file again.
  h.harness_store = [opened] { return opened; };
  // The two callbacks made by executor_host() hold a copy of the host taken with the working
  // store. They must be built again over this copy; otherwise admission and journalling would go
  // on using the good database.
  const auto base = h;
  h.admit = [base](const std::optional<std::string>& path) { return bridge::admit_operation(base, path); };
  h.log_primitive = [base](const bridge::OperationAdmission& a, operations::executor::PrimitiveEvent e) {
    return bridge::auto_log_primitive_event(base, a, std::move(e));
  };

  util::Json ok = read(h, ws + "/src/a.txt");
  // The read itself succeeds: a journal that is down adds a warning to the reply but does not
  // withhold the content.
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["result"]["content"], "hello");
  EXPECT_EQ(ok["journal_warning"], "JOURNAL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(activities("error"), std::vector<std::string>{"JOURNAL_STORAGE_UNAVAILABLE: Harness database is unavailable"});

  // Refusals and failures keep their own answer: the warning is left out, the activity is not.
  host.clear();
  util::Json refused = read(h, ws + "/.env");
  EXPECT_EQ(refused["error"], "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy");
  EXPECT_FALSE(refused.contains("journal_warning"));
  // Only the last error is compared, since the blocked read reports one of its own before the
  // journal does.
  EXPECT_EQ(activities("error").back(), "JOURNAL_STORAGE_UNAVAILABLE: Harness database is unavailable");
}

TEST_F(JournalWarningFixture, HarnessDatabaseThatRefusesTheEntryGivesWriteFailed) {
  {
    // A second connection to the fixture's database, closed at the end of this block. The trigger
    // is stored in the database's schema, so it also acts on the connection that the harness store
    // already has open.
    auto db = harness::open_harness_database(dir.file("data/harness.db").string());
    ASSERT_TRUE(db) << db.error();
    // The trigger aborts inserts into events only. Queries still work, which is why journal() can
    // be used below to show that nothing was stored.
    ASSERT_TRUE(sqlite::exec(db->get(), "CREATE TRIGGER refuse_events BEFORE INSERT ON events "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  util::Json ok = read(executor_host(), ws + "/src/a.txt");
  EXPECT_EQ(ok["result"]["content"], "hello");
  EXPECT_EQ(ok["journal_warning"], "JOURNAL_WRITE_FAILED");
  ASSERT_EQ(activities("error").size(), 1u);
  // Only the prefix is fixed; what follows depends on the database's error.
  EXPECT_TRUE(activities("error")[0].starts_with("JOURNAL_WRITE_FAILED: Failed to record event: "))
      << activities("error")[0];
  EXPECT_TRUE(journal().empty());

  // Outside every workspace nothing is journalled, so nothing can fail.
  host.clear();
  // Directly under the allowed root but in no workspace: the read is permitted, and the trigger is
  // never reached.
  ASSERT_TRUE(test_support::write_file(root + "/loose.txt", "x"));
  util::Json loose = read(executor_host(), root + "/loose.txt");
  EXPECT_EQ(loose["ok"], true);
  EXPECT_FALSE(loose.contains("journal_warning"));
  EXPECT_TRUE(activities("error").empty());
}

}  // namespace
}  // namespace bridge_test
