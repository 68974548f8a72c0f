// The six memory actions through the executor entry, against a real harness.db and a real git
// repository: the argument checks and their order, the cards and their texts, provenance, and
// what the store receives.
#include "operations/harness_actions_fixture.hpp"
#include "support/wait.hpp"

namespace {

using namespace test_support;
using MemoryActions = HarnessActions;

// Handed to set_policies so that one call moves all six actions to the same policy. A reading
// action missing here would stay on its default, which allows it without a card, and its case in
// the card table would then fail.
const std::vector<Capability> kMemoryCapabilities = {Capability::remember_memory, Capability::promote_memory,
                                                     Capability::recall_memory,   Capability::search_memories,
                                                     Capability::forget_memory,   Capability::list_memories};

// Begins with the quote that closes the refused word, so a case writes the message up to and
// including that word and appends this. For an absent category the case writes both quotes itself
// and takes substr(1), which drops the quote here.
const std::string kInvalidCategory =
    "'. Valid categories are: architecture, convention, environment, decision, gotcha, task_lesson, general";

// remember_memory allowed without a card; answers the record.
util::Json remember(MemoryActions& t, util::Json params) {
  // The policy is opened for this one call and then set to ask, not back to what it was before. A
  // test that had chosen another policy for remember_memory finds ask after calling this helper.
  t.host.set_policy(Capability::remember_memory, PolicySetting::allow);
  util::Json reply = t.run("remember_memory", std::move(params));
  t.host.set_policy(Capability::remember_memory, PolicySetting::ask);
  // An ASSERT would not compile here, since it returns nothing and this function returns a value.
  // After a failed call the test therefore goes on with whatever the reply holds under result.
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  return reply["result"];
}

// Each wrong call must be answered from its arguments or the workspace lookup alone. The table
// fixes the texts, and the second half takes the store away to show which checks come before it is
// opened.
TEST_F(MemoryActions, ArgumentChecksComeFirstAndInOrder) {
  const std::string id = register_repo();
  // With ask on every action, a check that ran after the permission question would leave a waiting
  // entry behind. That is what gives the two expectations at the end of the test their meaning.
  set_policies(kMemoryCapabilities, PolicySetting::ask);
  const std::string ws = "MISSING_ARGUMENT: 'workspace_id' is required";
  const std::string either = "INVALID_ARGUMENT: Either 'memory_id' or both valid 'category' and 'key' must be provided";
  const std::string cursors = "INVALID_ARGUMENT: Cannot specify both before_seq and after_seq";
  // Several calls carry two faults to pin the order. The first has no workspace and a bad category
  // and is told about the workspace; the one with a blank key and empty content is told about the
  // key. A value of the wrong type counts as missing, as with content 5 or workspace_id 7.
  // Categories are compared exactly, so neither a capital letter nor a leading space is forgiven.
  const std::vector<std::tuple<std::string, util::Json, std::string>> cases = {
      {"remember_memory", {{"category", "nope"}}, ws},
      {"remember_memory", {{"workspace_id", id}}, "INVALID_ARGUMENT: Invalid memory category ''" + kInvalidCategory.substr(1)},
      {"remember_memory", {{"workspace_id", id}, {"category", "Decision"}},
       "INVALID_ARGUMENT: Invalid memory category 'Decision" + kInvalidCategory},
      {"remember_memory", {{"workspace_id", id}, {"category", " decision"}},
       "INVALID_ARGUMENT: Invalid memory category ' decision" + kInvalidCategory},
      {"remember_memory", {{"workspace_id", id}, {"category", "decision"}, {"key", "   "}, {"content", ""}},
       "MISSING_ARGUMENT: 'key' is required"},
      {"remember_memory", {{"workspace_id", id}, {"category", "decision"}, {"key", "k"}, {"content", 5}},
       "MISSING_ARGUMENT: 'content' is required"},
      {"promote_memory", {{"memory_id", "m"}}, ws},
      {"promote_memory", {{"workspace_id", id}, {"memory_id", ""}}, "MISSING_ARGUMENT: 'memory_id' is required"},
      {"forget_memory", {{"workspace_id", id}}, "MISSING_ARGUMENT: 'memory_id' is required"},
      {"recall_memory", {{"workspace_id", ""}, {"memory_id", "m"}}, ws},
      {"recall_memory", {{"workspace_id", id}, {"category", "nope"}, {"key", "k"}}, either},
      {"recall_memory", {{"workspace_id", id}, {"category", "gotcha"}}, either},
      {"search_memories", util::Json::object(), ws},
      {"list_memories", {{"workspace_id", 7}}, ws},
      {"list_memories", {{"workspace_id", id}, {"before_seq", 5}, {"after_seq", 1}}, cursors},
      {"list_memories", {{"workspace_id", "ws-x"}}, "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry"},
      {"promote_memory", {{"workspace_id", "ws-x"}, {"memory_id", "m"}},
       "WORKSPACE_NOT_FOUND: Workspace 'ws-x' not found in registry"},
  };
  for (const auto& [action, params, error] : cases) {
    EXPECT_EQ(run(action, params)["error"], error) << action << " " << params.dump();
  }
  // From here the store cannot be opened. The call with both cursors still gets its argument
  // error, so that check does not depend on the store.
  store_down = true;
  EXPECT_EQ(run("list_memories", {{"workspace_id", id}, {"before_seq", 5}, {"after_seq", 1}})["error"], cursors);
  // These calls are well formed, so they get as far as the store. The policies still say ask, yet
  // the storage error arrives without a card: the store is opened before the user is asked.
  for (const auto& action : {"search_memories", "list_memories"})
    EXPECT_EQ(run(action, {{"workspace_id", id}})["error"],
              "HARNESS_STORAGE_UNAVAILABLE: SQLITE_CANTOPEN: unable to open database file");
  // recall with an empty memory_id passes the check and reaches the store.
  EXPECT_EQ(run("recall_memory", {{"workspace_id", id}, {"memory_id", ""}})["error"],
            "HARNESS_STORAGE_UNAVAILABLE: SQLITE_CANTOPEN: unable to open database file");
  // Covers every call above, as nothing clears the host in between. An empty pending list alone
  // would not be enough, because a card that had been raised and had expired would be gone from it
  // too.
  EXPECT_TRUE(host.emissions().empty());
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

// Follows one memory from candidate to active to archived. A call that needs a card is begun with
// start, answered from this thread and only then collected; collecting it first would wait on a
// card nobody answers.
TEST_F(MemoryActions, TheWholeLifecycleByDefaultPolicies) {
  const std::string id = register_repo();
  // remember asks by default.
  auto pending = start("remember_memory", {{"workspace_id", id},
                                           {"category", "convention"},
                                           {"key", "  error-codes "},
                                           {"content", "Errors are CODE: message; password=hunter2"},
                                           {"tags", {"a", 1, nullptr, "", "b"}},
                                           {"confidence", "0.3"},
                                           {"source_event_seq", 3.0}});
  // The parameters waiting behind this card are untidy on purpose: spaces around the key, tags of
  // mixed types, a confidence sent as text and a sequence number sent as a fraction type. The
  // expectations below show what becomes of each.
  auto card = host.answer_next(ApprovalDecision::allow_once);
  ASSERT_TRUE(card);
  util::Json created = pending.get();
  ASSERT_EQ(created["ok"], true) << created.dump();
  // The waiting text shows the key just as it was sent, with its two leading spaces and the
  // trailing one, while the stored record has the trimmed key.
  EXPECT_EQ(activities(), (std::vector<Emission>{{"info", "Waiting for approval to remember [convention] '  error-codes '"}}));
  // A reference into created, not a copy. The recall and search results further down are compared
  // with it, so created must stay alive and unchanged until then.
  const auto& m = created["result"];
  EXPECT_EQ(m["key"], "error-codes");
  // The whole password assignment is replaced, name and value together, and the text before it is
  // kept.
  EXPECT_EQ(m["content"], "Errors are CODE: message; [REDACTED]");
  // The number and the null are not strings and are left out too, so five entries become two.
  EXPECT_EQ(m["tags"], util::Json({"a", "b"}));  // the empty one reached the store and was dropped there
  // The text "0.3" is not parsed as a number; the record gets 1.0 instead.
  EXPECT_EQ(m["confidence"], 1.0);
  // 3.0 is a floating-point value in JSON, and it is dropped without an error, not converted to 3.
  EXPECT_FALSE(m.contains("source_event_seq"));
  // No account is signed in at this point, so the authenticated_account member is absent and the
  // label falls back to a fixed word.
  EXPECT_EQ(m["provenance"], util::Json({{"client_label", "authorized-user"}}));
  EXPECT_EQ(m["lifecycle_state"], "candidate");
  const std::string memory_id = m["memory_id"];

  // Reading actions are allowed: no activity at all.
  host.clear();
  EXPECT_EQ(run("recall_memory", {{"workspace_id", id}, {"memory_id", memory_id}})["result"], m);
  // Recall by category and key does not find a candidate and answers a successful null, although
  // the recall by id just above found the same record. The identical call after the promotion
  // returns it.
  util::Json none = run("recall_memory", {{"workspace_id", id}, {"category", "convention"}, {"key", "error-codes"}});
  EXPECT_EQ(none["ok"], true);
  EXPECT_TRUE(none["result"].is_null());
  // Unlike remember_memory, the search does not refuse an unknown category or a negative limit.
  // Neither one narrows the result here: the record is still found.
  EXPECT_EQ(run("search_memories", {{"workspace_id", id}, {"query", "CODE"}, {"category", "nope"}, {"limit", -1}})
                ["result"],
            util::Json::array({m}));
  // The state filter is compared exactly. An unknown spelling gives an empty list and no error.
  EXPECT_EQ(run("list_memories", {{"workspace_id", id}, {"lifecycle_state", "CANDIDATE"}})["result"]["total_count"], 0);
  EXPECT_EQ(run("list_memories", {{"workspace_id", id}, {"lifecycle_state", "candidate"}})["result"]["total_count"], 1);
  EXPECT_TRUE(activities().empty());

  // promote asks; the card names the registered id even when the root names the workspace.
  auto promoting = start("promote_memory", {{"workspace_id", repo_root()}, {"memory_id", memory_id}});
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_once));
  util::Json promoted = promoting.get();
  ASSERT_EQ(promoted["ok"], true) << promoted.dump();
  EXPECT_EQ(promoted["result"]["lifecycle_state"], "active");
  EXPECT_EQ(activities(), (std::vector<Emission>{
                              {"info", "Waiting for approval to promote memory '" + memory_id + "' in '" + id + "'"}}));
  // The same lookup gave null while the memory was a candidate, so it is the promotion that makes
  // it visible by key.
  EXPECT_EQ(run("recall_memory", {{"workspace_id", id}, {"category", "convention"}, {"key", "error-codes"}})
                ["result"]["memory_id"],
            memory_id);

