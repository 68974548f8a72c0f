// Dispatch of operation envelopes: every check in its order with its text, the storage refusal,
// the message sequence of a new operation, repeats answered from the journal, and refusals by
// the journal.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/dispatch_fixture.hpp"
#include "bridge/envelope.hpp"

namespace bridge_test {
namespace {

// The 9 characters in the middle bring in upper case, digits and the four punctuation marks that
// ids may hold: 100 + 9 + 19 = 128. One string thus tests the longest length and the character set
// together, and a single extra "a" makes the 129-byte case.
const std::string kValidId = std::string(100, 'a') + "ABZ09._:-" + std::string(19, 'z');  // 128 bytes

// One row of the table: `change` spoils a valid envelope in place, and a null `message` means the
// result must still be accepted.
struct EnvelopeCase {
  const char* name;
  std::function<void(util::Json&)> change;
  const char* message;  // none: the envelope passes
};

// Each change is made after the fingerprint was computed and nothing computes it again. Changed
// params therefore end in a mismatch, while new ids or an extra key must still pass, so neither
// may count towards the fingerprint. Version 1.0 is refused although it equals 1 as a number: the
// JSON type matters as well as the value.
TEST_F(DispatchFixture, EnvelopeChecksRefuseInTheirOrderWithTheirTexts) {
  ASSERT_EQ(kValidId.size(), 128u);
  const std::vector<EnvelopeCase> cases = {
      {"version 2", [](util::Json& e) { e["protocol_version"] = 2; }, bridge::kUnsupportedVersion},
      {"version 1.0", [](util::Json& e) { e["protocol_version"] = 1.0; }, bridge::kUnsupportedVersion},
      {"version \"1\"", [](util::Json& e) { e["protocol_version"] = "1"; }, bridge::kUnsupportedVersion},
      {"version -1", [](util::Json& e) { e["protocol_version"] = -1; }, bridge::kUnsupportedVersion},
      {"no version", [](util::Json& e) { e.erase("protocol_version"); }, bridge::kUnsupportedVersion},
      {"bad version and bad id",
       [](util::Json& e) {
         // Two faults at once: getting the version text back shows that the version is checked
         // before the ids.
         e["protocol_version"] = 2;
         e["operation_id"] = "";
       },
       bridge::kUnsupportedVersion},
      {"empty operation id", [](util::Json& e) { e["operation_id"] = ""; }, bridge::kInvalidOperationId},
      {"missing operation id", [](util::Json& e) { e.erase("operation_id"); }, bridge::kInvalidOperationId},
      {"numeric operation id", [](util::Json& e) { e["operation_id"] = 7; }, bridge::kInvalidOperationId},
      {"129 bytes", [](util::Json& e) { e["operation_id"] = kValidId + "a"; }, bridge::kInvalidOperationId},
      {"slash", [](util::Json& e) { e["operation_id"] = "op/1"; }, bridge::kInvalidOperationId},
      {"non-ASCII letter", [](util::Json& e) { e["operation_id"] = "op-\u00e9"; }, bridge::kInvalidOperationId},
      {"bad request id", [](util::Json& e) { e["request_id"] = "req 1"; }, bridge::kInvalidRequestId},
      {"missing request id", [](util::Json& e) { e.erase("request_id"); }, bridge::kInvalidRequestId},
      {"fingerprint of other params", [](util::Json& e) { e["params"] = {{"x", 1}}; }, bridge::kFingerprintMismatch},
      {"upper-case fingerprint",
       [](util::Json& e) {
         // The same digest in capitals must not match, so the comparison is exact to the letter
         // case. The row needs a fingerprint with at least one letter, because toupper leaves
         // digits alone. The cast to unsigned char is required, as toupper is undefined for
         // negative char values.
         std::string f = e["request_fingerprint"];
         for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e["request_fingerprint"] = f;
       },
       bridge::kFingerprintMismatch},
      {"128-byte ids", [](util::Json& e) { e["operation_id"] = e["request_id"] = kValidId; }, nullptr},
      {"unknown keys ignored", [](util::Json& e) { e["extra"] = {1, 2}; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for each row keeps one row's damage out of the next.
    util::Json e = envelope("op-check", "get_device_info");
    c.change(e);
    auto read = bridge::read_operation_dispatch(e);
    if (c.message == nullptr) {
      EXPECT_TRUE(read.has_value());
      continue;
    }
    // Must be fatal: read.error() below may only be used when there is no value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (bridge::EnvelopeRefusal{"INVALID_OPERATION_ENVELOPE", c.message}));
  }

  // Through dispatch: one error message naming neither the operation nor the request, nothing
  // journalled.
  util::Json bad = envelope("op-bad", "get_device_info");
  bad["request_id"] = "";
  dispatch(bad);
  // Read without waiting, so the refusal has to be sent before dispatch returns. Comparing the
  // whole list also proves that no second message went out.
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{
                              R"({"error":{"code":"INVALID_OPERATION_ENVELOPE","message":"Invalid or missing request_id"},"type":"error"})"}));
  // The outer layer says that the lookup worked, the inner one whether there is a record; only the
  // inner one may be empty here.
  EXPECT_FALSE(durable(coordinator->shared->store.get("op-bad")).value());
}

// An unusable created_at does not refuse the envelope, it reads as 0. Only a JSON integer that
// fits in 64 signed bits is kept: 9223372036854775807 survives, one more gives 0 instead of
// wrapping to a negative number, and 3.0 and "12" are not converted.
TEST_F(DispatchFixture, EnvelopeFieldsReadAsTheWireSays) {
  struct CreatedAt {
    util::Json value;
    std::int64_t read;
  };
  for (const auto& c : std::vector<CreatedAt>{{util::Json(-5), -5},
                                              {util::Json(9223372036854775807LL), 9223372036854775807LL},
                                              {util::Json(9223372036854775808ULL), 0},
                                              {util::Json(3.0), 0},
                                              {util::Json("12"), 0}}) {
    util::Json e = envelope("op-t", "get_device_info");
    // Set after fingerprinting, and the envelope must still be read, so created_at is not covered
    // by the fingerprint.
    e["created_at"] = c.value;
    auto read = bridge::read_operation_dispatch(e);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->created_at, c.read) << c.value.dump();
  }
  // Without params: fingerprinted over null, dispatched with null params.
  auto bare = bridge::read_operation_dispatch(envelope("op-n", "get_device_info", std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->params.is_null());
}

TEST_F(DispatchFixture, UnopenedOperationStoreIsRefusedWithItsText) {
  auto a = app();
  // Only this copy of the handle gets the failing getter. The envelope is valid, so the refusal
  // can come from nowhere but the storage step, and the getter's text must reappear whole behind
  // the fixed prefix.
  a.coordinator = []() -> Result<std::shared_ptr<operations::OperationCoordinator>> {
    return fail("DB_INIT_ERROR: Failed to open harness database at /x: unable to open database file");
  };
  bridge::dispatch_operation(a, envelope("op-1", "get_device_info"), sink.outbound());
  EXPECT_EQ(sink.texts(),
            (std::vector<std::string>{
                R"({"error":{"code":"OPERATION_STORAGE_UNAVAILABLE","message":"Harness storage unavailable: DB_INIT_ERROR: Failed to open harness database at /x: unable to open database file"},"type":"error"})"}));
}

TEST_F(DispatchFixture, NewOperationIsAcceptedThenRunsToItsTerminalMessage) {
  dispatch(envelope("op-1", "get_device_info"));
  // The action runs on the runtime's own time; without this wait the count of three texts below
  // would depend on timing.
  auto terminal = sink.wait_terminal("op-1");
  ASSERT_TRUE(terminal);
  auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            R"({"type":"operation_accepted","protocol_version":1,"operation_id":"op-1","request_id":"req-op-1","state":"created","accepted_at":1700000000000})");
  EXPECT_EQ(sink.sequence("op-1"),
            (std::vector<std::string>{"operation_accepted", "operation_state:running", "operation_terminal"}));
  EXPECT_EQ((*terminal)["state"], "completed");
  EXPECT_EQ((*terminal)["result"]["device_id"], "device-1");
  EXPECT_EQ((*terminal)["error"], nullptr);
  // Checked as soon as the terminal message is seen, so the scheduler has to let go of the
  // operation before that message is sent.
  EXPECT_FALSE(coordinator->scheduler_holds("op-1"));
  EXPECT_TRUE(activities("error").empty());
}

}  // namespace
}  // namespace bridge_test

