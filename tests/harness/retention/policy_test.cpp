// Policy revisions on a real harness.db: versions, hashes, the journal event, the reader's texts
// and the refusals.
#include <gtest/gtest.h>

#include "harness/retention/policy.hpp"
#include "retention_fixture.hpp"

namespace retention_test {
namespace {

using namespace harness::governance;

// Checks how retention policies are stored as numbered revisions, read back and refused, against a
// real database in the fixture's workspace. Tests build a policy here, pass it through the
// fixture's set helper, then compare the returned record with the governance_policies and events
// tables, since an accepted change writes to both. The policy built here clears the other day
// limits, which would otherwise keep their defaults, and leaves the two flags at their accepted
// values. The last test needs no database and feeds JSON straight to the reader.
RetentionPolicy only_events(std::uint32_t days) {
  RetentionPolicy p;
  p.candidate_memory_ttl_days = p.superseded_memory_ttl_days = p.archived_memory_ttl_days = std::nullopt;
  p.completed_task_ttl_days = p.abandoned_task_ttl_days = p.checkpoint_ttl_days = std::nullopt;
  p.event_ttl_days = days;
  return p;
}

class PolicyTest : public RetentionFixture {
 protected:
  // Fixes the caller's details so that a test varies only policy, reason and workspace; an empty
  // workspace means the registered one. The account and label are padded with spaces on purpose,
  // to show which of them gets trimmed.
  Result<GovernancePolicyRecord> set(const RetentionPolicy& p, const std::string& reason = "keep less",
                                     const std::string& workspace = "") {
    return set_retention_policy(db(), workspace.empty() ? ws : workspace, p, " alice ", "label ", reason, "req-1",
                                roots);
  }
};

TEST_F(PolicyTest, DefaultRecordWhenNothingStored) {
  auto got = get_retention_policy(db(), ws, roots);
  ASSERT_TRUE(got.has_value()) << got.error();
  // This JSON has its keys in alphabetical order, unlike the policy text that is hashed, yet it
  // reports the hash of the default policy text. The first piece needs the x delimiter because
  // "(unpersisted)" followed by a quote would end a plain raw string.
  EXPECT_EQ(util::compact(to_json(*got)),
            R"x({"authenticated_account":"","change_reason":"Effective default policy (unpersisted)","created_at":"",)x"
            R"("persisted":false,"policy":{"abandoned_task_ttl_days":30,"archived_memory_ttl_days":180,)"
            R"("candidate_memory_ttl_days":30,"checkpoint_ttl_days":90,"completed_task_ttl_days":90,)"
            R"("event_ttl_days":180,"hard_delete_enabled":false,"protect_referenced_evidence":true,)"
            R"("superseded_memory_ttl_days":90},"policy_id":"default",)"
            R"("policy_sha256":"fd396e9683a3cd29d102598c487de64536344d62d5eea4eb1f69d5898c181192",)"
            R"("policy_version":0,"workspace_id":")" + ws + R"("})");
  // Reading the default must not store it: version 0 exists only in the answer.
  EXPECT_EQ(count("SELECT count(*) FROM governance_policies"), 0);
}

TEST_F(PolicyTest, VersionsHashesAndJournalEvents) {
  // The spaces and newline around the reason must be gone both in the record and in the journal's
  // client_note.
  auto first = set(only_events(7), "  first reason \n");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->policy_version, 1u);
  EXPECT_EQ(first->change_reason, "first reason");
  EXPECT_EQ(first->authenticated_account, "alice");
  // The label keeps its trailing space, while the account above lost its padding.
  EXPECT_EQ(first->client_label, "label ");
  EXPECT_EQ(first->policy_sha256, "b9d9a20da3ac19ecebf742439b6585d2daad0059c57036f0be92ccb221102535");
  EXPECT_EQ(text_of("SELECT policy_json FROM governance_policies"),
            R"({"event_ttl_days":7,"protect_referenced_evidence":true,"hard_delete_enabled":false})");
  // With no earlier revision, before_sha256 is the hash of the default policy. Joining with ||
  // gives NULL if any column is NULL, so this one comparison also proves that all five are filled.
  EXPECT_EQ(text_of("SELECT before_sha256 || '>' || after_sha256 || '|' || target_refs_json || '|' || client_note "
                    "|| '|' || request_id FROM events WHERE tool_name = 'set_retention_policy'"),
            "fd396e9683a3cd29d102598c487de64536344d62d5eea4eb1f69d5898c181192>" + first->policy_sha256 + "|[\"" +
                first->policy_id + "\"]|first reason|req-1");

