// The four file reading actions through the executor entry and the real permission step: each
// answer of the user with its card, texts, view states and journal entry; what a session grant
// covers; parameter cases; and the escapes, which are refused before anyone is asked and open
// nothing outside the roots (watched with inotify).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "operations/executor/entry.hpp"
#include "operations/executor_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace operations::executor;
using namespace std::chrono_literals;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;
using test_support::Emission;

// The parts of a journal record that the tests check. The defaulted equality lets a test compare
// the whole journal as one vector, so a missing, extra or reordered record fails as surely as a
// wrong text.
struct Journalled {
  std::string status, summary;
  std::vector<std::string> targets;
  bool operator==(const Journalled&) const = default;
};

// GoogleTest builds a new fixture for each test, so the folders, policies, grants and journal
// start fresh. Members initialise in declaration order: base needs tmp, while root and outside
// need base, so these lines must keep their order.
struct ReadsFixture : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  test_support::TestExecutorHost host;
  test_support::TempDir tmp;
  // Made canonical because cards, activities and results are compared with paths built from it; a
  // temporary folder reached through a link would otherwise differ from the resolved paths.
  std::string base = fs::canonical(tmp.path()).string();
  std::string root = base + "/r";
  std::string outside = base + "/out";
  // Read each time executor_host() builds a Host, so a change affects only actions started
  // afterwards.
  std::chrono::milliseconds wait = test_support::kEventWait;

  ReadsFixture() {
    test_support::write_file(root + "/src/a.txt", "hello");
    test_support::write_file(root + "/src/b.md", "other");
    test_support::write_file(outside + "/secret.txt", "outside");
    host.set_roots({root});
    // With every reading capability on ask, an action needs a card unless a test changes the
    // policy or holds a grant.
    for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files, Capability::stat_file})
      host.set_policy(c, PolicySetting::ask);
  }

  // Admitted to a workspace at the root, so every outcome is journalled.
  Host executor_host() const {
    Host h = host.host(wait);
    // The root is copied into the lambda, so the hook does not reach back into the fixture while
    // the action runs on a runtime thread.
    h.admit = [r = root](const std::optional<std::string>&) { return Admission{"ws-1", std::nullopt, r, false}; };
    return h;
  }
  // Returns while the action is still running, which leaves the test thread free to answer the
  // card. An exception thrown by the action comes out of the future's get().
  std::future<util::Json> start(const std::string& action, util::Json params) const {
    auto work = execute_legacy_action(executor_host(), {}, "r1", action, std::move(params), std::nullopt);
    return boost::asio::co_spawn(runtime::executor(*rt), std::move(work), boost::asio::use_future);
  }
  // Blocks the calling thread until the reply is there, so it suits only actions that need no
  // answer. With a card open, nobody could answer it from this thread and the call would last
  // until the approval times out.
  util::Json run(const std::string& action, util::Json params) const { return start(action, std::move(params)).get(); }

  // Returns a copy taken under the lock, because actions add their records from runtime threads.
  // Records keep their order.
  std::vector<Journalled> journal() const {
    std::lock_guard lock(host.state->mutex);
    std::vector<Journalled> out;
    for (const auto& [a, e] : host.state->journal)
      out.push_back({harness::events::to_word(e.status), e.summary, e.target_refs});
    return out;
  }
  // Puts the host back between rounds but keeps roots, policies and files. Dropping the grants
  // matters: after an allow_session round, the deny round of the same action would otherwise find
  // a grant and never raise the card it waits for.
  void reset() const {
    host.clear();
    std::lock_guard lock(host.state->mutex);
    host.state->journal.clear();
    host.state->grants.clear();
  }
};