namespace bridge_test {
namespace {

// The ask policy parks the operation on an approval card, which gives a stable point at which to
// repeat it in the middle of its life.
TEST_F(DispatchFixture, RepeatsAreAnsweredFromTheJournalAndNeverRunTwice) {
  host.set_policy(permissions::Capability::get_device_info, permissions::PolicySetting::ask);
  const util::Json first = envelope("op-1", "get_device_info");
  dispatch(first);
  // Without this wait a repeat could overtake the run and be answered with an earlier state than
  // waiting_approval.
  ASSERT_TRUE(sink.wait([](const auto& texts) { return texts.size() == 2; }));  // accepted, waiting_approval

  // While it waits: the same envelope, and the same request under another operation id.
  dispatch(first);
  // "req-op-1" is the request id the envelope helper gave op-1 by default. Action and params are
  // equal too, so the fingerprint matches and the journal can recognise the request under its new
  // operation id.
  util::Json retry = envelope("op-2", "get_device_info", util::Json::object(), "req-op-1");
  dispatch(retry);
  auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 4u);
  const std::string waiting =
      R"({"type":"operation_accepted","protocol_version":1,"operation_id":"op-1","request_id":"req-op-1","state":"waiting_approval","accepted_at":1700000000000})";
  // The repeat reports the present state, not the "created" of the first acceptance, and the
  // answer to op-2 names op-1, the operation that really exists.
  EXPECT_EQ(texts[2], waiting);
  EXPECT_EQ(texts[3], waiting);
  EXPECT_FALSE(durable(coordinator->shared->store.get("op-2")).value());

