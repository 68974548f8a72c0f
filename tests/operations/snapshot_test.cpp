// Snapshot policies, cuts, the size cap, redaction, evidence and the failure classification.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "operations/snapshot.hpp"

namespace {

using namespace operations::snapshot;
using operations::coordinator::classify_error;
using operations::coordinator::ErrorClassification;
using operations::model::AuthorizationEvidence;
using operations::model::OperationState;
using operations::model::SideEffectState;

// Checks the text that prepare_snapshot makes from an action's result: secret members are masked
// first, then the action's policy cuts long strings or picks a few members, and a text that is
// still too long under the cutting policies gives way to a marker. attach_authorization_evidence
// works on that finished text, so several tests feed the output of one into the other. The later
// tests cover the neighbouring decisions about an operation's outcome: how an error text and
// action become a state, how an executor reply is decoded, and how the clock is read.
const AuthorizationEvidence kEvidence{"ask", "guarded", "routine", "allowed", "user_approval"};
// The same evidence as kEvidence, written as compact JSON with sorted keys. The tests splice it
// into expected texts, so the two constants must change together.
const char* kEvidenceJson =
    R"({"base_policy":"ask","decision":"allowed","risk":"routine","source":"user_approval","trust_mode":"guarded"})";

util::Json parse(const std::string& text) { return util::Json::parse(text); }

TEST(SnapshotPolicy, ActionsFallIntoTheirPolicy) {
  EXPECT_EQ(snapshot_policy("read_file"), SnapshotPolicy::BoundedContent);
  EXPECT_EQ(snapshot_policy("build_context"), SnapshotPolicy::BoundedContent);
  for (const char* a : {"get_device_info", "list_directory", "search_files", "stat_file", "create_directory",
                        "create_file", "patch_file", "write_file", "run_command", "list_workspaces",
                        "inspect_workspace", "get_workspace_authority", "start_task", "get_task_state", "finish_task",
                        "abandon_task", "create_checkpoint", "resume_workspace", "search_memories", "list_memories",
                        "plan_retention", "execute_retention", "update_memory_status"}) {
    EXPECT_EQ(snapshot_policy(a), SnapshotPolicy::BoundedStreams) << a;
  }
  // The last two entries show the fallback: an empty name and a name in the wrong case match no
  // other policy, so they keep metadata only.
  for (const char* a : {"register_workspace", "pause_task", "resume_task", "get_task_history", "list_tasks",
                        "get_checkpoint", "list_checkpoints", "remember_memory", "promote_memory", "recall_memory",
                        "forget_memory", "get_retention_policy", "set_retention_policy", "list_retention_runs",
                        "get_retention_run", "list_retention_executions", "get_retention_execution", "", "READ_FILE"}) {
    EXPECT_EQ(snapshot_policy(a), SnapshotPolicy::MetadataOnly) << a;
  }
}

TEST(Snapshot, ContentIsCutAtTheLimitAndMarked) {
  // One byte over the limit is enough for a cut, and "truncated" is added although the input has
  // no such member.
  util::Json over = {{"content", std::string(kContentCutBytes + 1, 'a')}, {"path", "/p"}};
  auto cut = parse(prepare_snapshot("read_file", over).value());
  EXPECT_EQ(cut["content"].get<std::string>().size(), kContentCutBytes);
  EXPECT_EQ(cut["truncated"], true);

  // A text of exactly the limit is left whole, and the caller's own "truncated" value survives.
  util::Json exact = {{"content", std::string(kContentCutBytes, 'a')}, {"truncated", false}};
  auto whole = parse(prepare_snapshot("read_file", exact).value());
  EXPECT_EQ(whole["content"].get<std::string>().size(), kContentCutBytes);
  EXPECT_EQ(whole["truncated"], false);

  // Without a cut no marker is invented.
  util::Json none = {{"content", std::string(kContentCutBytes, 'a')}};
  EXPECT_FALSE(parse(prepare_snapshot("read_file", none).value()).contains("truncated"));
}

TEST(Snapshot, CutsEndOnACharacterBoundary) {
  // Byte 261 120 is the second byte of "é", so the kept prefix is 261 119 bytes.
  std::string text(kContentCutBytes - 1, 'a');
  // A plain cut at the limit would keep the lead byte C3 without A9, which is not valid UTF-8, so
  // the cut has to step back one byte.
  text += "\xC3\xA9";
  text += "tail";
  // Under the same policy the cut member here is "text", where the read_file cases use "content".
  auto cut = parse(prepare_snapshot("build_context", util::Json{{"text", text}}).value());
  EXPECT_EQ(cut["text"].get<std::string>(), std::string(kContentCutBytes - 1, 'a'));
  EXPECT_EQ(cut["truncated"], true);
}

TEST(Snapshot, StreamsAreCutOnlyWhereTooLong) {
  // Each stream is measured alone: stdout is cut, the 50 bytes of stderr stay. One cut is enough
  // to turn the existing "truncated" from false to true.
  util::Json value = {{"stdout", std::string(200'000, 'o')}, {"stderr", std::string(50, 'e')}, {"truncated", false},
                      {"exit_code", 0}};
  auto cut = parse(prepare_snapshot("run_command", value).value());
  EXPECT_EQ(cut["stdout"].get<std::string>().size(), kStreamCutBytes);
  EXPECT_EQ(cut["stderr"].get<std::string>().size(), 50u);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["exit_code"], 0);
}

TEST(Snapshot, OnlyTopLevelStringMembersOfThePolicyAreCut) {
  // Ten bytes over the stream limit, so any member the policy did reach would come back shorter.
  const std::string big(kStreamCutBytes + 10, 'x');
  util::Json value = util::Json::object();
  // A stream member that is not a string passes through untouched.
  value["stdout"] = 12;
  value["nested"]["stdout"] = big;
  value["content"] = big;  // not a stream member
  auto kept = parse(prepare_snapshot("run_command", value).value());
  EXPECT_EQ(kept["stdout"], 12);
  EXPECT_EQ(kept["nested"]["stdout"].get<std::string>().size(), big.size());
  EXPECT_EQ(kept["content"].get<std::string>().size(), big.size());
  EXPECT_FALSE(kept.contains("truncated"));
  // Not an object: kept as it is.
  EXPECT_EQ(prepare_snapshot("read_file", util::Json::array({1, "a"})).value(), R"([1,"a"])");
}

TEST(Snapshot, MetadataOnlyKeepsTheActionAndTheTenMembers) {
  util::Json value = {{"memory_id", "m"}, {"content", "x"}, {"key", "k"}};
  // "content" is not among the kept members and is dropped, while the action name is added.
  EXPECT_EQ(prepare_snapshot("forget_memory", value).value(), R"({"action":"forget_memory","key":"k","memory_id":"m"})");
  // A null result has no members to keep, so "metadata_only" stands in for them.
  EXPECT_EQ(prepare_snapshot("forget_memory", util::Json(nullptr)).value(),
            R"({"action":"forget_memory","metadata_only":true})");
  // The ten members are copied whatever their type, here numbers, strings and an object; only
  // "other" is left out.
  util::Json all = {{"memory_id", 1},    {"workspace_id", "w"}, {"category", "c"}, {"key", "k"},
                    {"confidence", 0.5}, {"lifecycle_state", "active"}, {"exit_code", 2}, {"status", {{"a", 1}}},
                    {"change_id", "ch"}, {"path", "/p"}, {"other", true}};
  EXPECT_EQ(prepare_snapshot("list_tasks", all).value(),
            R"({"action":"list_tasks","category":"c","change_id":"ch","confidence":0.5,"exit_code":2,"key":"k",)"
            R"("lifecycle_state":"active","memory_id":1,"path":"/p","status":{"a":1},"workspace_id":"w"})");
  // No cap on this path.
  util::Json huge = {{"path", std::string(300'000, 'p')}};
  // Callers must not assume that a prepared snapshot fits the cap: this one keeps its 300 000 byte
  // path.
  EXPECT_GT(prepare_snapshot("recall_memory", huge).value().size(), kSnapshotCapBytes);
}

TEST(Snapshot, SecretMembersAreMaskedAtEveryDepth) {
  // Names are compared whole after lower-casing, so "tokens" and "api_key_id" stay although they
  // contain a secret name. Values are not searched, so the note stays as well. Under a matching
  // name the entire value is replaced, be it a string, a number or an object.
  util::Json value = {
      {"Password", {{"nested", "x"}}},
      {"items", util::Json::array({{{"token", "t1"}, {"name", "a"}}, {{"TOKEN", 5}}})},
      {"note", "my token is abc123"},
      {"tokens", "kept"},
      {"api_key_id", "kept"},
      {"Authorization", "Bearer x"},
      {"env", {{"HOME", "/h"}}},
      {"TO\xE2\x84\xAA" "EN", "kelvin"},  // KELVIN SIGN lowers to "k"
  };
  const util::Json original = value;
  const util::Json masked = redact_recursive(value);
  // Masking returns a new value and must leave its argument alone, since the caller may still need
  // the real result.
  EXPECT_EQ(value, original);
  EXPECT_EQ(masked["Password"], "[REDACTED]");
  EXPECT_EQ(masked["items"][0]["token"], "[REDACTED]");
  EXPECT_EQ(masked["items"][0]["name"], "a");
  EXPECT_EQ(masked["items"][1]["TOKEN"], "[REDACTED]");
  EXPECT_EQ(masked["note"], "my token is abc123");
  EXPECT_EQ(masked["tokens"], "kept");
  EXPECT_EQ(masked["api_key_id"], "kept");
  EXPECT_EQ(masked["Authorization"], "[REDACTED]");
  EXPECT_EQ(masked["env"], "[REDACTED]");
  EXPECT_EQ(masked["TO\xE2\x84\xAA" "EN"], "[REDACTED]");
  for (const char* name : {"env", "token", "passwd", "secret", "apikey", "api_key", "password", "credential",
                           "credentials", "environment", "access_token", "refresh_token", "authorization"}) {
    // The value is a plain number, which shows that the name alone decides.
    EXPECT_EQ(redact_recursive(util::Json{{name, 1}})[name], "[REDACTED]") << name;
  }
  // Redaction runs before the policy, also for metadata snapshots.
  EXPECT_EQ(prepare_snapshot("list_tasks", util::Json{{"key", {{"secret", "s"}}}}).value(),
            R"({"action":"list_tasks","key":{"secret":"[REDACTED]"}})");
}

TEST(Snapshot, SecretNamesAreLowerCasedTheSameInEveryLocale) {
  // A Turkish default locale lowers "I" to a dotless i; the member must still be masked.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  // This default is shared by the whole process, so it has to be put back before other tests run.
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The name lowers to "apikey" only if "I" becomes a dotted i. Turkish rules would give a dotless
  // one and the name would no longer match. The KELVIN SIGN makes the name non-ASCII, so lowering
  // ASCII letters alone would not be enough either.
  const util::Json masked = redact_recursive(util::Json{{"API\xE2\x84\xAA" "EY", "k"}});
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(masked["API\xE2\x84\xAA" "EY"], "[REDACTED]");
}

// An object whose compact text is exactly `size` bytes under BoundedStreams.
util::Json value_of_text_size(std::size_t size) {
  // The empty object takes 8 bytes, so a size of 262 144 needs 262 136 letters; "x" is never
  // escaped and counts one byte each. The size must be at least 8, because the subtraction is
  // unsigned. The member is no stream, so the policy does not shorten it.
  const std::size_t overhead = std::string(R"({"x":""})").size();
  return util::Json{{"x", std::string(size - overhead, 'x')}};
}

TEST(Snapshot, CapReplacesTextsLongerThan262144Bytes) {
  // Exactly the cap still passes. One byte more replaces the whole text instead of shortening it,
  // as JSON cut in the middle could not be parsed.
  EXPECT_EQ(prepare_snapshot("stat_file", value_of_text_size(kSnapshotCapBytes)).value().size(), kSnapshotCapBytes);
  const std::string capped = prepare_snapshot("stat_file", value_of_text_size(kSnapshotCapBytes + 1)).value();
  EXPECT_EQ(capped, R"({"result_unavailable":"bounded_snapshot_limit","snapshot_truncated":true})");
  // The marker is itself an object, so evidence can be added to it like to any other snapshot.
  EXPECT_EQ(attach_authorization_evidence(capped, kEvidence),
            std::string(R"({"authorization":)") + kEvidenceJson +
                R"(,"result_unavailable":"bounded_snapshot_limit","snapshot_truncated":true})");
}

TEST(Evidence, IsAttachedUnmaskedWithSortedKeys) {
  const std::string snapshot =
      prepare_snapshot("write_file", util::Json{{"path", "/p"}, {"authorization", "secret"}}).value();
  EXPECT_EQ(snapshot, R"({"authorization":"[REDACTED]","path":"/p"})");
  // The evidence takes the place of the result's own masked member. It has to be attached after
  // redaction, because "authorization" is a secret name and the evidence would be masked too.
  EXPECT_EQ(attach_authorization_evidence(snapshot, kEvidence),
            std::string(R"({"authorization":)") + kEvidenceJson + R"(,"path":"/p"})");
  EXPECT_EQ(attach_authorization_evidence(snapshot, std::nullopt), snapshot);
}

TEST(Evidence, FallsBackToTheCapMarkerOrTheInput) {
  // 262 100 bytes fit alone but not with the evidence.
  const std::string near = prepare_snapshot("stat_file", value_of_text_size(262'100)).value();
  ASSERT_EQ(near.size(), 262'100u);
  EXPECT_EQ(attach_authorization_evidence(near, kEvidence),
            std::string(R"({"authorization":)") + kEvidenceJson +
                R"(,"result_unavailable":"bounded_snapshot_limit","snapshot_truncated":true})");
  // Not an object: the marker carries the evidence.
  EXPECT_EQ(attach_authorization_evidence("[1]", kEvidence),
            std::string(R"({"authorization":)") + kEvidenceJson +
                R"(,"result_unavailable":"bounded_snapshot_limit","snapshot_truncated":true})");
  // Text that does not parse comes back unchanged, without any evidence.
  EXPECT_EQ(attach_authorization_evidence("not json", kEvidence), "not json");
}

TEST(Classification, ErrorTextsMapToStateSideEffectAndCode) {
  // The action is part of the input because one error can mean different things: EXEC_CANCELLED
  // leaves a possible side effect for run_command but none for write_file.
  struct Case {
    const char* error;
    const char* action;
    ErrorClassification expected;
  };
  using S = OperationState;
  using E = SideEffectState;
  // The code is the text before the first colon, trimmed of whitespace including the em space, so
  // "DB_ERROR: a: b" gives DB_ERROR. A leading colon gives an empty code. Text without a colon
  // gives EXECUTION_FAILED, apart from the bare USER_DENIED. Case matters: "user_denied" is an
  // ordinary failure. FILE_NOT_FOUND, PATCH_CONFLICT and SCOPE_BOUNDARY rule out a side effect
  // even for writing actions, while WRITE_TOO_LARGE leaves it to the action.
  const Case cases[] = {
      {"USER_DENIED: Action was denied by user", "write_file", {S::Denied, E::None, "USER_DENIED"}},
      {"USER_DENIED", "run_command", {S::Denied, E::None, "USER_DENIED"}},
      {"MUTATION_CANCELLED_BEFORE_COMMIT: Operation was cancelled before the mutation commit boundary", "write_file",
       {S::Cancelled, E::None, "MUTATION_CANCELLED_BEFORE_COMMIT"}},
      {"EXEC_CANCELLED: Running command was cancelled", "run_command", {S::Cancelled, E::Possible, "EXEC_CANCELLED"}},
      {"EXEC_CANCELLED: Running command was cancelled", "write_file", {S::Cancelled, E::None, "EXEC_CANCELLED"}},
      {"APPROVAL_TIMEOUT: User did not respond in time", "run_command",
       {S::ApprovalExpired, E::None, "APPROVAL_TIMEOUT"}},
      {"FILE_NOT_FOUND: Target file does not exist", "write_file", {S::Failed, E::None, "FILE_NOT_FOUND"}},
      {"  FILE_NOT_FOUND  : Target file does not exist", "write_file", {S::Failed, E::None, "FILE_NOT_FOUND"}},
      {"PATCH_CONFLICT: hunk does not apply", "patch_file", {S::Failed, E::None, "PATCH_CONFLICT"}},
      {"WRITE_TOO_LARGE: Content exceeds 1 MB limit", "write_file", {S::Failed, E::Possible, "WRITE_TOO_LARGE"}},
      {"WRITE_TOO_LARGE: Content exceeds 1 MB limit", "stat_file", {S::Failed, E::None, "WRITE_TOO_LARGE"}},
      {"Unsupported action 'x'", "x", {S::Failed, E::Possible, "EXECUTION_FAILED"}},
      {"something broke", "read_file", {S::Failed, E::None, "EXECUTION_FAILED"}},
      {": starts with a colon", "run_command", {S::Failed, E::Possible, ""}},
      {"", "read_file", {S::Failed, E::None, "EXECUTION_FAILED"}},
      {"user_denied: lower case", "run_command", {S::Failed, E::Possible, "user_denied"}},
      {"\xE2\x80\x83SCOPE_BOUNDARY\xE2\x80\x83: outside", "write_file", {S::Failed, E::None, "SCOPE_BOUNDARY"}},
      {"DB_ERROR: a: b", "start_task", {S::Failed, E::Possible, "DB_ERROR"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_error(c.error, c.action), c.expected) << c.error << " / " << c.action;
  }
}

TEST(Classification, SideEffectTables) {
  for (const char* a : {"create_directory", "create_file", "write_file", "patch_file", "run_command", "start_task",
                        "finish_task", "abandon_task", "create_checkpoint", "resume_workspace", "remember_memory",
                        "promote_memory", "forget_memory", "execute_retention"}) {
    EXPECT_EQ(success_side_effect_state(a), SideEffectState::Confirmed) << a;
  }
  // Several of these change state, yet success reports no side effect for them. An action missing
  // from the confirmed list falls back to None.
  for (const char* a : {"register_workspace", "pause_task", "resume_task", "set_retention_policy", "read_file", ""}) {
    EXPECT_EQ(success_side_effect_state(a), SideEffectState::None) << a;
  }
  for (const char* a : {"get_device_info", "list_directory", "search_files", "stat_file", "read_file",
                        "list_workspaces", "inspect_workspace", "get_workspace_authority", "get_task_state",
                        "search_memories", "list_memories", "build_context", "plan_retention"}) {
    EXPECT_EQ(failure_side_effect_state(a), SideEffectState::None) << a;
  }
  // For failures the fallback is the opposite: a name outside the list above counts as Possible,
  // which includes readers such as list_tasks as well as unknown names.
  for (const char* a : {"write_file", "list_tasks", "recall_memory", "unknown"}) {
    EXPECT_EQ(failure_side_effect_state(a), SideEffectState::Possible) << a;
  }
}

TEST(ExecutorReply, DecodesOkResultErrorAndDetails) {
  using operations::executor::decode_legacy_action_result;
  using operations::executor::snapshot_source;
  auto ok = decode_legacy_action_result(util::Json{{"type", "result"}, {"ok", true}, {"result", {{"a", 1}}}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->result, (util::Json{{"a", 1}}));
  EXPECT_EQ(snapshot_source(*ok), (util::Json{{"a", 1}}));

  auto bare = decode_legacy_action_result(util::Json{{"ok", true}});
  ASSERT_TRUE(bare);
  // A missing result is not an error; it stays empty and becomes a null snapshot source.
  EXPECT_FALSE(bare->result);
  EXPECT_TRUE(snapshot_source(*bare).is_null());

  auto failed = decode_legacy_action_result(
      util::Json{{"ok", false}, {"error", "COMMAND_NOT_FOUND: gh"}, {"error_details", {{"program", "gh"}}}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "COMMAND_NOT_FOUND: gh");
  EXPECT_EQ(failed->error_details, (util::Json{{"program", "gh"}}));
  // A failed reply gives an empty object, so neither the error nor its details enter the snapshot
  // this way.
  EXPECT_EQ(snapshot_source(*failed), util::Json::object());

  // An error that is not a string is dropped, but the reply still decodes as a failure.
  auto odd = decode_legacy_action_result(util::Json{{"ok", false}, {"error", 5}});
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->error);
  EXPECT_FALSE(odd->error_details);

  // Only a real boolean is accepted: the string "true", a missing member and a reply that is no
  // object all give the same error.
  for (const util::Json& bad : {util::Json{{"ok", "true"}}, util::Json::object(), util::Json::array()}) {
    EXPECT_EQ(decode_legacy_action_result(bad).error(), "MISSING_OK_FIELD: Legacy action result missing 'ok' boolean");
  }
}

TEST(Clock, NowIsZeroBeforeTheEpoch) {
  // The result is unsigned, so a negative time must be raised to 0; converted directly, -5 would
  // wrap to a huge number.
  EXPECT_EQ(operations::coordinator::now_ms(util::fixed_clock(-5)), 0u);
  EXPECT_EQ(operations::coordinator::now_ms(util::fixed_clock(1'700'000'000'123)), 1'700'000'000'123u);
}

}  // namespace