// One action with every text expected of it. The activity texts carry full paths, while the
// success summary for the journal names the path relative to the root, such as 'src/a.txt', or '.'
// for the root itself.
struct ActionTexts {
  std::string action;
  util::Json params;
  std::string card_target;  // the canonical path the card names
  std::string waiting, denied, timed_out, once, session;
  Emission success;
  std::string denied_summary, timed_out_summary, success_summary;
  // In all four rows this equals success_target, because the parameters already hold canonical
  // paths.
  std::string journal_target;  // as sent on refusals, the result's path on success
  std::string success_target;
};

// Takes the fixture because each text contains paths of its temporary folder. The numbers follow
// from the files written there: "hello" gives 5 bytes, src holds 2 entries, and one name matches
// 'a.txt'.
std::vector<ActionTexts> action_texts(const ReadsFixture& f) {
  const std::string a = f.root + "/src/a.txt", src = f.root + "/src";
  return {
      {"read_file", {{"path", a}}, a, "Waiting for approval to read " + a, "Denied by user: read " + a,
       "Approval timed out after 60s for read " + a, "Approved once: read " + a, "Granted for session: read in " + f.root,
       {"read", "Read " + a + " (5 bytes)"}, "Denied read by user", "Approval timed out for read",
       "read_file 'src/a.txt' (5 bytes)", a, a},
      {"list_directory", {{"path", src}}, src, "Waiting for approval to list directory " + src,
       "Denied by user: list_directory " + src, "Approval timed out after 60s for list_directory " + src,
       "Approved once: list_directory " + src, "Granted for session: list_directory in " + f.root,
       {"list", "Listed " + src + " (2 entries)"}, "Denied list_directory by user",
       "Approval timed out for list_directory", "list_directory 'src' (2 entries)", src, src},
      {"search_files", {{"root", f.root}, {"query", "a.txt"}}, f.root,
       "Waiting for approval to search 'a.txt' in " + f.root, "Denied by user: search 'a.txt'",
       "Approval timed out after 60s for search 'a.txt'", "Approved once: search 'a.txt'",
       "Granted for session: search in " + f.root, {"search", "Searched 'a.txt' in " + f.root + " (1 matches)"},
       "Denied search_files by user", "Approval timed out for search_files",
       "search_files '.' (query 'a.txt', 1 matches)", f.root, f.root},
      {"stat_file", {{"path", a}}, a, "Waiting for approval to inspect metadata for " + a, "Denied by user: stat " + a,
       "Approval timed out after 60s for stat " + a, "Approved once: stat " + a, "Granted for session: stat in " + f.root,
       {"stat", "Inspected stat for " + a}, "Denied stat_file by user", "Approval timed out for stat_file",
       "stat_file 'src/a.txt' (5 bytes)", a, a},
  };
}

// Adds the case where nobody answers to the three decisions a user can make. The number shown in
// the trace is the position here, so 3 means time_out.
enum class Answer { allow_once, allow_session, deny, time_out };