  // Activities add up from call to call, so the promotion's entry has to go before the next exact
  // comparison.
  host.clear();
  util::Json forgotten = run_answered("forget_memory", {{"workspace_id", id}, {"memory_id", memory_id}, {"reason", " old "}},
                                      ApprovalDecision::allow_once);
  // The reason was sent with a space on both sides and is stored trimmed.
  EXPECT_EQ(forgotten["result"]["archive_reason"], "old");
  EXPECT_EQ(activities(), (std::vector<Emission>{
                              {"info", "Waiting for approval to archive memory '" + memory_id + "' in '" + id + "'"}}));
  // An archived memory is neither active nor candidate, so archiving it a second time fails the
  // lookup and does not count as a success.
  util::Json again = run_answered("forget_memory", {{"workspace_id", id}, {"memory_id", memory_id}},
                                  ApprovalDecision::allow_once);
  EXPECT_EQ(again["error"], "MEMORY_NOT_FOUND: Active or candidate memory '" + memory_id +
                                "' not found in workspace '" + id + "'");
  // No primitive journal entry for any memory action: only the store's own events.
  EXPECT_TRUE(host.state->journal.empty());
  // The pattern also matches recall_memory, so its absence shows that recalls leave no event. The
  // names of search_memories and list_memories end differently and would not be caught by this
  // query. The failed second forget left nothing either, as forget_memory appears once.
  EXPECT_EQ(store->with_connection([](sqlite3* db) {
    // An aggregate without GROUP BY gives exactly one row, so a single step is enough.
    auto st = sqlite::prepare(db, "SELECT group_concat(tool_name) FROM events WHERE tool_name LIKE '%memory'");
    (void)st->step();
    return st->column_text(0);
  }),
            "remember_memory,promote_memory,forget_memory");
}

