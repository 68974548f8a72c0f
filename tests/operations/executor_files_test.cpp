// The four file reading actions through the executor entry: confinement before the permission,
// the read rule before the permission, emissions, journal entries and the journal warning.
#include <gtest/gtest.h>

#include <filesystem>

#include "operations/executor/entry.hpp"
#include "operations/executor_host.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace operations::executor;
using permissions::Capability;
using permissions::PolicySetting;
using test_support::Emission;

// Here the capabilities start as allow, so actions run without a card unless a test changes the
// policy. The members outcome and admitted are read by the hooks during a run, so a test sets them
// before calling run(). The root is built from tmp and must stay declared after it.
struct FilesFixture : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  test_support::TestExecutorHost host;
  test_support::TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string() + "/r";
  // What the journal hook reports back to the executor, whatever was really recorded.
  JournalOutcome outcome = JournalOutcome::recorded;
  bool admitted = true;

  FilesFixture() {
    fs::create_directories(root + "/src");
    test_support::write_file(root + "/src/a.txt", "hello");
    // Serves twice: as a file the read rule refuses, and as the second entry beside src when the
    // root is listed.
    test_support::write_file(root + "/.env", "SECRET=1");
    test_support::write_file(tmp.str() + "/outside.txt", "no");
    host.set_roots({root});
    for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files, Capability::stat_file})
      host.set_policy(c, PolicySetting::allow);
  }

  // Runs one action to its end on the runtime and returns the reply. The hooks capture this, which
  // holds because the action is over before the call returns.
  util::Json run(std::string action, util::Json params) {
    Host h = host.host();
    // Copied before the hook is replaced below, since the new hook has to pass each event on to
    // the original one.
    auto log = h.log_primitive;
    h.admit = [this](const std::optional<std::string>&) {
      return admitted ? Admission{"ws-1", std::nullopt, root, false} : Admission{};
    };
    // Records the event first and then returns the chosen outcome, so journal() shows the record
    // even when a test pretends that storage is unavailable.
    h.log_primitive = [this, log](const Admission& a, PrimitiveEvent e) {
      log(a, std::move(e));
      return outcome;
    };
    return test_support::run_on(*rt, execute_legacy_action(std::move(h), {}, "r1", std::move(action), std::move(params),
                                                           std::nullopt));
  }
  // Pairs of status word and summary, copied under the lock because records are added from runtime
  // threads.
  std::vector<std::pair<std::string, std::string>> journal() const {
    std::lock_guard lock(host.state->mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [a, e] : host.state->journal) out.emplace_back(harness::events::to_word(e.status), e.summary);
    return out;
  }
};

TEST_F(FilesFixture, OutsideTheRootsIsRefusedBeforeAnyPermissionQuestion) {
  // Set to ask so that a check made too late would show a state or a card. The stat_file policy
  // stays on allow, and its case is refused all the same.
  for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files})
    host.set_policy(c, PolicySetting::ask);
  struct Case {
    std::string action, key, path, error, activity, summary;
  };
  const std::string out = tmp.str() + "/outside.txt";
  // A missing file inside the root gets the same answer as one outside. For stat_file the '..'
  // itself is refused with its own message, whereas list_directory on root/.. gets the general
  // one.
  const std::vector<Case> cases = {
      {"read_file", "path", out, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots",
       "Blocked read: " + out + " — outside Allowed Roots", "Blocked read: outside Allowed Roots"},
      {"read_file", "path", root + "/missing.txt", "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots",
       "Blocked read: " + root + "/missing.txt — outside Allowed Roots", "Blocked read: outside Allowed Roots"},
      {"list_directory", "path", root + "/..", "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots",
       "Blocked list_directory: " + root + "/.. — outside Allowed Roots", "Blocked list_directory: outside Allowed Roots"},
      {"search_files", "root", tmp.str(), "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots",
       "Blocked search_files: " + tmp.str() + " — outside Allowed Roots", "Blocked search_files: outside Allowed Roots"},
      {"stat_file", "path", root + "/src/../../outside.txt",
       "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted",
       "Blocked stat_file: " + root + "/src/../../outside.txt — PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted",
       "Blocked stat_file: PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
  };
  for (const auto& c : cases) {
    host.clear();
    // Each case expects exactly one record, so those of the case before must go.
    host.state->journal.clear();
    util::Json reply = run(c.action, {{c.key, c.path}});
    EXPECT_EQ(reply["ok"], false) << c.action;
    EXPECT_EQ(reply["error"], c.error) << c.action;
    EXPECT_EQ(host.emissions(), (std::vector<Emission>{{"error", c.activity}})) << c.action;  // no state, no card
    EXPECT_TRUE(host.approvals.list_pending().empty());
    EXPECT_EQ(journal(), (std::vector<std::pair<std::string, std::string>>{{"denied", c.summary}})) << c.action;
    EXPECT_FALSE(reply.contains("journal_warning"));
  }
}