// Runs four actions with four answers each, 16 rounds, and compares complete sequences, so an
// additional or misplaced activity fails too.
TEST_F(ReadsFixture, EachAnswerOfTheUserHasItsTextsStatesAndJournalEntry) {
  const Emission state{"state", ""};
  for (const auto& t : action_texts(*this)) {
    for (Answer answer : {Answer::allow_once, Answer::allow_session, Answer::deny, Answer::time_out}) {
      SCOPED_TRACE(t.action + " answer " + std::to_string(static_cast<int>(answer)));
      reset();
      // Only the time-out case is left to end by itself; the user's answers may take long to come.
      wait = answer == Answer::time_out ? 300ms : test_support::kEventWait;
      // Started only after wait is set, since the Host takes its value at this moment, and without
      // blocking, so that the card can be answered below.
      auto reply = start(t.action, t.params);
      std::optional<permissions::PendingApproval> card;
      if (answer != Answer::time_out) {
        card = host.answer_next(answer == Answer::allow_once      ? ApprovalDecision::allow_once
                                : answer == Answer::allow_session ? ApprovalDecision::allow_session
                                                                  : ApprovalDecision::deny);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->target, t.card_target);
        EXPECT_EQ(card->scope.kind, permissions::GrantScopeKind::filesystem_root);
        // The card names the single file or folder as its target but offers the whole root as
        // scope, which is what a session grant would then cover.
        EXPECT_EQ(card->scope.path, root);
      }
      // Waits for the action to end before emissions, journal and grants are examined. In the
      // time-out round this is where the 300 ms pass.
      util::Json r = reply.get();
      EXPECT_TRUE(host.approvals.list_pending().empty());  // the card is gone whatever the answer

      // These three come first whatever the answer: a state, the waiting text, and a state again.
      // The switch appends the rest, giving 6 emissions for allow_once, 7 for allow_session and 5
      // for a refusal or a time-out.
      std::vector<Emission> expected = {state, {"info", t.waiting}, state};
      switch (answer) {
        case Answer::allow_once:
          expected.insert(expected.end(), {{"info", t.once}, state, t.success});
          break;
        case Answer::allow_session:
          // Unlike allow_once, a further state precedes the text here, because the grant is
          // announced between two states. The comparison is ordered, so the two branches cannot be
          // merged.
          expected.insert(expected.end(), {state, {"info", t.session}, state, t.success});
          break;
        case Answer::deny: expected.insert(expected.end(), {{"error", t.denied}, state}); break;
        case Answer::time_out: expected.insert(expected.end(), {{"error", t.timed_out}, state}); break;
      }
      EXPECT_EQ(host.emissions(), expected);

      const bool allowed = answer == Answer::allow_once || answer == Answer::allow_session;
      EXPECT_EQ(r["ok"], allowed) << r.dump();
      if (answer == Answer::deny) {
        EXPECT_EQ(r["error"], "USER_DENIED: Action was denied by user on the local device.");
      }
      // The reply and the activity speak of 60 seconds although this round waits 300 ms: the
      // expected wording does not follow the host's wait.
      if (answer == Answer::time_out) {
        EXPECT_EQ(r["error"], "APPROVAL_TIMEOUT: Request was not approved within 60 seconds.");
      }
      // A refusal is journalled with the target as sent and its own summary; only an allowed
      // action gets the summary built from its result.
      const Journalled entry = allowed                   ? Journalled{"succeeded", t.success_summary, {t.success_target}}
                               : answer == Answer::deny ? Journalled{"denied", t.denied_summary, {t.journal_target}}
                                                        : Journalled{"timed_out", t.timed_out_summary, {t.journal_target}};
      EXPECT_EQ(journal(), std::vector<Journalled>{entry});

      auto grants = host.grants();
      // Only allow_session may leave a grant behind. The size is asserted before grants[0] is
      // read.
      ASSERT_EQ(grants.size(), answer == Answer::allow_session ? 1u : 0u);
      if (!grants.empty()) {
        // Each action name is also the snake-case name of its capability, so the grant can be
        // checked against the action directly.
        EXPECT_EQ(permissions::snake_name(grants[0].capability), t.action);
        EXPECT_EQ(grants[0].scope.path, root);
      }
    }
  }
}

// The first read obtains the grant. The later steps empty the host with clear() and not reset(),
// since reset() would remove the very grant being tested.
TEST_F(ReadsFixture, SessionGrantCoversItsCapabilityUnderTheRootOnly) {
  auto first = start("read_file", {{"path", root + "/src/a.txt"}});
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_session));
  ASSERT_EQ(first.get()["ok"], true);

  // Another file under the same root: no card, one view state, the read.
  host.clear();
  // The blocking run() is enough here because the grant replaces the card. If the grant did not
  // cover b.md, the call would wait for an answer and come back refused.
  util::Json again = run("read_file", {{"path", root + "/src/b.md"}});
  EXPECT_EQ(again["result"]["content"], "other");
  EXPECT_EQ(host.emissions(),
            (std::vector<Emission>{{"state", ""}, {"read", "Read " + root + "/src/b.md (5 bytes)"}}));

  // Another capability on the same root still asks.
  host.clear();
  // Uses start() again, because a grant for read_file says nothing about list_directory and a card
  // has to be answered.
  auto listing = start("list_directory", {{"path", root}});
  auto card = host.answer_next(ApprovalDecision::deny);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->capability, Capability::list_directory);
  EXPECT_EQ(listing.get()["error"], "USER_DENIED: Action was denied by user on the local device.");
}