  ASSERT_TRUE(host.answer_next(permissions::ApprovalDecision::allow_once));
  ASSERT_TRUE(sink.wait_terminal("op-1"));
  // The terminal message is the last one of op-1, so from here on the sink holds only the answers
  // to the repeats.
  sink.clear();

  // After it finished: its terminal message, again without a run.
  dispatch(first);
  dispatch(retry);
  texts = sink.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], texts[1]);
  auto terminal = util::Json::parse(texts[0]);
  EXPECT_EQ(terminal["type"], "operation_terminal");
  EXPECT_EQ(terminal["operation_id"], "op-1");
  EXPECT_EQ(terminal["state"], "completed");
  // Stops the runtime before the activities are read, so that a wrongly started second run has
  // less chance to go unnoticed. TearDown calls shutdown again on the same runtime, so it has to
  // bear being called twice.
  runtime::shutdown(*rt);
  // One line for each step of a single run; a second run would add to this list.
  EXPECT_EQ(activities("info"),
            (std::vector<std::string>{"Waiting for approval to inspect device info", "Approved once: get_device_info",
                                      "Inspected device capabilities & roots"}));
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

// All twelve are dispatched before the first wait, more than the 8 given to make_runtime, so they
// overlap. Only the order within one operation is checked; messages of different operations may
// interleave freely.
TEST_F(DispatchFixture, OperationsInFlightTogetherEachKeepTheirOwnOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("op-" + std::to_string(i));
  for (const auto& id : ids) dispatch(envelope(id, "get_device_info"));
  for (const auto& id : ids) ASSERT_TRUE(sink.wait_terminal(id)) << id;
  for (const auto& id : ids) {
    auto seq = sink.sequence(id);
    // Guards front() and back() against an empty sequence, and with two entries they cannot be the
    // same message.
    ASSERT_GE(seq.size(), 2u) << id;
    EXPECT_EQ(seq.front(), "operation_accepted") << id;
    EXPECT_EQ(seq.back(), "operation_terminal") << id;
    // The ends of the sequence would look right even with a duplicate in between, hence the
    // counts.
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "operation_accepted"), 1) << id;
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "operation_terminal"), 1) << id;
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "operation_state:running"), 1) << id;
    EXPECT_FALSE(coordinator->scheduler_holds(id)) << id;
  }
}

TEST_F(DispatchFixture, TheJournalsRefusalIsForwardedUnchanged) {
  dispatch(envelope("op-1", "get_device_info"));
  ASSERT_TRUE(sink.wait_terminal("op-1"));
  // Leaves only the answer to the reused request id. Unlike the op-2 retry in the repeat test, the
  // params differ here, so the fingerprint does too and the journal refuses instead of replaying
  // op-1.
  sink.clear();
  // The same request id with other params.
  dispatch(envelope("op-3", "get_device_info", util::Json{{"verbose", true}}, "req-op-1"));
  EXPECT_EQ(
      sink.texts(),
      (std::vector<std::string>{
          R"({"error":{"code":"OPERATION_ACCEPT_REJECTED","message":"IDEMPOTENCY_CONFLICT: request_id was already used with a different request fingerprint"},"type":"error"})"}));
}

