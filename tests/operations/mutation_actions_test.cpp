// create_file, write_file and patch_file through the executor entry on real files with a real
// change history: each permission outcome, the second check after the card, cancels around the
// commit boundary, undo, and the escapes a write must never make.
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "files/commit_boundary.hpp"
#include "files/history_store.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/mutation_fixture.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace operations::executor;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;
using test_support::Emission;
using Entry = test_support::MutationFixture::Entry;

// Both texts are 9 bytes and share their second line, so the expected size is 9 and the diff shows
// one line added, one removed and "same" as context. Replacing "old" by "new" in the first gives
// exactly the second, which lets write_file and patch_file share their expectations.
const std::string kOld = "old\nsame\n";
const std::string kNew = "new\nsame\n";

// The fixture keeps one existing file for write_file and patch_file and one path that does not
// exist yet for create_file. The helpers below choose between them by action name, so a single
// table can drive all three.
struct ChangeActions : test_support::MutationFixture {
  std::shared_ptr<mutation::RollbackStore> store;
  std::string file = root + "/src/a.txt";
  std::string created = root + "/src/new.txt";

  ChangeActions() {
    store = mutation::RollbackStore::create_at(base + "/history");
    wire = [this](Host& h) {
      // A local copy of the shared pointer, so that the callback placed in the host holds its own
      // share of the store and does not reach back into the fixture.
      auto s = store;
      h.rollback_store = [s]() -> Result<std::shared_ptr<mutation::RollbackStore>> { return s; };
    };
    // Without further setup the actions run without a card. Tests about cards switch the policies
    // to ask themselves.
    for (auto c : {Capability::create_file, Capability::write_file, Capability::patch_file})
      host.set_policy(c, PolicySetting::allow);
    test_support::write_file(file, kOld);
    // Has the same name as the fixture's file on purpose: if the src folder is replaced by a link
    // to outside, a write to a.txt through it would land on this file.
    test_support::write_file(outside + "/a.txt", "outside");
  }

  // The params of each action changing this fixture's files the same way.
  util::Json params_for(const std::string& action, const std::string& path) const {
    // The patch branch hashes the file as it is at the moment of this call. Parameters built early
    // therefore go stale when the file changes later, which the tests about pending cards rely on.
    // The content for create_file is 8 bytes in two lines.
    if (action == "create_file") return {{"path", path}, {"content", "one\ntwo\n"}};
    if (action == "write_file") return {{"path", path}, {"content", kNew}};
    return {{"path", path},
            {"expected_sha256", util::sha256_hex(read(path))},
            {"edits", util::Json::array({{{"old_text", "old"}, {"new_text", "new"}}})}};
  }
  std::string target_of(const std::string& action) const { return action == "create_file" ? created : file; }
  std::string written_text(const std::string& action) const { return action == "create_file" ? "one\ntwo\n" : kNew; }
  // For create_file, unchanged means that the file is still absent; for the other two, that the
  // old text is still there.
  bool unchanged(const std::string& action) const {
    return action == "create_file" ? !exists(created) : read(file) == kOld;
  }
  // Removing a file that is not there is no error, so this works whether or not the last run
  // created it.
  void restore_files() {
    fs::remove(created);
    test_support::write_file(file, kOld);
  }
  // No pending record or backup of an unfinished change left in the history folder.
  std::size_t history_files() const {
    std::size_t n = 0;
    // With the error code a history folder that cannot be opened counts as 0 files instead of
    // throwing.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(base + "/history", ec))
      if (e.is_regular_file() && e.path().filename() != "index.json") ++n;
    return n;
  }
};

// The table below fills this by position. The first eight fields are all strings, so two swapped
// texts would compile and fail only when compared.
struct ActionTexts {
  std::string action, waiting, denied, timed_out, once, session, success, summary;
  std::string diff;
  std::uint64_t added, removed, size;
  permissions::GrantScope scope;
};

// The session text and the scope differ by action: a grant for create_file covers the folder,
// because the file itself is new, while the other two cover the exact file. The size is that of
// the whole resulting file, so a patch of three letters still says 9.
std::vector<ActionTexts> action_texts(const ChangeActions& f) {
  const std::string& a = f.file;
  const std::string& n = f.created;
  return {
      {"create_file", "Waiting for approval to create " + n, "Denied by user: create_file " + n,
       "Approval timed out after 60s for create_file " + n, "Approved once: create_file " + n,
       "Granted for session: create in " + f.root + "/src", "Created " + n + " (+2 lines, 8 bytes)",
       "create_file 'src/new.txt'", "+ one\n+ two", 2, 0, 8, permissions::GrantScope::directory(f.root + "/src")},
      {"write_file", "Waiting for approval to overwrite " + a, "Denied by user: write_file " + a,
       "Approval timed out after 60s for write_file " + a, "Approved once: write_file " + a,
       "Granted for session: write " + a, "Wrote " + a + " (9 bytes)", "write_file 'src/a.txt' (9 bytes)",
       "+ new\n- old\n  same", 1, 1, 9, permissions::GrantScope::exact_path(a)},
      {"patch_file", "Waiting for approval to patch " + a, "Denied by user: patch_file " + a,
       "Approval timed out after 60s for patch_file " + a, "Approved once: patch_file " + a,
       "Granted for session: patch " + a, "Patched " + a + " (+1 -1 lines)", "patch_file 'src/a.txt' (+1 -1 lines)",
       "+ new\n- old\n  same", 1, 1, 9, permissions::GrantScope::exact_path(a)},
  };
}