// The two provenance fields are taken at different moments. client_label comes from the acting
// account, fixed before the question; authenticated_account comes from the settings when the store
// is called. A sign-out in between separates them.
TEST_F(MemoryActions, ProvenanceFollowsTheSignedInAccountAtTheStoreCall) {
  const std::string id = register_repo();
  {
    // The lock lives in its own block so that it is released before the action runs and reads the
    // settings.
    std::lock_guard lock(host.state->mutex);
    host.state->settings.github_login = "octocat";
  }
  util::Json signed_in = remember(*this, {{"workspace_id", id}, {"category", "gotcha"}, {"key", "k1"}, {"content", "c"}});
  EXPECT_EQ(signed_in["provenance"], util::Json({{"authenticated_account", "octocat"}, {"client_label", "octocat"}}));

  // Signed out during the wait: the acting account was fixed before, the login is read at the call.
  auto pending = start("remember_memory", {{"workspace_id", id}, {"category", "gotcha"}, {"key", "k2"}, {"content", "c"}});
  // Waiting for the card makes sure the acting account has been fixed already. Without the wait
  // the sign-out could come first, and the label would be the fallback instead of the login.
  ASSERT_TRUE(test_support::eventually([&] { return !host.approvals.list_pending().empty(); }));
  {
    std::lock_guard lock(host.state->mutex);
    host.state->settings.github_login.reset();
  }
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_once));
  util::Json signed_out = pending.get();
  EXPECT_EQ(signed_out["result"]["provenance"], util::Json({{"client_label", "octocat"}}));
}

