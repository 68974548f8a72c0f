// Golden bytes and hashes of the state objects, the policy text and the plan text: these are
// formats that another implementation must reproduce byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness/retention/decimal.hpp"
#include "harness/retention/plan_hash.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/state_hash.hpp"
#include "util/hash.hpp"

namespace harness::governance {
namespace {

// Pins the exact text and SHA-256 of memory, task, checkpoint and event rows, of the default
// policy and of a plan, so that a changed byte in a writer fails here. The two builder functions
// return a fresh, fully known object on each call, and a test alters a copy to show what a single
// difference does to text or hash. Where both text and hash are compared, a failure tells whether
// the serialised form or only the digest moved. The event id parser is checked too, with a table
// of accepted and refused ids. No test touches a database or depends on another.
MemoryStateRow golden_memory() {
  MemoryStateRow m;
  m.memory_id = "mem_1";
  m.workspace_id = "ws_1";
  m.checkpoint_id = "cp_1";
  m.category = "gotcha";
  m.key = "k";
  m.content = "line\nnext\x1f\"q\"\\ \xc3\xa9/\x7f";
  m.tags_json = R"(["a"])";
  m.source_event_seq = 42;
  m.confidence = 0.000001;
  m.provenance_json = "{}";
  m.lifecycle_state = "candidate";
  m.is_active = false;
  m.created_at = "100";
  m.updated_at = "200";
  return m;
}

TEST(StateHashGolden, MemoryBytesAndHash) {
  // Members stand in a fixed order without white space, and the optionals the builder leaves unset
  // appear as null. tags_json is written as a string holding escaped JSON, not as a nested array.
  const std::string expected =
      R"({"memory_id":"mem_1","workspace_id":"ws_1","task_id":null,"checkpoint_id":"cp_1","category":"gotcha",)"
      R"("key":"k","content":"line\nnext\u001f\"q\"\\ )"
      "\xc3\xa9/\x7f"
      R"(","tags_json":"[\"a\"]","source_event_seq":42,"confidence":1e-6,"provenance_json":"{}",)"
      R"("lifecycle_state":"candidate","supersedes_memory_id":null,"is_active":false,"created_at":"100",)"
      R"("updated_at":"200","archived_at":null,"archive_reason":null})";
  EXPECT_EQ(memory_state_json(golden_memory()), expected);
  EXPECT_EQ(compute_memory_state_sha256(golden_memory()),
            "da1df4326d2d6ace8d5f3fcd2aaffa8bdf425d28a0d0e936998fa3e73ad331b5");
}

TEST(StateHashGolden, TaskCheckpointEventHashes) {
  // The initialisers are positional, so a member added to or moved within TaskStateRow shifts the
  // values after it and can change this hash.
  TaskStateRow t{"task_1", "ws_1", "T", "O", "completed", "{}", R"({"kind":"x"})", std::nullopt, "done",
                 std::nullopt, "1", "2", "3"};
  EXPECT_EQ(compute_task_state_sha256(t), "70bfb01fb305bcd1a62f7178f95d63fc1487c2d1595b1735f4239d5370fad60e");

  CheckpointStateRow c{"cp_1", "ws_1", "task_1", 1, "manual", 2, "{}", 0, "healthy", "s", std::nullopt, "5"};
  EXPECT_EQ(checkpoint_state_json(c),
            R"({"checkpoint_id":"cp_1","workspace_id":"ws_1","task_id":"task_1","checkpoint_seq":1,)"
            R"("trigger_kind":"manual","snapshot_schema_version":2,"dev_state_json":"{}","journal_event_seq":0,)"
            R"("journal_health":"healthy","observed_summary":"s","client_note":null,"created_at":"5"})");
  EXPECT_EQ(compute_checkpoint_state_sha256(c), "0acc2394a19f6e6533948df7a8b704db767e64d35e035eba4156ea9cd369d863");

  // Negative numbers and the tab, carriage return, backspace and form feed characters are covered
  // by the hash alone, so a mismatch here does not show which byte differs. Compare event JSON by
  // hand to find it.
  EventStateRow e{-7,           "evt_a",      "ws_1",       std::nullopt, "9",          "mutation", "t",
                  "r",          "succeeded",  "[]",         std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  -1,           0,            "\t\r\b\f",   std::nullopt, "{}"};
  EXPECT_EQ(compute_event_state_sha256(e), "c05e6c590fccd6121167f9d855661ec2580bc83d78931629f6d45d090d36cbaf");
}

TEST(StateHashGolden, ConfidenceFloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  // The float form is part of the hashed bytes. Whole values keep ".0", negative zero keeps its
  // sign, 0.00001 stays positional while 0.000001 becomes 1e-6, and 1e16 takes an explicit plus.
  // NaN and infinity have no JSON number and become null.
  const Case cases[] = {
      {1.0, "1.0"},          {0.25, "0.25"},      {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {0.0, "0.0"},          {-0.0, "-0.0"},      {2.5e-7, "2.5e-7"},   {100000.0, "100000.0"},
      {1e16, "1e+16"},       {123456789012345.0, "123456789012345.0"},  {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    MemoryStateRow m = golden_memory();
    m.confidence = c.value;
    const std::string json = memory_state_json(m);
    // The trailing comma ends the number, so expecting 0.1 cannot be satisfied by a longer value
    // such as 0.12.
    EXPECT_NE(json.find(std::string(R"("confidence":)") + c.text + ","), std::string::npos) << c.text << " in " << json;
  }
}

TEST(StateHashGolden, EachMemberChangesTheHashAndNullIsNeverLeftOut) {
  const std::string base = compute_memory_state_sha256(golden_memory());
  // Starts from a new golden row, so that the only difference from base is task_id going from null
  // to a value.
  MemoryStateRow with_task = golden_memory();
  with_task.task_id = "task_1";
  EXPECT_NE(compute_memory_state_sha256(with_task), base);
  EXPECT_NE(memory_state_json(golden_memory()).find(R"("task_id":null)"), std::string::npos);
  MemoryStateRow updated = golden_memory();
  updated.updated_at = "201";
  EXPECT_NE(compute_memory_state_sha256(updated), base);
  MemoryStateRow active = golden_memory();
  active.is_active = true;
  EXPECT_NE(memory_state_json(active).find(R"("is_active":true)"), std::string::npos);
}

TEST(EventRecordIds, ParseTable) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> seq;
    const char* error;
  };
  // Only the part before the first colon is parsed, so "42:anything:else" gives 42 and a bare "42"
  // works as well. A leading plus or minus is allowed, but a sign without digits is an invalid
  // digit, not an empty input. The last four rows sit on and one past both ends of the signed
  // 64-bit range.
  const Case cases[] = {
      {"42:evt_x", 42, ""},
      {"42", 42, ""},
      {"42:anything:else", 42, ""},
      {"+42:evt_x", 42, ""},
      {"-3:evt", -3, ""},
      {":evt_x", std::nullopt, kParseEmpty},
      {"", std::nullopt, kParseEmpty},
      {"4 2:evt", std::nullopt, kParseInvalidDigit},
      {"+:evt", std::nullopt, kParseInvalidDigit},
      {"-", std::nullopt, kParseInvalidDigit},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"9223372036854775808", std::nullopt, kParseTooLarge},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"-9223372036854775809", std::nullopt, kParseTooSmall},
  };
  for (const auto& c : cases) {
    auto parsed = parse_event_seq(c.id);
    if (c.seq) {
      // Has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << c.id << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.seq) << c.id;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.id;
      EXPECT_EQ(parsed.error(), c.error) << c.id;
    }
  }
}