// Every permission outcome of each action: reply, emissions in order, journal entry, the card's
// fields, the file and the history afterwards.
TEST_F(ChangeActions, PermissionOutcomesTable) {
  // An emission of this kind carries no text. Its place among the others is still part of what is
  // compared.
  const Emission state{"state", ""};
  enum class Outcome { allowed, policy_denied, once, session, user_denied, timed_out };
  for (const auto& t : action_texts(*this)) {
    const auto cap = *permissions::from_action(t.action);
    const std::string policy_text = "Action '" + t.action + "' is denied by your local desktop policy.";
    for (Outcome o : {Outcome::allowed, Outcome::policy_denied, Outcome::once, Outcome::session, Outcome::user_denied,
                      Outcome::timed_out}) {
      // The outcome appears in a failure message as its number in the enum, from 0 for allowed to
      // 5 for timed_out.
      SCOPED_TRACE(t.action + " outcome " + std::to_string(static_cast<int>(o)));
      reset();
      restore_files();
      // The history is kept from one combination to the next, so the checks look at the growth and
      // not at a fixed count.
      const std::size_t records_before = store->list_history().size();
      // The four outcomes that involve a card all start from ask and differ just in how the card
      // ends.
      host.set_policy(cap, o == Outcome::allowed ? PolicySetting::allow
                           : o == Outcome::policy_denied ? PolicySetting::deny
                                                         : PolicySetting::ask);
      // Taken before the run, because afterwards the old text is gone. For create_file the value
      // is not used: its result has no earlier hash.
      const std::string before_hash = util::sha256_hex(read(t.action == "create_file" ? "" : file));
      util::Json reply;
      const Emission waiting{"info", t.waiting};
      // These outcomes need somebody to answer, and run_answering keeps the card in last_card for
      // the checks. The others go through run below, which answers nothing.
      if (o == Outcome::once || o == Outcome::session || o == Outcome::user_denied) {
        const auto answer = o == Outcome::once ? ApprovalDecision::allow_once
                            : o == Outcome::session ? ApprovalDecision::allow_session
                                                    : ApprovalDecision::deny;
        reply = run_answering(t.action, params_for(t.action, target_of(t.action)), answer);
        ASSERT_TRUE(last_card);
        // The card names the file that will be touched and shows the computed diff and counts, so
        // the user decides on the actual change.
        EXPECT_EQ(last_card->target, target_of(t.action));
        EXPECT_EQ(last_card->details.diff_preview, t.diff);
        EXPECT_EQ(last_card->details.added_lines, t.added);
        EXPECT_EQ(last_card->details.removed_lines, t.removed);
        EXPECT_EQ(last_card->details.change_size_bytes, t.size);
        EXPECT_TRUE(permissions::same_scope(last_card->scope, t.scope));
        EXPECT_EQ(last_card->details.requester_login, "authorized-user");
        EXPECT_TRUE(last_card->is_mutation);
      } else {
        // The short limit lets the timed_out case end after 50 ms. The expected message still says
        // 60s, since its text does not follow the limit used here. The two outcomes decided by
        // policy do not wait at all.
        reply = run(t.action, params_for(t.action, target_of(t.action)), {}, std::chrono::milliseconds(50));
      }

      const bool succeeds = o == Outcome::allowed || o == Outcome::once || o == Outcome::session;
      std::vector<Emission> expected;
      std::vector<Entry> entries;
      const std::string requested = target_of(t.action);
      // Each case lists the emissions up to the decision and, for a refusal, the journal entry and
      // the reply. An approval makes no journal entry of its own, so entries stays empty until the
      // success is added after the switch.
      switch (o) {
        case Outcome::allowed: expected = {state}; break;
        // Here the error comes before the view state, unlike the cases with a card, which open
        // with a state before the waiting line.
        case Outcome::policy_denied:
          expected = {{"error", "Blocked " + t.action + ": " + policy_text}, state};
          entries = {{"denied", requested, "Blocked " + t.action + ": " + policy_text}};
          EXPECT_EQ(reply["error"], "USER_DENIED: " + policy_text);
          break;
        case Outcome::once: expected = {state, waiting, state, {"info", t.once}, state}; break;
        // One more state than for a single approval, between the answered card and the line about
        // the grant.
        case Outcome::session: expected = {state, waiting, state, state, {"info", t.session}, state}; break;
        case Outcome::user_denied:
          expected = {state, waiting, state, {"error", t.denied}, state};
          entries = {{"denied", requested, "Denied " + t.action + " by user"}};
          EXPECT_EQ(reply["error"], kFileUserDenied);
          break;
        case Outcome::timed_out:
          expected = {state, waiting, state, {"error", t.timed_out}, state};
          entries = {{"timed_out", requested, "Approval timed out for " + t.action}};
          EXPECT_EQ(reply["error"], kFileTimedOut);
          break;
      }
      // The success line and a closing state follow whatever the decision emitted. That makes 3
      // emissions for allowed, 7 for once and 8 for session.
      if (succeeds) {
        expected.push_back({"write", t.success});
        expected.push_back(state);
        entries = {{"succeeded", requested, t.summary}};
      }
      EXPECT_EQ(host.emissions(), expected);
      EXPECT_EQ(journal(), entries);
      EXPECT_TRUE(host.approvals.list_pending().empty());
      // A single approval must not leave a grant behind, or the next call would pass without a
      // card.
      EXPECT_EQ(host.grants().size(), o == Outcome::session ? 1u : 0u);

      // The waiting and success entries carry the capability, the target and the change id.
      const auto acts = mutations();
      // The first entry is the waiting line. It has no change id yet, because the change has not
      // been made when the user is asked.
      if (o != Outcome::allowed && o != Outcome::policy_denied) {
        ASSERT_FALSE(acts.empty());
        EXPECT_EQ(acts.front().capability, t.action);
        EXPECT_EQ(acts.front().target, requested);
        EXPECT_FALSE(acts.front().change_id.has_value());
      }

      // A refusal of whichever kind must leave the file and the history as they were; the checks
      // after this block are for successes.
      if (!succeeds) {
        EXPECT_EQ(reply["ok"], false);
        EXPECT_TRUE(unchanged(t.action));
        EXPECT_EQ(store->list_history().size(), records_before);
        continue;
      }
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_FALSE(reply.contains("journal_warning"));
      EXPECT_EQ(read(requested), written_text(t.action));
      const util::Json& r = reply["result"];
      const std::string change_id = r["change_id"];
      // The prefix has 4 characters, which leaves 32 for the id itself.
      EXPECT_TRUE(change_id.starts_with("chg_") && change_id.size() == 36) << change_id;
      EXPECT_EQ(acts.back().kind, "write");
      EXPECT_EQ(acts.back().change_id, change_id);
      EXPECT_EQ(acts.back().target, requested);
      const std::string after = util::sha256_hex(written_text(t.action));
      if (t.action == "create_file") {
        // Compared as a whole object, so an unexpected extra member fails as well as a missing
        // one. create_file reports a single hash; the other two report the hash before and after.
        EXPECT_EQ(r, (util::Json{{"bytes_written", 8}, {"change_id", change_id}, {"created", true}, {"path", requested},
                                 {"sha256", after}}));
      } else if (t.action == "write_file") {
        EXPECT_EQ(r, (util::Json{{"after_sha256", after}, {"before_sha256", before_hash}, {"bytes_written", 9},
                                 {"change_id", change_id}, {"modified", true}, {"path", requested}}));
      } else {
        EXPECT_EQ(r, (util::Json{{"added_lines", 1}, {"after_sha256", after}, {"before_sha256", before_hash},
                                 {"change_id", change_id}, {"patched", true}, {"path", requested}, {"removed_lines", 1}}));
      }
      // The journal event has to carry the same change id as the reply and the history record,
      // since that id is what links the three.
      const auto event = events().back();
      EXPECT_EQ(event.change_id, change_id);
      EXPECT_EQ(event.after_sha256, after);
      EXPECT_EQ(event.before_sha256,
                t.action == "create_file" ? std::nullopt : std::optional<std::string>(before_hash));
      EXPECT_EQ(event.operation_id, "op-1");
      EXPECT_EQ(event.kind, harness::events::EventKind::Mutation);
      ASSERT_EQ(store->list_history().size(), records_before + 1);
      // The newest record is at the front of the list.
      EXPECT_EQ(store->list_history().front().change_id, change_id);
      EXPECT_EQ(store->list_history().front().tool, t.action);

      if (o == Outcome::session) {
        EXPECT_TRUE(permissions::same_scope(host.grants()[0].scope, t.scope));
        // The grant covers the same file (create: the same folder) without a card, and nothing else.
        const auto granted = host.grants();
        reset();
        restore_files();
        const std::string again = t.action == "create_file" ? root + "/src/other.txt" : file;
        host.state->grants = granted;
        // The policy is still ask, so this success without an answer comes from the grant. For
        // create_file it is a different file in the same folder, which the folder scope has to
        // cover.
        EXPECT_EQ(run(t.action, params_for(t.action, again))["ok"], true);
        EXPECT_EQ(host.emissions().front(), state);
        EXPECT_EQ(host.emissions().size(), 3u);  // state, the success, state
        // restore_files does not know this file, so it is removed here.
        fs::remove(root + "/src/other.txt");
      }
    }
  }
}