// Policies are set to allow, so no case stops at a card and each reply shows only how the
// parameters were treated.
TEST_F(ReadsFixture, ParameterCases) {
  for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files, Capability::stat_file})
    host.set_policy(c, PolicySetting::allow);
  // 210 files exceed both the default listing limit of 200 and the default search limit of 50, so
  // falling back to a default shows up as a truncated result.
  for (int i = 0; i < 210; ++i) test_support::write_file(root + "/many/f" + std::to_string(i) + ".txt", "");
  // Two million bytes lie above the 1 MB read limit. This file also counts in the root listing,
  // which then has 3 entries: src, many and big.txt.
  test_support::write_file(root + "/big.txt", std::string(2'000'000, 'a'));
  const std::string outside_error = "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots";
  struct Case {
    std::string name, action;
    util::Json params;
    std::function<void(const util::Json&)> check;
  };
  // Builds a check for a listing. Both values are captured by copy, since the check runs long
  // after this call has returned.
  auto entries = [](std::size_t n, bool truncated) {
    return [=](const util::Json& r) {
      // Fatal on purpose: a refused reply has no result to look into. It leaves only this check,
      // and the loop goes on with the next case.
      ASSERT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["result"]["entries"].size(), n);
      EXPECT_EQ(r["result"]["truncated"], truncated);
    };
  };
  auto error = [](std::string text) {
    return [=](const util::Json& r) {
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["error"], text) << r.dump();
    };
  };
  const std::string many = root + "/many";
  // For limits, 0 is raised to 1, values that are not non-negative integers count as absent and
  // give 200, and values that are too large are lowered to a cap that still holds all 210 files.
  // An unusable, relative or missing path to read_file is answered as outside the roots, not with
  // an error of its own.
  const std::vector<Case> cases = {
      {"limit 0 lists one entry", "list_directory", {{"path", many}, {"limit", 0}}, entries(1, true)},
      {"limit 7", "list_directory", {{"path", many}, {"limit", 7}}, entries(7, true)},
      {"limit as a string is absent", "list_directory", {{"path", many}, {"limit", "5"}}, entries(200, true)},
      {"limit 5.0 is absent", "list_directory", {{"path", many}, {"limit", 5.0}}, entries(200, true)},
      {"negative limit is absent", "list_directory", {{"path", many}, {"limit", -3}}, entries(200, true)},
      {"limit above the cap", "list_directory", {{"path", many}, {"limit", 100000}}, entries(210, false)},
      {"largest unsigned limit is lowered to the cap", "list_directory",
       {{"path", many}, {"limit", std::numeric_limits<std::uint64_t>::max()}}, entries(210, false)},
      {"depth changes nothing", "list_directory", {{"path", root}, {"depth", 3}}, entries(3, false)},
      {"relative listing path resolves against the working folder", "list_directory", {{"path", "src"}},
       error(outside_error)},
      {"no params", "read_file", nullptr, error(outside_error)},
      {"path of another type", "read_file", {{"path", 7}}, error(outside_error)},
      {"path holding a NUL byte", "read_file", {{"path", root + "/src/a.txt" + std::string(1, '\0') + ".env"}},
       error(outside_error)},
      {"missing file", "read_file", {{"path", root + "/nope.txt"}}, error(outside_error)},
      {"file over the limit passes the rule, fails the read", "read_file", {{"path", root + "/big.txt"}},
       error("File exceeds the 1 MB Phase 1 limit")},
      {"directory", "read_file", {{"path", root + "/src"}}, error("UNSUPPORTED_FILE_TYPE: Extensionless files are blocked")},
      {"stat of a relative path", "stat_file", {{"path", "src/a.txt"}}, error("INVALID_ARGUMENT: Path must be absolute")},
      {"stat of a missing path passes the scope", "stat_file", {{"path", root + "/new/x.txt"}},
       error("NOT_FOUND: Path does not exist or cannot be resolved")},
      {"search query limit 2", "search_files", {{"root", many}, {"query", "f1"}, {"limit", 2}},
       [](const util::Json& r) {
         // The names containing f1 are f1, f10 to f19 and f100 to f199, 111 in all, so a limit of
         // 2 must cut the result short.
         EXPECT_EQ(r["result"]["matches"].size(), 2u);
         EXPECT_EQ(r["result"]["truncated"], true);
       }},
      {"empty query lists what it walks, up to the default limit", "search_files", {{"root", many}},
       [](const util::Json& r) {
         EXPECT_EQ(r["result"]["matches"].size(), 50u);
         EXPECT_EQ(r["result"]["query"], "");
       }},
      {"search root that is a file yields nothing", "search_files", {{"root", root + "/src/a.txt"}, {"query", ""}},
       [](const util::Json& r) {
         // The reply is an empty success, whereas list_directory on the same file is an error.
         EXPECT_EQ(r["result"]["matches"].size(), 0u);
         EXPECT_EQ(r["result"]["scanned_count"], 0);
         EXPECT_EQ(r["result"]["truncated"], false);
       }},
      {"listing a file", "list_directory", {{"path", root + "/src/a.txt"}},
       error("NOT_A_DIRECTORY: Requested path is not a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.check(run(c.action, c.params));
  }
  // Failures after the permission are journalled as failed with the path as sent.
  reset();
  // The table above looks at the reply of this call; here its journal record is checked. The
  // status is failed and not denied, because the scope check had let the path through.
  run("stat_file", {{"path", root + "/new/x.txt"}});
  EXPECT_EQ(journal(), (std::vector<Journalled>{{"failed", "Failed stat_file: NOT_FOUND: Path does not exist or cannot be resolved",
                                                {root + "/new/x.txt"}}}));
}

// Every open or read of anything in a watched folder, or the folder itself.
struct OpenWatch {
  // Non-blocking, so that events() ends when the queue is empty instead of waiting for another
  // event.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A watch on a folder covers its direct children but not deeper levels, so each folder of
  // interest has to be listed. A watch that cannot be added is reported, as its silence would
  // prove nothing.
  explicit OpenWatch(const std::vector<std::string>& paths) {
    for (const auto& p : paths) EXPECT_GE(::inotify_add_watch(fd, p.c_str(), IN_OPEN | IN_ACCESS), 0) << p;
  }
  ~OpenWatch() { ::close(fd); }
  // Reading takes the events out of the queue, so each call counts only what came since the last
  // one. The kernel may merge identical neighbouring events, so only zero or non-zero is
  // meaningful.
  std::size_t events() const {
    char buf[4096];
    std::size_t count = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        ++count;
        // Records vary in length: a fixed header is followed by e->len bytes of padded name, which
        // is 0 when the event concerns the watched item itself.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count;
  }
};

// The policies stay on ask, so a path that slipped past the confinement would show up as a card or
// a state.
TEST_F(ReadsFixture, EscapesAreRefusedBeforeAnyCardAndOpenNothingOutside) {
  test_support::write_file(base + "/rx/secret.txt", "sibling");  // shares the root's prefix
  test_support::write_file(outside + "/\xff.txt", "not UTF-8");
  fs::create_symlink(outside + "/secret.txt", root + "/link.txt");
  fs::create_symlink(outside, root + "/up");
  // Lies under the root as text but resolves to the outside folder: r/../out/secret.txt is
  // out/secret.txt.
  const std::string parent = root + "/../out/secret.txt";
  const std::string link = root + "/link.txt", up = root + "/up", sibling = base + "/rx/secret.txt";
  const std::string lossy = outside + "/\xef\xbf\xbd.txt";  // how a listing would show the name
  struct Case {
    std::string action, key, path;
  };
  std::vector<Case> cases;
  // Five file paths with two actions and three folder paths with two actions make 16 cases.
  for (const std::string& p : {parent, link, up + "/secret.txt", sibling, lossy}) {
    cases.push_back({"read_file", "path", p});
    cases.push_back({"stat_file", "path", p});
  }
  for (const std::string& p : {root + "/..", up, base + "/rx"}) {
    cases.push_back({"list_directory", "path", p});
    cases.push_back({"search_files", "root", p});
  }
  // Set up after all files and links exist, so that writing them is not counted.
  OpenWatch watch({outside, outside + "/secret.txt", base + "/rx", sibling, base});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    reset();
    util::Json r = run(c.action, {{c.key, c.path}});
    EXPECT_EQ(r["ok"], false);
    // Only the code is compared, because the text after it differs between the actions.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("PATH_OUTSIDE_ALLOWED_ROOT: ")) << r.dump();
    ASSERT_EQ(host.emissions().size(), 1u);  // the error activity: no view state, no card
    EXPECT_EQ(host.emissions()[0].kind, "error");
    EXPECT_TRUE(host.approvals.list_pending().empty());
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].status, "denied");
    // The record names the path as it was sent, not the place a link or '..' leads to.
    EXPECT_EQ(journal()[0].targets, std::vector<std::string>{c.path});
  }
  EXPECT_EQ(watch.events(), 0u);
  // The watch does see a read of the outside file.
  { std::ifstream(outside + "/secret.txt").get(); }
  // Without this check, the zero above could also come from a watch that reports nothing.
  EXPECT_GT(watch.events(), 0u);

  // A root given through a link is its target: the files below it are read under their real
  // path, the link's neighbours stay outside.
  fs::create_symlink(root, base + "/via");
  host.set_roots({base + "/via"});
  host.set_policy(Capability::read_file, PolicySetting::allow);
  // Sent as via/src/a.txt, answered as r/src/a.txt: both root and path are resolved before they
  // are compared.
  util::Json through = run("read_file", {{"path", base + "/via/src/a.txt"}});
  EXPECT_EQ(through["result"]["path"], root + "/src/a.txt");
  EXPECT_EQ(run("read_file", {{"path", sibling}})["error"], "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots");
}