TEST_F(FilesFixture, ReadRuleRefusesBeforeTheUserIsAsked) {
  // If permission came before the read rule, this policy would add a state and a waiting text to
  // the single error expected below.
  host.set_policy(Capability::read_file, PolicySetting::ask);
  util::Json reply = run("read_file", {{"path", root + "/.env"}});
  EXPECT_EQ(reply["error"], "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy");
  EXPECT_EQ(host.emissions(),
            (std::vector<Emission>{
                {"error", "Blocked read: " + root + "/.env — SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy"}}));
  EXPECT_EQ(journal()[0].second, "Blocked read: SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy");
}

// Covers the path on which nothing is refused: permission by policy, the action, its activity and
// one journal record.
TEST_F(FilesFixture, SuccessesReportJournalAndAnswer) {
  struct Case {
    std::string action;
    util::Json params;
    std::string activity;
  };
  // The query A.TXT finds a.txt, so case does not matter, yet the activity repeats it as typed.
  // The query {} must also come out unchanged and not be taken for a format placeholder. A depth
  // of 3 still lists just the 2 direct entries.
  const std::vector<Case> cases = {
      {"read_file", {{"path", root + "/src/a.txt"}}, "Read " + root + "/src/a.txt (5 bytes)"},
      {"list_directory", {{"path", root}, {"depth", 3}}, "Listed " + root + " (2 entries)"},
      {"search_files", {{"root", root}, {"query", "A.TXT"}}, "Searched 'A.TXT' in " + root + " (1 matches)"},
      {"search_files", {{"root", root}, {"query", "{}"}}, "Searched '{}' in " + root + " (0 matches)"},
      {"stat_file", {{"path", root + "/src/a.txt"}}, "Inspected stat for " + root + "/src/a.txt"},
  };
  for (const auto& c : cases) {
    host.clear();
    host.state->journal.clear();
    util::Json reply = run(c.action, c.params);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // The kind of the activity is a short word of its own, not the action name: list_directory
    // reports as list, for example.
    EXPECT_EQ(host.emissions().back(), (Emission{c.action == "read_file" ? "read" : c.action == "list_directory" ? "list"
                                                 : c.action == "search_files" ? "search" : "stat",
                                                 c.activity}));
    // One view state after the decision, then the action's own activity.
    EXPECT_EQ(host.emissions().size(), 2u) << c.action;
    EXPECT_EQ(host.emissions().front().kind, "state");
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].first, "succeeded");
    EXPECT_FALSE(reply.contains("journal_warning"));
  }
}

// The warning tells the caller that an action was done but not recorded, so it belongs only in
// successful replies. The three runs cover a success, a refusal by the read rule and a failure
// after the permission.
TEST_F(FilesFixture, JournalWarningOnlyOnSuccess) {
  outcome = JournalOutcome::storage_unavailable;
  util::Json ok = run("read_file", {{"path", root + "/src/a.txt"}});
  EXPECT_EQ(ok["journal_warning"], "JOURNAL_STORAGE_UNAVAILABLE");
  // The file's content is still delivered; the journal trouble does not turn the read into an
  // error.
  EXPECT_EQ(ok["result"]["content"], "hello");
  util::Json refused = run("read_file", {{"path", root + "/.env"}});
  EXPECT_FALSE(refused.contains("journal_warning"));
  util::Json failed = run("list_directory", {{"path", root + "/src/a.txt"}});
  EXPECT_EQ(failed["error"], "NOT_A_DIRECTORY: Requested path is not a directory");
  EXPECT_FALSE(failed.contains("journal_warning"));
  // The journal is not cleared between the three runs, so the last record is the one of the failed
  // listing.
  EXPECT_EQ(journal().back(), (std::pair<std::string, std::string>{"failed", "Failed list_directory: NOT_A_DIRECTORY: Requested path is not a directory"}));
}

TEST_F(FilesFixture, DeniedByPolicyIsJournalledAsDenied) {
  host.set_policy(Capability::stat_file, PolicySetting::deny);
  util::Json reply = run("stat_file", {{"path", root + "/src/a.txt"}});
  EXPECT_EQ(reply["ok"], false);
  // A denial by policy uses the same error code as a denial by the user. The journal tells them
  // apart: the summary begins with "Blocked stat_file: " here, where a user's refusal reads
  // "Denied stat_file by user".
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("USER_DENIED: ")) << reply.dump();
  EXPECT_EQ(journal()[0].first, "denied");
  EXPECT_TRUE(journal()[0].second.starts_with("Blocked stat_file: "));
}

}  // namespace