// A second create_file in a subfolder of a granted folder, or a patch_file of a file granted for
// write_file, asks again.
TEST_F(ChangeActions, SessionGrantsCoverOnlyTheirScope) {
  for (auto c : {Capability::create_file, Capability::write_file, Capability::patch_file})
    host.set_policy(c, PolicySetting::ask);
  fs::create_directories(root + "/src/sub");
  struct Case {
    std::string action;
    util::Json params;
    bool asks;
  };
  // A grant matches on capability and path together. The subfolder case has the right capability
  // but lies deeper than the granted folder; the patch case has the right file but another
  // capability. The patch's hash is taken now and stays valid, because every round restores the
  // same text.
  const std::vector<Case> cases = {
      {"create_file", {{"path", root + "/src/b.txt"}}, false},
      {"create_file", {{"path", root + "/src/sub/c.txt"}}, true},
      {"write_file", {{"path", file}, {"content", "x"}}, false},
      {"patch_file", params_for("patch_file", file), true},
  };
  for (const auto& c : cases) {
    restore_files();
    reset();
    // Set after reset, which would clear them.
    host.state->grants = {
        permissions::SessionGrant::make(Capability::create_file, permissions::GrantScope::directory(root + "/src")),
        permissions::SessionGrant::make(Capability::write_file, permissions::GrantScope::exact_path(file))};
    // A case that asks gets no answer and ends by timeout after 30 ms, so the timeout error is the
    // sign that a card was raised.
    util::Json reply = run(c.action, c.params, {}, std::chrono::milliseconds(30));
    EXPECT_EQ(reply["ok"], !c.asks) << c.action << reply.dump();
    if (c.asks) {
      EXPECT_EQ(reply["error"], kFileTimedOut) << c.action;
    }
  }
}