// Each refusal is checked for its reply and its two activities, then the store is checked once for
// all of them. After that the test turns to what a session grant covers and what a deny policy
// answers.
TEST_F(MemoryActions, CardsDenialsTimeoutsAndGrants) {
  const std::string id = register_repo();
  set_policies(kMemoryCapabilities, PolicySetting::ask);
  // The helper leaves remember_memory on ask, which is the policy the table needs. The memory
  // stays a candidate, so the later promotion can succeed.
  const std::string mem = remember(*this, {{"workspace_id", id}, {"category", "gotcha"}, {"key", "k"}, {"content", "c"}})
                              ["memory_id"];
  host.clear();
  struct Case {
    std::string action;
    util::Json params;
    // Without a value the card is left unanswered and runs into its timeout.
    std::optional<ApprovalDecision> answer;
    std::vector<Emission> activities;
  };
  // The subject of the closing line depends on the action: remember quotes the key as sent,
  // promote and forget quote the memory id, and the reading actions name the workspace id without
  // quotes. The last case passes the root path and still expects the registered id.
  const std::vector<Case> cases = {
      {"remember_memory", {{"workspace_id", id}, {"category", "decision"}, {"key", " k "}, {"content", "c"}},
       ApprovalDecision::deny,
       {{"info", "Waiting for approval to remember [decision] ' k '"}, {"error", "Denied remember_memory for ' k '"}}},
      {"remember_memory", {{"workspace_id", id}, {"category", "decision"}, {"key", "k"}, {"content", "c"}},
       std::nullopt,
       {{"info", "Waiting for approval to remember [decision] 'k'"},
        {"error", "Approval timed out for remember_memory for 'k'"}}},
      {"promote_memory", {{"workspace_id", id}, {"memory_id", mem}}, ApprovalDecision::deny,
       {{"info", "Waiting for approval to promote memory '" + mem + "' in '" + id + "'"},
        {"error", "Denied promote_memory for '" + mem + "'"}}},
      {"forget_memory", {{"workspace_id", id}, {"memory_id", mem}}, std::nullopt,
       {{"info", "Waiting for approval to archive memory '" + mem + "' in '" + id + "'"},
        {"error", "Approval timed out for forget_memory for '" + mem + "'"}}},
      {"recall_memory", {{"workspace_id", id}, {"memory_id", mem}}, ApprovalDecision::deny,
       {{"info", "Waiting for approval to recall memory for '" + id + "'"}, {"error", "Denied recall_memory for " + id}}},
      {"search_memories", {{"workspace_id", id}}, std::nullopt,
       {{"info", "Waiting for approval to search memories in '" + id + "'"},
        {"error", "Approval timed out for search_memories for " + id}}},
      {"list_memories", {{"workspace_id", repo_root()}}, ApprovalDecision::deny,
       {{"info", "Waiting for approval to list memories in '" + id + "'"}, {"error", "Denied list_memories for " + id}}},
  };
  for (const auto& c : cases) {
    host.clear();
    util::Json reply = run_answered(c.action, c.params, c.answer);
    EXPECT_EQ(reply["error"], c.answer ? "USER_DENIED: Action was denied by user"
                                       : "APPROVAL_TIMEOUT: Request was not approved within 60 seconds")
        << c.action;
    EXPECT_EQ(activities(), c.activities) << c.action;
  }
  // Nothing changed by the refusals.
  EXPECT_EQ(store->with_connection([](sqlite3* db) {
    // Joins the row count and the state into one text, so "1candidate" says that the table holds
    // one row and that it was neither promoted nor archived.
    auto st = sqlite::prepare(db, "SELECT COUNT(*) || lifecycle_state FROM memories");
    (void)st->step();
    return st->column_text(0);
  }),
            "1candidate");

  // A session grant on promote covers that workspace only.
  host.clear();
  util::Json granted = run_answered("promote_memory", {{"workspace_id", id}, {"memory_id", mem}},
                                    ApprovalDecision::allow_session);
  EXPECT_EQ(granted["ok"], true) << granted.dump();
  ASSERT_EQ(host.grants().size(), 1u);
  EXPECT_EQ(host.grants()[0].capability, Capability::promote_memory);
  // The grant is tied to the workspace's root path, not to its id or to the memory being promoted.
  EXPECT_EQ(host.grants()[0].scope.path, repo_root());
  // The policy is still ask. That the store's answer arrives at all shows that the grant stood in
  // for a card.
  util::Json second = run("promote_memory", {{"workspace_id", id}, {"memory_id", mem}});  // no card: the store answers
  EXPECT_EQ(second["error"], "INVALID_LIFECYCLE_STATE: Memory '" + mem +
                                 "' is in state 'active', only 'candidate' memories can be promoted");
  const std::string other = register_dir(root + "/other", "other");
  auto elsewhere = start("promote_memory", {{"workspace_id", other}, {"memory_id", mem}});
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_once)) << "another workspace asks again";
  // The memory exists, but the lookup is bound to the workspace, so from another one it is
  // reported as not found.
  EXPECT_EQ(elsewhere.get()["error"],
            "MEMORY_NOT_FOUND: Memory '" + mem + "' not found in workspace '" + other + "'");

  // A deny policy blocks with the permission layer's text.
  host.set_policy(Capability::forget_memory, PolicySetting::deny);
  host.clear();
  const std::string text = "Action 'forget_memory' is denied by your local desktop policy.";
  EXPECT_EQ(run("forget_memory", {{"workspace_id", id}, {"memory_id", mem}})["error"], "USER_DENIED: " + text);
  // One entry and no waiting line: a denied action does not get as far as a card.
  EXPECT_EQ(activities(), (std::vector<Emission>{{"error", "Blocked forget_memory: " + text}}));
}

}  // namespace