// The policy is still ask, so the single error activity shows that the rule decides before the
// user is involved.
TEST_F(ReadsFixture, ReadRuleRefusesEveryReasonBeforeTheCard) {
  test_support::write_file(root + "/README", "x");
  test_support::write_file(root + "/doc.pdf", "x");
  test_support::write_file(root + "/server.key", "x");
  fs::create_symlink(root + "/server.key", root + "/notes.txt");  // judged by its target's name
  struct Case {
    std::string file, error;
  };
  const std::vector<Case> cases = {
      {"README", "UNSUPPORTED_FILE_TYPE: Extensionless files are blocked"},
      {"doc.pdf", "UNSUPPORTED_FILE_TYPE: File type is not allowed for reading"},
      {"server.key", "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy"},
      {"notes.txt", "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    reset();
    const std::string path = root + "/" + c.file;
    util::Json r = run("read_file", {{"path", path}});
    EXPECT_EQ(r["error"], c.error);
    // The activity carries the path, while the journal summary leaves it out and keeps it as the
    // target. For notes.txt this is the link's own path, although server.key caused the refusal.
    EXPECT_EQ(host.emissions(), (std::vector<Emission>{{"error", "Blocked read: " + path + " — " + c.error}}));
    EXPECT_TRUE(host.approvals.list_pending().empty());
    EXPECT_EQ(journal(), (std::vector<Journalled>{{"denied", "Blocked read: " + c.error, {path}}}));
  }
}

}  // namespace