// Stops before the permission question: the screens and the first check.
TEST_F(ChangeActions, RefusalsBeforeTheQuestion) {
  for (auto c : {Capability::create_file, Capability::write_file, Capability::patch_file})
    host.set_policy(c, PolicySetting::ask);
  // One byte over the limit of 1,000,000.
  test_support::write_file(root + "/src/big.txt", std::string(1'000'001, 'a'));
  const std::string too_large = "WRITE_TOO_LARGE: Content exceeds 1 MB limit";
  const std::string nul = "UNSUPPORTED_ENCODING: Binary/NUL-containing files are blocked";
  // A patch sent without a hash is treated as one expecting the empty hash, which no file can
  // match, so the hash is in effect required for patch_file.
  const std::string changed = "FILE_CHANGED: Expected sha256 '' does not match current file sha256 '" +
                              util::sha256_hex(kOld) + "'. Please re-read the file.";
  // upper holds the hash as sha256_hex returns it, and upper_hex is the same hash in capitals. The
  // case using it shows that hashes are compared letter by letter, so an equal value in capitals
  // is refused.
  const std::string upper = util::sha256_hex(kOld);
  std::string upper_hex = upper;
  // toupper takes an int that must be representable as unsigned char, hence the inner cast; the
  // outer one turns the result back into a char.
  for (auto& ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const util::Json one_edit = util::Json::array({{{"old_text", "old"}, {"new_text", "new"}}});
  struct Case {
    const char* name;
    std::string action;
    util::Json params;
    std::string error;
    // Refusals come in three forms: a blocked call emits an error and is journalled as denied, an
    // edit that does not fit is journalled as failed, and a malformed patch gets a reply and
    // nothing else.
    std::vector<Emission> emissions;  // none for the reply-only stops
    std::vector<Entry> journal;
  };
  // The first case has too much content, a zero byte and a relative path, and the size is what
  // gets reported. A missing path counts as an empty one, which leaves two spaces in the message.
  // A patch without edits is refused before its path is looked at. The newline occurs twice in the
  // old text, so that edit is ambiguous. In the last case 9 bytes minus 3 plus 1,000,000 gives
  // 1,000,006, over the limit although the inserted text alone is not.
  const std::vector<Case> cases = {
      {"content over the limit, even with an invalid path", "create_file",
       {{"path", "relative.txt"}, {"content", std::string(1'000'001, 'a') + std::string(1, '\0')}}, too_large,
       {{"error", "Blocked create_file: relative.txt — exceeds 1 MB limit"}},
       {{"denied", "relative.txt", "Blocked create_file: exceeds 1 MB limit"}}},
      {"zero byte", "write_file", {{"path", file}, {"content", std::string("a\0b", 3)}}, nul,
       {{"error", "Blocked write_file: " + file + " — NUL bytes detected"}},
       {{"denied", file, "Blocked write_file: NUL bytes detected"}}},
      {"no path", "create_file", {{"content", "x"}},
       "PATH_OUTSIDE_ALLOWED_ROOT: Invalid file path without parent directory",
       {{"error", "Blocked create_file:  — PATH_OUTSIDE_ALLOWED_ROOT: Invalid file path without parent directory"}},
       {{"denied", "", "Blocked create_file: PATH_OUTSIDE_ALLOWED_ROOT: Invalid file path without parent directory"}}},
      {"existing file", "create_file", {{"path", file}},
       "FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files.",
       {{"error", "Blocked create_file: " + file +
                      " — FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files."}},
       {{"denied", file,
         "Blocked create_file: FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files."}}},
      {"write of a missing file", "write_file", {{"path", root + "/src/none.txt"}, {"content", "x"}},
       "FILE_NOT_FOUND: Target file does not exist or cannot be resolved",
       {{"error", "Blocked write_file: " + root + "/src/none.txt — FILE_NOT_FOUND: Target file does not exist or cannot be resolved"}},
       {{"denied", root + "/src/none.txt", "Blocked write_file: FILE_NOT_FOUND: Target file does not exist or cannot be resolved"}}},
      {"upper-case expected hash", "write_file", {{"path", file}, {"content", "x"}, {"expected_sha256", upper_hex}},
       "FILE_CHANGED: Expected sha256 '" + upper_hex + "' does not match current file sha256 '" + upper +
           "'. Please re-read the file.",
       {{"error", "Blocked write_file: " + file + " — FILE_CHANGED: Expected sha256 '" + upper_hex +
                      "' does not match current file sha256 '" + upper + "'. Please re-read the file."}},
       {{"denied", file, "Blocked write_file: FILE_CHANGED: Expected sha256 '" + upper_hex +
                             "' does not match current file sha256 '" + upper + "'. Please re-read the file."}}},
      {"small write over a large file", "write_file", {{"path", root + "/src/big.txt"}, {"content", "x"}},
       "WRITE_TOO_LARGE: Target file exceeds the 1 MB limit",
       {{"error", "Blocked write_file: " + root + "/src/big.txt — WRITE_TOO_LARGE: Target file exceeds the 1 MB limit"}},
       {{"denied", root + "/src/big.txt", "Blocked write_file: WRITE_TOO_LARGE: Target file exceeds the 1 MB limit"}}},
      {"patch without a hash", "patch_file", {{"path", file}, {"edits", one_edit}}, changed,
       {{"error", "Blocked patch_file: " + file + " — " + changed}}, {{"denied", file, "Blocked patch_file: " + changed}}},
      {"patch without edits", "patch_file", {{"path", "nowhere"}}, "INVALID_PATCH: edits list cannot be empty", {}, {}},
      {"patch with no edits", "patch_file", {{"path", file}, {"edits", util::Json::array()}},
       "INVALID_PATCH: edits list cannot be empty", {}, {}},
      {"patch edits as a string", "patch_file", {{"path", file}, {"edits", "old"}},
       "INVALID_PATCH: edits must be an array of {old_text, new_text}", {}, {}},
      {"patch edits as an object", "patch_file", {{"path", file}, {"edits", {{"old_text", "a"}, {"new_text", "b"}}}},
       "INVALID_PATCH: edits must be an array of {old_text, new_text}", {}, {}},
      {"patch edit without old_text", "patch_file", {{"path", file}, {"edits", util::Json::array({{{"new_text", "b"}}})}},
       "INVALID_PATCH: edits must be an array of {old_text, new_text}", {}, {}},
      {"patch edit that does not match", "patch_file",
       {{"path", file}, {"expected_sha256", upper}, {"edits", util::Json::array({{{"old_text", "\n"}, {"new_text", "b"}}})}},
       "PATCH_AMBIGUOUS: Edit #0 found 2 occurrences of target string, expected 1",
       {{"error", "Patch error for " + file + ": PATCH_AMBIGUOUS: Edit #0 found 2 occurrences of target string, expected 1"}},
       {{"failed", file, "Patch error for " + file + ": PATCH_AMBIGUOUS: Edit #0 found 2 occurrences of target string, expected 1"}}},
      {"patched text over the limit", "patch_file",
       {{"path", file}, {"expected_sha256", upper},
        {"edits", util::Json::array({{{"old_text", "old"}, {"new_text", std::string(1'000'000, 'x')}}})}},
       "WRITE_TOO_LARGE: Patched content exceeds 1 MB", {}, {}},
  };
  // The file is not restored between cases, because none of them may touch it. A write that
  // slipped through would also show in the cases after it.
  for (const auto& c : cases) {
    reset();
    util::Json reply = run(c.action, c.params, {}, std::chrono::milliseconds(30));
    EXPECT_EQ(reply["error"], c.error) << c.name;
    EXPECT_EQ(host.emissions(), c.emissions) << c.name;  // no view state: the question was never asked
    EXPECT_EQ(journal(), c.journal) << c.name;
    EXPECT_EQ(read(file), kOld) << c.name;
  }
  EXPECT_TRUE(store->list_history().empty());
}

// The limit is inclusive: 1,000,000 bytes pass for create_file, write_file and patch_file alike,
// and one byte more is refused in the table of refusals.
TEST_F(ChangeActions, ContentLimitsAndEmptyContent) {
  struct Case {
    std::string action;
    std::string path;
    std::string content;
  };
  const std::string limit(1'000'000, 'a');
  // The element type is spelled out because a bare list of braced values in a range-for has no
  // type to deduce.
  for (const auto& c : std::vector<Case>{{"create_file", root + "/src/limit.txt", limit},
                                         {"write_file", file, limit},
                                         {"create_file", root + "/src/empty.txt", ""}}) {
    reset();
    util::Json reply = run(c.action, {{"path", c.path}, {"content", c.content}});
    // The dump is cut to 300 characters to keep a failure message readable whatever the reply
    // contains.
    ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 300);
    EXPECT_EQ(reply["result"]["bytes_written"], c.content.size());
    EXPECT_EQ(read(c.path), c.content);
  }
  // Without content an empty file: 0 lines, 0 bytes, the hash of nothing.
  reset();
  util::Json reply = run("create_file", {{"path", root + "/src/none.txt"}});
  EXPECT_EQ(reply["result"]["sha256"], util::sha256_hex(""));
  // Index 1, because the first emission is the view state.
  EXPECT_EQ(host.emissions()[1], (Emission{"write", "Created " + root + "/src/none.txt (+0 lines, 0 bytes)"}));

  // A patch to exactly 1,000,000 bytes passes; a patch may write a zero byte.
  test_support::write_file(file, "x");
  // The edit is given as a pair of old and new text, a second accepted form beside the object with
  // named fields. The file holds just "x", so the patched text is exactly the 1,000,000 bytes
  // inserted.
  reply = run("patch_file", {{"path", file}, {"expected_sha256", util::sha256_hex("x")},
                             {"edits", util::Json::array({util::Json::array({"x", limit})})}});
  EXPECT_EQ(reply["ok"], true);
  test_support::write_file(file, "x");
  // The explicit length of 3 is needed, as a plain literal would end at the zero byte. The same
  // content sent to write_file is refused as binary.
  reply = run("patch_file", {{"path", file}, {"expected_sha256", util::sha256_hex("x")},
                             {"edits", util::Json::array({util::Json::array({"x", std::string("a\0b", 3)})})}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(read(file), std::string("a\0b", 3));
}

// The second check, with fresh roots, catches what changed while the card was pending; nothing
// is written, nothing lands outside the roots, and no history record is left.
TEST_F(ChangeActions, SecondCheckCatchesChangesWhilePending) {
  // The first check has to pass and the card has to appear, or there would be no pending time in
  // which to change anything.
  for (auto c : {Capability::create_file, Capability::write_file, Capability::patch_file})
    host.set_policy(c, PolicySetting::ask);
  const std::string exists_text =
      "FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files.";
  const std::string changed_prefix = "FILE_CHANGED: Expected sha256 '";
  struct Case {
    const char* name;
    std::string action;
    util::Json params;
    // Runs while the card is pending, before it is approved. It stands for the other program or
    // the settings change that the second check must notice.
    std::function<void()> meanwhile;
    std::string error_prefix;
  };
  // The real folder is moved aside and a link to the outside folder takes its name. The path in
  // the request stays the same text but now leads out of the roots.
  const auto swap_src_for_link = [this] {
    fs::rename(root + "/src", base + "/src-moved");
    fs::create_directory_symlink(outside, root + "/src");
  };
  // Parameters are built here, while the file still has the old text, so their hashes describe the
  // state before meanwhile runs. In the swapped patch case the file behind the link has another
  // hash too, and the answer names the location: the roots are checked before the hash.
  const std::vector<Case> cases = {
      {"file created by someone else", "create_file", params_for("create_file", created),
       [this] { test_support::write_file(created, "theirs"); }, exists_text},
      {"file edited during a patch card", "patch_file", params_for("patch_file", file),
       [this] { test_support::write_file(file, "theirs\n"); }, changed_prefix},
      {"file edited during a write card with a hash", "write_file",
       {{"path", file}, {"content", kNew}, {"expected_sha256", util::sha256_hex(kOld)}},
       [this] { test_support::write_file(file, "theirs\n"); }, changed_prefix},
      {"root removed during a create card", "create_file", params_for("create_file", created),
       [this] { host.set_roots({outside}); }, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
      {"root removed during a write card", "write_file", params_for("write_file", file),
       [this] { host.set_roots({}); }, "PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots are configured"},
      {"parent swapped for a link out, create", "create_file", params_for("create_file", created), swap_src_for_link,
       "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
      {"parent swapped for a link out, write", "write_file", params_for("write_file", file), swap_src_for_link,
       "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
      {"parent swapped for a link out, patch", "patch_file", params_for("patch_file", file), swap_src_for_link,
       "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
  };
  for (const auto& c : cases) {
    reset();
    // Two of the cases change the roots, so every round starts by setting them again.
    host.set_roots({root});
    std::error_code ec;
    // The swap has to be undone before restore_files runs. Otherwise restoring a.txt would go
    // through the link and overwrite the file outside.
    if (fs::is_symlink(root + "/src")) {
      fs::remove(root + "/src");
      fs::rename(base + "/src-moved", root + "/src");
    }
    restore_files();
    const std::string file_before = read(file);
    util::Json reply = run_answering(c.action, c.params, ApprovalDecision::allow_once,
                                     [&](const permissions::PendingApproval&) { c.meanwhile(); });
    // The default makes an unexpected success read as an empty text, which fails the prefix check
    // with the case's name instead of throwing.
    const std::string error = reply.value("error", "");
    // Only the start is compared, since the text about a changed file goes on with both hashes.
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.name << ": " << error;
    EXPECT_EQ(host.emissions().back(), (Emission{"error", "Post-approval revalidation failed: " + error})) << c.name;
    // Journalled as failed and not as denied, because the user did approve. The path is the one
    // from the request.
    EXPECT_EQ(journal(), (std::vector<Entry>{{"failed", c.params["path"].get<std::string>(),
                                              "Post-approval revalidation failed: " + error}}))
        << c.name;
    // The next lines look for the two names a write through the swapped folder would have used:
    // a.txt for write and patch, new.txt for create.
    EXPECT_EQ(read(outside + "/a.txt"), "outside") << c.name;
    EXPECT_FALSE(exists(outside + "/new.txt")) << c.name;
    EXPECT_TRUE(store->list_history().empty()) << c.name;
    // Looks at the files themselves, because a snapshot left behind by a stopped change would not
    // have to appear in the history list.
    EXPECT_EQ(history_files(), 0u) << c.name;
  }
}

// Without expected_sha256, write_file replaces what someone wrote during the card; the snapshot
// keeps that newer text, so undo brings it back; before_sha256 stays the hash read first.
TEST_F(ChangeActions, WriteWithoutHashOverwritesAndUndoRestoresTheNewerText) {
  host.set_policy(Capability::write_file, PolicySetting::ask);
  util::Json reply = run_answering("write_file", params_for("write_file", file), ApprovalDecision::allow_once,
                                   [&](const permissions::PendingApproval&) { test_support::write_file(file, "theirs\n"); });
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // This hash is therefore not that of the text undo restores: the reply describes the old text,
  // the snapshot the one that was replaced.
  EXPECT_EQ(reply["result"]["before_sha256"], util::sha256_hex(kOld));
  EXPECT_EQ(read(file), kNew);
  // Undo takes the allowed roots as well as the change id.
  ASSERT_TRUE(store->rollback(reply["result"]["change_id"].get<std::string>(), {root}));
  EXPECT_EQ(read(file), "theirs\n");
}

// A cancel that reaches the boundary first leaves the old content, no history and a cancelled
// journal entry; one that comes after the boundary was passed changes nothing.
TEST_F(ChangeActions, CancelAroundTheCommitBoundary) {
  const std::string cancel_text = std::string(mutation::kCancelledBeforeCommit);
  // The loop variable is a std::string, not a literal pointer, so that the comparisons below
  // compare text.
  for (const std::string action : {"create_file", "write_file", "patch_file"}) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(action + (before ? " cancelled before" : " cancelled after"));
      reset();
      restore_files();
      // A new boundary for every run, since its state is settled by whichever of cancel and
      // begin_commit comes first.
      auto boundary = mutation::MutationCommitBoundary::make();
      if (before) {
        EXPECT_TRUE(boundary->cancel());
      } else {
        // The test passes the boundary itself, before the action even starts. The action has to
        // accept a boundary already passed and carry on with the write.
        ASSERT_TRUE(boundary->begin_commit());
        EXPECT_FALSE(boundary->cancel());  // too late: the change goes through
      }
      // Successful rounds leave records and snapshot files behind, so a cancelled round is
      // compared with the counts before it and not with 0.
      const std::size_t records = store->list_history().size(), files = history_files();
      permissions::OperationContext context;
      context.commit_boundary = boundary;
      util::Json reply = run(action, params_for(action, target_of(action)), context);
      // Each action has its own prefix for a failed write. The journal and the emission carry
      // prefix and cancel text, the reply the cancel text alone.
      const std::string failed_form = action == "create_file" ? "Create file failed: "
                                      : action == "write_file" ? "Write failed: "
                                                               : "Patch write failed: ";
      if (before) {
        EXPECT_EQ(reply["error"], cancel_text);
        EXPECT_TRUE(unchanged(action));
        EXPECT_EQ(store->list_history().size(), records);
        EXPECT_EQ(history_files(), files);
        EXPECT_EQ(journal(), (std::vector<Entry>{{"cancelled", target_of(action), failed_form + cancel_text}}));
        EXPECT_EQ(host.emissions().back(), (Emission{"error", failed_form + cancel_text}));
      } else {
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(read(target_of(action)), written_text(action));
        // A cancel that came too late must not remove the record, or the change could no longer be
        // undone.
        EXPECT_EQ(store->list_history().size(), records + 1);
        EXPECT_EQ(journal().back().status, "succeeded");
        // The late cancel left no trace: the boundary ends as committed, as for a change nobody
        // tried to cancel.
        EXPECT_EQ(boundary->current(), mutation::BoundaryState::committed);
      }
    }
  }
}

// Undo from the history of each action's change, and the conflict once the file was edited since.
TEST_F(ChangeActions, UndoEachChangeAndConflictAfterAnEdit) {
  for (const std::string action : {"create_file", "write_file", "patch_file"}) {
    for (bool edited_since : {false, true}) {
      SCOPED_TRACE(action + (edited_since ? " edited since" : ""));
      reset();
      restore_files();
      util::Json reply = run(action, params_for(action, target_of(action)));
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      const std::string id = reply["result"]["change_id"];
      // The edit comes after the change and before the undo, so the file no longer holds what the
      // change wrote.
      if (edited_since) test_support::write_file(target_of(action), "edited by hand\n");
      auto undone = store->rollback(id, {root});
      if (!edited_since) {
        ASSERT_TRUE(undone) << undone.error();
        EXPECT_EQ(*undone, target_of(action));
        // For create_file undo means that the file is gone again; for the others the old text is
        // back.
        EXPECT_TRUE(unchanged(action));
      } else {
        ASSERT_FALSE(undone);
        EXPECT_TRUE(undone.error().starts_with("ROLLBACK_CONFLICT: ")) << undone.error();
        // A refused undo leaves the hand edit in place. Restoring the snapshot here would lose it.
        EXPECT_EQ(read(target_of(action)), "edited by hand\n");
      }
    }
  }
}

// The escapes a write must never make, each refused before the question with nothing written
// anywhere outside the roots.
TEST_F(ChangeActions, EscapeTable) {
  // A neighbour of the root for the prefix sibling cases. Testing whether a path lies inside by
  // comparing the beginnings of two texts, instead of whole folder names, would let it in.
  test_support::write_file(base + "/r-sibling/s.txt", "sibling");
  fs::create_symlink(outside + "/a.txt", root + "/src/link.txt");
  fs::create_directory_symlink(outside, root + "/out");
  // The link's target does not exist. An existence test that follows links would call the name
  // free, and creating the file would then create the target outside.
  fs::create_symlink(outside + "/nothing.txt", root + "/src/dangling.txt");
  test_support::write_file(root + "/src/.env", "K=V\n");
  // The link's own name is harmless and its target is inside the roots, so it is refused only if
  // the resolved name is checked.
  fs::create_symlink(root + "/src/.env", root + "/src/env-link.txt");
  // The byte 0xFF cannot occur in UTF-8.
  test_support::write_file(outside + "/\xff.txt", "outside");
  const std::string outside_target = "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots";
  const std::string outside_parent = "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots";
  const std::string sensitive = "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy";
  const std::string symlink = "SYMLINK_MUTATION_BLOCKED: Direct mutation of symlinks is blocked";
  struct Case {
    const char* name;
    std::string action;
    std::string path;
    std::string error;
  };
  // The error shows which check comes first. Writing through a link is judged by where it leads,
  // hence outside the roots, while creating over a link is refused for being a link. A name
  // outside the roots that is not UTF-8 is reported as outside. The capital suffix shows that file
  // types are matched without regard to case.
  const std::vector<Case> cases = {
      {"dot-dot out, write", "write_file", root + "/src/../../outside/a.txt", outside_target},
      {"dot-dot out, create", "create_file", root + "/src/../../outside/b.txt", outside_parent},
      {"dot-dot out, patch", "patch_file", root + "/../outside/a.txt", outside_target},
      {"link to a file outside, write", "write_file", root + "/src/link.txt", outside_target},
      {"link to a file outside, patch", "patch_file", root + "/src/link.txt", outside_target},
      {"create through a linked folder outside", "create_file", root + "/out/c.txt", outside_parent},
      {"write through a linked folder outside", "write_file", root + "/out/a.txt", outside_target},
      {"create over a dangling link", "create_file", root + "/src/dangling.txt", symlink},
      {"create over a link", "create_file", root + "/src/link.txt", symlink},
      {"prefix sibling, create", "create_file", base + "/r-sibling/x.txt", outside_parent},
      {"prefix sibling, write", "write_file", base + "/r-sibling/s.txt", outside_target},
      {"sensitive name, create", "create_file", root + "/src/id_rsa", sensitive},
      {"sensitive suffix, create", "create_file", root + "/src/server.PEM", sensitive},
      {"sensitive name, write", "write_file", root + "/src/.env", sensitive},
      {"link to a sensitive name, write", "write_file", root + "/src/env-link.txt", sensitive},
      {"name not UTF-8, create", "create_file", root + "/src/\xff\xfe.txt", "UNSUPPORTED_FILE_TYPE: Invalid file name"},
      {"name not UTF-8 with a bad extension", "create_file", root + "/src/a.\xff",
       "UNSUPPORTED_FILE_TYPE: Invalid file name"},
      {"name not UTF-8 outside", "write_file", outside + "/\xff.txt", outside_target},
  };
  for (const auto& c : cases) {
    reset();
    // The patch carries the true hash and the true text of the outside file, so neither a changed
    // hash nor an edit that does not match can be the reason for the refusal.
    util::Json params = c.action == "patch_file"
                            ? util::Json{{"path", c.path},
                                         {"expected_sha256", util::sha256_hex("outside")},
                                         {"edits", util::Json::array({util::Json::array({"outside", "pwned"})})}}
                            : util::Json{{"path", c.path}, {"content", "pwned"}};
    util::Json reply = run(c.action, params);
    EXPECT_EQ(reply["error"], c.error) << c.name;
    // The policies allow these actions, so a call that got through would also emit its view state.
    // One emission is the refusal alone.
    ASSERT_EQ(host.emissions().size(), 1u) << c.name;  // refused before any question
    EXPECT_EQ(journal().at(0).status, "denied") << c.name;
  }
  EXPECT_EQ(read(outside + "/a.txt"), "outside");
  EXPECT_EQ(read(outside + "/\xff.txt"), "outside");
  EXPECT_EQ(read(root + "/src/.env"), "K=V\n");
  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
  // Directory order is unspecified. After sorting, the name beginning with 0xFF comes last,
  // because std::string compares bytes as unsigned values.
  std::sort(outside_names.begin(), outside_names.end());
  EXPECT_EQ(outside_names, (std::vector<std::string>{"a.txt", "\xff.txt"}));
  EXPECT_EQ(read(base + "/r-sibling/s.txt"), "sibling");
  EXPECT_EQ(fs::directory_iterator(base + "/r-sibling")->path().filename(), "s.txt");
  EXPECT_TRUE(store->list_history().empty());
}

// The history keeps paths as text, so a target whose path is not UTF-8 could not be undone (the
// undo would write a file of another name): such a target is refused and left as it was.
TEST_F(ChangeActions, TargetPathNotUtf8IsRefusedAndLeftAlone) {
  // A hex escape takes in every hex digit that follows it, so the character after the byte must
  // not be one. The dash and the dot end it here; a name going straight on with "dir" would not.
  fs::create_directories(root + "/\xfe-dir");
  test_support::write_file(root + "/src/\xfe.txt", kOld);
  test_support::write_file(root + "/\xfe-dir/a.txt", kOld);
  const std::string name_text = "UNSUPPORTED_FILE_TYPE: Invalid file name";
  const std::string path_text = "UNSUPPORTED_FILE_TYPE: Target path is not valid UTF-8, so its change could not be undone";
  struct Case {
    const char* action;
    std::string path;
    std::string error;
  };
  // A bad byte in the file's own name and one in a folder above it give different texts. In the
  // second case the name itself is fine, and the whole target path is what cannot be kept.
  for (const Case& c : std::vector<Case>{
           {"write_file", root + "/src/\xfe.txt", name_text},
           {"patch_file", root + "/src/\xfe.txt", name_text},
           {"write_file", root + "/\xfe-dir/a.txt", path_text},
           {"create_file", root + "/\xfe-dir/b.txt", path_text},
       }) {
    util::Json params = {{"path", c.path}, {"content", kNew}};
    // Sent without a hash, yet the answer is about the name, so the name is checked before the
    // hash.
    if (std::string(c.action) == "patch_file")
      params = {{"path", c.path}, {"edits", util::Json::array({{{"old_text", "old"}, {"new_text", "new"}}})}};
    util::Json reply = run(c.action, params);
    EXPECT_EQ(reply["ok"], false) << c.action << " " << reply.dump();
    EXPECT_NE(reply.dump().find(c.error), std::string::npos) << c.action << " " << reply.dump();
  }
  EXPECT_EQ(read(root + "/src/\xfe.txt"), kOld);
  EXPECT_EQ(read(root + "/\xfe-dir/a.txt"), kOld);
  EXPECT_FALSE(fs::exists(root + "/\xfe-dir/b.txt"));
  EXPECT_TRUE(store->list_history().empty());
}

// A folder swapped for a link to outside, over and over while changes run: descriptors of the
// checked parent keep every write inside, whichever way each race goes.
TEST_F(ChangeActions, FolderSwappedForALinkDuringWritesNeverWritesOutside) {
  fs::create_directories(root + "/w");
  test_support::write_file(root + "/w/a.txt", "inside");
  // Held by the swapper for one swap and by the test while it looks at the outside folder. The
  // actions run without it, which is what lets a swap fall into the middle of a write.
  std::mutex disk;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Tells whether the name w is the real folder at the moment, so the thread alternates between
    // putting the link in and taking it out.
    bool real = true;
    while (!stop) {
      std::lock_guard lock(disk);
      std::error_code ec;
      if (real) {
        // Between the rename and the link there is no folder of that name at all, so an action can
        // meet three states: the real folder, nothing, or the link.
        fs::rename(root + "/w", base + "/w-real", ec);
        fs::create_directory_symlink(outside, root + "/w", ec);
      } else {
        fs::remove(root + "/w", ec);
        fs::rename(base + "/w-real", root + "/w", ec);
      }
      real = !real;
    }
  });
  for (int i = 0; i < 150; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    // Success and failure are both acceptable here, depending on the moment, so the replies are
    // not looked at.
    util::Json created_reply = run("create_file", {{"path", root + "/w/" + name}, {"content", "pwned"}});
    util::Json written_reply = run("write_file", {{"path", root + "/w/a.txt"}, {"content", "pwned " + std::to_string(i)}});
    (void)created_reply;
    (void)written_reply;
    std::lock_guard lock(disk);
    // EXPECT lets the loop run on to the join. An ASSERT would leave the function with the thread
    // still joinable, and destroying it would end the program.
    EXPECT_EQ(read(outside + "/a.txt"), "outside") << i;
    EXPECT_FALSE(exists(outside + "/" + name)) << i;
  }
  // Has to come before the join, as the thread leaves its loop only when it sees this flag.
  stop = true;
  swapper.join();
}

// Two changes made from the same view of a file (the same expected hash), at once: the second
// check and the rename of each are one step for that file, so exactly one succeeds and the other
// is told the file changed; the file holds the winner's text and the history lists only it.
TEST_F(ChangeActions, TwoChangesFromTheSameHashOneSucceedsTheOtherIsToldTheFileChanged) {
  const std::string hash = util::sha256_hex(kOld);
  for (int round = 0; round < 100; ++round) {
    test_support::write_file(file, kOld);
    const auto history_before = store->list_history().size();
    // Starts the action on the runtime and returns its future at once. The run helper waits for
    // the reply, so with it the two changes would follow one another and not compete.
    auto spawn = [&](std::string action, std::string content) {
      util::Json params = action == "write_file"
                              ? util::Json{{"path", file}, {"content", content}, {"expected_sha256", hash}}
                              : util::Json{{"path", file},
                                           {"expected_sha256", hash},
                                           {"edits", util::Json::array({{{"old_text", "old\n"}, {"new_text", content}}})}};
      // Every call gets its own host, so the two changes have no host in common that could put
      // them in order; what they share is the file and the store.
      return boost::asio::co_spawn(runtime::executor(*rt),
                                   execute_legacy_action(make_host(std::chrono::seconds(10)), {}, "r1", action,
                                                         std::move(params), "op-1"),
                                   boost::asio::use_future);
    };
    auto first = spawn("write_file", "first\n");
    // Odd rounds let a patch compete with a write, even rounds let two writes compete. Both are
    // under way before either result is collected.
    auto second = spawn(round % 2 ? "patch_file" : "write_file", "second\n");
    const util::Json a = first.get(), b = second.get();
    // Two successes would mean that one change silently overwrote the other, and two failures that
    // each blocked the other.
    ASSERT_NE(a["ok"].get<bool>(), b["ok"].get<bool>()) << round << ": " << a.dump() << " / " << b.dump();
    const util::Json& lost = a["ok"].get<bool>() ? b : a;
    EXPECT_TRUE(lost["error"].get<std::string>().find("FILE_CHANGED: Expected sha256") != std::string::npos)
        << lost.dump();
    // A write replaces the whole file. The patch replaces just the first line, so if it wins the
    // second line is still there: "second" followed by "same".
    const std::string won = a["ok"].get<bool>() ? "first\n" : (round % 2 ? "second\nsame\n" : "second\n");
    EXPECT_EQ(read(file), won) << round;
    // The rounds share one history, which stops growing at its limit, so the expected count is
    // capped there.
    EXPECT_EQ(store->list_history().size(), std::min<std::size_t>(history_before + 1, mutation::kHistoryLimit));
  }
}

// Outside every workspace nothing is journalled and no warning arises; with the journal's storage
// unavailable the success reply alone carries the warning.
TEST_F(ChangeActions, JournalWarningOnlyOnSuccess) {
  // Makes the file count as lying outside every workspace; the change itself still succeeds.
  admitted = false;
  util::Json reply = run("create_file", params_for("create_file", created));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_FALSE(reply.contains("journal_warning"));
  // The entry goes to the journal without a workspace, which records nothing.
  EXPECT_FALSE(host.state->journal.at(0).first.workspace_id.has_value());

  admitted = true;
  // From here each journal write fails. The change is already on disk by then, so the reply stays
  // a success and adds the warning as a separate member.
  outcome = JournalOutcome::storage_unavailable;
  reply = run("write_file", params_for("write_file", file));
  EXPECT_EQ(reply["journal_warning"], "JOURNAL_STORAGE_UNAVAILABLE");
  // Refused for its zero byte. The refusal would be journalled too, but a failed entry for it does
  // not reach the reply.
  reply = run("write_file", {{"path", file}, {"content", std::string("\0", 1)}});
  EXPECT_FALSE(reply.contains("journal_warning"));
  // The file is left over from the first call of this test, so this one is refused as already
  // existing.
  reply = run("create_file", params_for("create_file", created));  // exists now
  EXPECT_FALSE(reply.contains("journal_warning"));
}

// A folder reached through a link inside the roots: the resolved folder is what is reported,
// asked about and granted.
TEST_F(ChangeActions, LinkedFolderInsideTheRootsIsReportedResolved) {
  host.set_policy(Capability::create_file, PolicySetting::ask);
  // The alias leads to a folder inside the roots, so this link is followed, unlike the ones that
  // lead out.
  fs::create_directory_symlink(root + "/src", root + "/alias");
  util::Json reply = run_answering("create_file", {{"path", root + "/alias/x.txt"}, {"content", "x"}},
                                   ApprovalDecision::allow_session);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["path"], root + "/src/x.txt");
  // The user is shown the place where the file will really be, not the path the request used.
  EXPECT_EQ(last_card->target, root + "/src/x.txt");
  // Granting the resolved folder ties the permission to the folder itself. A grant on the alias
  // would depend on where that link points later.
  EXPECT_EQ(host.grants()[0].scope.path, root + "/src");
  EXPECT_EQ(read(root + "/src/x.txt"), "x");
}

}  // namespace