TEST(PolicyGolden, TextAndHash) {
  const RetentionPolicy defaults;
  // The text follows its own member order, not the alphabetical one, and the hash below depends on
  // that order.
  EXPECT_EQ(policy_text(defaults),
            R"({"candidate_memory_ttl_days":30,"superseded_memory_ttl_days":90,"archived_memory_ttl_days":180,)"
            R"("completed_task_ttl_days":90,"abandoned_task_ttl_days":30,"checkpoint_ttl_days":90,)"
            R"("event_ttl_days":180,"protect_referenced_evidence":true,"hard_delete_enabled":false})");
  EXPECT_EQ(compute_policy_sha256(defaults), "fd396e9683a3cd29d102598c487de64536344d62d5eea4eb1f69d5898c181192");

  // Member order and white space of the input do not matter.
  auto a = read_policy_text(R"({"hard_delete_enabled":false,"event_ttl_days":7,"protect_referenced_evidence":true})");
  // Same three members as a, but reordered and with spaces, newlines and a trailing tab around
  // them.
  auto b = read_policy_text(" {\n \"protect_referenced_evidence\" : true , \"event_ttl_days\":7,\"hard_delete_enabled\":false}\t");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // hard_delete_enabled came first in the input and comes last here, so the text is rebuilt from
  // the parsed policy. Day limits missing from the input stay unset and are left out, unlike the
  // state rows, which write null.
  EXPECT_EQ(policy_text(*a), R"({"event_ttl_days":7,"protect_referenced_evidence":true,"hard_delete_enabled":false})");
  EXPECT_EQ(compute_policy_sha256(*a), "b9d9a20da3ac19ecebf742439b6585d2daad0059c57036f0be92ccb221102535");
  EXPECT_EQ(compute_policy_sha256(*b), compute_policy_sha256(*a));
}