  ASSERT_TRUE(set(only_events(8)).has_value());
  auto third = set(only_events(8), "third");  // identical policy still adds a revision
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->policy_version, 3u);
  // The summary shows the first eight hex digits of the hash, followed by two dots and the reason.
  EXPECT_EQ(text_of("SELECT summary FROM events ORDER BY event_seq DESC LIMIT 1"),
            "Updated retention policy to version 3 (SHA: " + third->policy_sha256.substr(0, 8) + "..): third");
  auto got = get_retention_policy(db(), ws, roots);
  ASSERT_TRUE(got.has_value());
  // Revisions 2 and 3 hold the same policy, so only the id proves that the newest one was
  // returned.
  EXPECT_EQ(got->policy_id, third->policy_id);
  EXPECT_TRUE(got->persisted);
  EXPECT_EQ(got->policy, only_events(8));
}

TEST_F(PolicyTest, RefusalsWriteNothing) {
  // Breaks two rules at once, so the rows that use it also fix the order of the checks: a missing
  // workspace is reported before hard delete, and hard delete before the lost reference
  // protection.
  RetentionPolicy hard = only_events(1);
  hard.hard_delete_enabled = true;
  hard.protect_referenced_evidence = false;
  RetentionPolicy unprotected = only_events(1);
  unprotected.protect_referenced_evidence = false;
  const std::string long_ok(500 * 3 / 3, 'x');
  // 500 euro signs take 1500 bytes. This is accepted and one more sign is refused, so the limit
  // counts characters, not bytes.
  std::string three_byte_500;
  for (int i = 0; i < 500; ++i) three_byte_500 += "\xe2\x82\xac";
  struct Case {
    RetentionPolicy policy;
    std::string reason;
    std::string workspace;
    std::string error;  // empty: accepted
  };
  // Named first: GCC 12 at -O3 fails on a policy returned by a call inside the rows' initialiser.
  const RetentionPolicy plain = only_events(1);
  // Refused rows come first and the two accepted ones last, so the expected row count stays 0 for
  // six rows and then goes to 1 and 2.
  const Case cases[] = {
      {hard, "", "ws_missing", "WORKSPACE_NOT_FOUND: Workspace 'ws_missing' not found in registry"},
      {hard, "r", "", "UNSUPPORTED_RETENTION_POLICY: hard delete is unavailable in Phase 6.7.1"},
      {unprotected, "r", "",
       "UNSUPPORTED_RETENTION_POLICY: reference protection is an authoritative safety invariant and cannot be disabled"},
      {plain, " \t ", "", "INVALID_ARGUMENT: change_reason cannot be empty"},
      {plain, std::string(501, 'y'), "", "INVALID_ARGUMENT: change_reason cannot exceed 500 characters"},
      {plain, three_byte_500 + "\xe2\x82\xac", "", "INVALID_ARGUMENT: change_reason cannot exceed 500 characters"},
      {plain, three_byte_500, "", ""},
      {plain, std::string(500, 'z'), "", ""},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    auto result = set(c.policy, c.reason, c.workspace);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
      ++accepted;
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
    // Checked after each row: a refusal must leave neither a policy nor a journal event behind,
    // and an acceptance adds exactly one of each.
    EXPECT_EQ(count("SELECT count(*) FROM governance_policies"), accepted);
    EXPECT_EQ(count("SELECT count(*) FROM events"), accepted);
  }
  // Called directly because the set helper has a fixed, non-blank account.
  auto blank_account = set_retention_policy(db(), ws, only_events(1), "  ", std::nullopt, "r", std::nullopt, roots);
  ASSERT_FALSE(blank_account.has_value());
  EXPECT_EQ(blank_account.error(), "INVALID_ARGUMENT: authenticated_account cannot be empty");
}