TEST_F(DispatchFixture, AnUnknownActionIsJournalledAndFailsWhenItRuns) {
  // Action names are matched by exact case, so this is not read_file. The envelope check does not
  // look at the name, which is why the operation is accepted first.
  dispatch(envelope("op-x", "Read_File", util::Json{{"path", root}}));
  auto terminal = sink.wait_terminal("op-x");
  ASSERT_TRUE(terminal);
  // No running state in between: the action is rejected before the operation counts as started.
  EXPECT_EQ(sink.sequence("op-x"), (std::vector<std::string>{"operation_accepted", "operation_terminal"}));
  EXPECT_EQ((*terminal)["state"], "failed");
  EXPECT_EQ((*terminal)["error"], (util::Json{{"code", "EXECUTION_FAILED"}, {"message", "Unsupported action 'Read_File'"}}));
}

TEST_F(DispatchFixture, AnUnresolvableTrustContextIsToldAndTheOperationStillRuns) {
  const std::string fail_closed =
      "TRUST_POLICY_FAIL_CLOSED: TRUST_POLICY_STORAGE_UNAVAILABLE: Harness storage is unavailable; using Guarded "
      "behavior";
  // Only the executor host's access to the harness store fails. The coordinator has its own store
  // on the same file, so both operations can still be journalled and read back below.
  harness_down = true;
  dispatch(envelope("op-1", "get_device_info"));
  dispatch(envelope("op-2", "get_device_info", std::nullopt));
  for (const auto* id : {"op-1", "op-2"}) {
    auto terminal = sink.wait_terminal(id);
    ASSERT_TRUE(terminal) << id;
    EXPECT_EQ((*terminal)["state"], "completed");
    // With no trust context there is no workspace to record, whether params were empty or absent.
    EXPECT_EQ(durable(coordinator->shared->store.get(id)).value()->workspace_id, std::nullopt);
  }
  EXPECT_EQ(activities("error"), (std::vector<std::string>{fail_closed, fail_closed}));

  // A registered workspace whose folder is gone has no authority to build: the same road, told
  // again for a repeat of the envelope.
  harness_down = false;
  host.clear();
  const auto gone = register_dir(make_dir("gone"));
  // Registered first and removed afterwards, so the record outlives its folder. fs::remove deletes
  // only an empty directory, which this one is.
  fs::remove(gone.canonical_root);
  const util::Json e = envelope("op-3", "get_device_info", util::Json{{"workspace_id", gone.workspace_id}});
  dispatch(e);
  ASSERT_TRUE(sink.wait_terminal("op-3"));
  // The workspace id is kept in the journal even though no authority could be built from it.
  EXPECT_EQ(durable(coordinator->shared->store.get("op-3")).value()->workspace_id, gone.workspace_id);
  // The finished operation is not run again, yet its trust context is resolved once more before
  // the journal answers, hence the second error.
  dispatch(e);
  auto errors = activities("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("TRUST_POLICY_FAIL_CLOSED: SCOPE_CONFIG_INVALID: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with("; using Guarded behavior")) << errors[0];
  EXPECT_EQ(errors[1], errors[0]);
}

TEST_F(DispatchFixture, TheWorkspacesTrustContextConfinesTheAction) {
  const auto workspace = register_dir(make_dir("w"));
  const std::string other = make_dir("other");
  ASSERT_TRUE(test_support::write_file(fs::path(other) / "notes.txt", "hello\n"));
  const std::string file = other + "/notes.txt";

  // Outside a workspace the Allowed Roots apply; admitted to one, its workspace scope does.
  dispatch(envelope("op-free", "read_file", util::Json{{"path", file}}));
  // Same file, same action: only the workspace id differs. The file lies in "other", a sibling of
  // "w" under the one allowed root, so the root admits it and the workspace scope does not.
  dispatch(envelope("op-ws", "read_file", util::Json{{"path", file}, {"workspace_id", workspace.workspace_id}}));
  auto free = sink.wait_terminal("op-free");
  auto confined = sink.wait_terminal("op-ws");
  ASSERT_TRUE(free && confined);
  EXPECT_EQ((*free)["state"], "completed");
  EXPECT_EQ((*free)["result"]["content"], "hello\n");
  EXPECT_EQ((*confined)["state"], "failed");
  EXPECT_EQ((*confined)["error"]["code"], "PATH_OUTSIDE_ALLOWED_ROOT");
  // Rules out that op-ws was refused merely because its trust context failed to resolve. Other
  // error activities, such as the blocked read, are allowed.
  for (const auto& text : activities("error")) EXPECT_FALSE(text.starts_with("TRUST_POLICY_FAIL_CLOSED")) << text;
}

}  // namespace
}  // namespace bridge_test