CanonicalPlanV1 golden_plan() {
  CanonicalPlanV1 p;
  p.plan_run_id = "run_1";
  p.workspace_id = "ws_1";
  p.policy_id = "default";
  p.evaluated_at = "+0100";
  p.effective_policy_version = 0;
  // Deliberately not the digest of the policy text below: the expected JSON shows that the plan
  // carries both values as given.
  p.effective_policy_sha256 = "abc";
  p.effective_policy_json = R"({"event_ttl_days":7,"protect_referenced_evidence":true,"hard_delete_enabled":false})";
  p.policy_persisted = false;
  return p;
}

TEST(PlanHashGolden, EmptyPlan) {
  const CanonicalPlanV1 p = golden_plan();
  // The policy is embedded as an escaped string, and a plan without actions still writes an empty
  // array.
  EXPECT_EQ(canonical_plan_json(p),
            R"({"plan_run_id":"run_1","workspace_id":"ws_1","policy_id":"default","evaluated_at":"+0100",)"
            R"("effective_policy_version":0,"effective_policy_sha256":"abc","effective_policy_json":)"
            R"("{\"event_ttl_days\":7,\"protect_referenced_evidence\":true,\"hard_delete_enabled\":false}",)"
            R"("policy_persisted":false,"actions":[]})");
  EXPECT_EQ(compute_canonical_plan_sha256(p), "3ec3d9195a11b6333df0dbd62d5fe9e3e263e57068e1f24e674d7e96dd265502");
}

TEST(PlanHashGolden, ActionsNullStateEmptyHashAndOrder) {
  CanonicalPlanV1 p = golden_plan();
  // The first action has no state and an empty hash, the second has both, so one digest covers
  // either form.
  p.actions = {{"event", "3:evt_b", std::nullopt, "protected", "RETENTION_PROTECTED_BY_REFERENCE",
                R"(["transitive_dependency_graph"])", ""},
               {"memory", "m", "archived", "eligible", "ARCHIVED_TTL_EXPIRED", "[]", "ff"}};
  EXPECT_EQ(compute_canonical_plan_sha256(p), "79c90c975a3948cbe654e7056994f7694bbdbdcbbf89afff73b8e8ffac3225a0");

  CanonicalPlanV1 swapped = p;
  // Action order is part of the hash: the same two actions the other way round must not give the
  // same digest.
  std::swap(swapped.actions[0], swapped.actions[1]);
  EXPECT_NE(compute_canonical_plan_sha256(swapped), compute_canonical_plan_sha256(p));

  // One member changed anywhere changes the hash.
  CanonicalPlanV1 persisted = p;
  persisted.policy_persisted = true;
  CanonicalPlanV1 reason = p;
  reason.actions[1].reason_code = "CANDIDATE_TTL_EXPIRED";
  CanonicalPlanV1 run = p;
  run.plan_run_id = "run_2";
  // The three copies differ from p in a flag, in a field of the second action and in the run id,
  // which covers the header as well as the list.
  for (const auto* changed : {&persisted, &reason, &run})
    EXPECT_NE(compute_canonical_plan_sha256(*changed), compute_canonical_plan_sha256(p));
}

}  // namespace
}  // namespace harness::governance