TEST_F(PolicyTest, CorruptStoredPolicyIsNeverHiddenBehindTheDefault) {
  ASSERT_TRUE(set(only_events(7)).has_value());
  // Writes past the policy functions to leave a row without its two required flags. The error's
  // column 20 is the closing brace of this text.
  exec("UPDATE governance_policies SET policy_json = '{\"event_ttl_days\":7}'");
  auto got = get_retention_policy(db(), ws, roots);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "POLICY_CORRUPT: Failed to deserialize policy JSON: missing field `protect_referenced_evidence` at line 1 "
            "column 20");
  // Setting a valid policy fails with the same error, so a damaged current revision blocks new
  // ones instead of being replaced.
  auto again = set(only_events(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), got.error());
}

TEST(PolicyReader, ValueAndTextForms) {
  struct Case {
    util::Json value;
    std::string error;  // empty: reads
  };
  // Unknown members are ignored, and a day limit may be null or anything from 0 to 4294967295. The
  // two flags are required, and 1 does not pass for true. An array is also read, by position, but
  // only with exactly nine elements. These errors carry no line or column, because the value is
  // already parsed.
  const Case cases[] = {
      {util::Json::parse(R"({"event_ttl_days":0,"protect_referenced_evidence":true,"hard_delete_enabled":false,"x":[1]})"), ""},
      {util::Json::parse(R"({"event_ttl_days":null,"protect_referenced_evidence":true,"hard_delete_enabled":false})"), ""},
      {util::Json::parse(R"({"event_ttl_days":4294967295,"protect_referenced_evidence":true,"hard_delete_enabled":false})"), ""},
      {util::Json::parse(R"({"event_ttl_days":4294967296,"protect_referenced_evidence":true,"hard_delete_enabled":false})"),
       "invalid value: integer `4294967296`, expected u32"},
      {util::Json::parse(R"({"event_ttl_days":-1,"protect_referenced_evidence":true,"hard_delete_enabled":false})"),
       "invalid value: integer `-1`, expected u32"},
      {util::Json::parse(R"({"event_ttl_days":1.5,"protect_referenced_evidence":true,"hard_delete_enabled":false})"),
       "invalid type: floating point `1.5`, expected u32"},
      {util::Json::parse(R"({"protect_referenced_evidence":true})"), "missing field `hard_delete_enabled`"},
      {util::Json::parse(R"({})"), "missing field `protect_referenced_evidence`"},
      {util::Json::parse(R"({"protect_referenced_evidence":1,"hard_delete_enabled":false})"),
       "invalid type: integer `1`, expected a boolean"},
      {util::Json(nullptr), "invalid type: null, expected struct RetentionPolicy"},
      {util::Json::parse(R"([1,2,3,4,5,6,7,true,false])"), ""},
      {util::Json::parse(R"([1,2,3])"), "invalid length 3, expected struct RetentionPolicy with 9 elements"},
      {util::Json::parse(R"([1,2,3,4,5,6,7,true,false,0])"), "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = read_policy(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.value.dump() << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.value.dump();
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Column 36 is the closing quote of the second name. The repeat is reported although both
  // required flags are missing too.
  auto duplicate = read_policy_text(R"({"event_ttl_days":1,"event_ttl_days":2})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "duplicate field `event_ttl_days` at line 1 column 36");
  auto trailing = read_policy_text(R"({"protect_referenced_evidence":true,"hard_delete_enabled":false} x)");
  ASSERT_FALSE(trailing.has_value());
  // Compares only the start of the message, so the exact column is left open.
  EXPECT_NE(trailing.error().find("trailing characters at line 1 column"), std::string::npos);
}

}  // namespace
}  // namespace retention_test
