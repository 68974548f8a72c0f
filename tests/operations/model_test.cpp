// State words, their readers and the error and evidence JSON forms.
#include <gtest/gtest.h>

#include "operations/messages.hpp"
#include "operations/model.hpp"
#include "util/json.hpp"

namespace {

using namespace operations::model;

// Goes from value to word and back, which would also pass if the words were misspelled the same
// way in both directions. The literal words near the end guard against that.
TEST(OperationModel, EveryWordReadsBackToItsValue) {
  // Casting every number below the count relies on the states being numbered from 0 without gaps.
  for (int i = 0; i < kOperationStateCount; ++i) {
    const auto state = static_cast<OperationState>(i);
    auto read = operation_state_from_str(as_str(state));
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(read) << as_str(state);
    EXPECT_EQ(*read, state);
    // Fixes the order of the states: values 0 to 4 are still running or waiting, and everything
    // from 5 on is final. A new unfinished state added at the end would fail here.
    EXPECT_EQ(is_terminal(state), i >= 5) << as_str(state);
  }
  for (auto s : {SideEffectState::None, SideEffectState::Possible, SideEffectState::Confirmed}) {
    EXPECT_EQ(side_effect_state_from_str(as_str(s)).value(), s);
  }
  EXPECT_EQ(operation_authority_from_str("desktop").value(), OperationAuthority::Desktop);
  EXPECT_EQ(operation_authority_from_str("control_plane").value(), OperationAuthority::ControlPlane);
  EXPECT_EQ(as_str(OperationState::WaitingApproval), "waiting_approval");
  EXPECT_EQ(as_str(OperationState::ApprovalExpired), "approval_expired");
}

// Matching is exact, with no trimming and no folding of case. The message quotes the text as it
// came, so an apostrophe inside it is not escaped.
TEST(OperationModel, OtherTextsAreRefusedWithTheirTypesMessage) {
  EXPECT_EQ(operation_state_from_str("Queued").error(), "Unknown OperationState 'Queued'");
  EXPECT_EQ(operation_state_from_str(" queued").error(), "Unknown OperationState ' queued'");
  EXPECT_EQ(operation_state_from_str("").error(), "Unknown OperationState ''");
  EXPECT_EQ(operation_state_from_str("it's").error(), "Unknown OperationState 'it's'");
  EXPECT_EQ(side_effect_state_from_str("NONE").error(), "Unknown SideEffectState 'NONE'");
  EXPECT_EQ(operation_authority_from_str("desktop ").error(), "Unknown OperationAuthority 'desktop '");
}

TEST(OperationModel, ErrorWithoutDetailsWritesNoDetailsMember) {
  const auto error = make_operation_error("CANCELLED", "Operation was cancelled before execution");
  // Both writers agree here because code sorts before message anyway. The difference between them
  // shows once details are present.
  EXPECT_EQ(operation_error_compact(error), R"({"code":"CANCELLED","message":"Operation was cancelled before execution"})");
  EXPECT_EQ(util::compact(operation_error_to_json(error)),
            R"({"code":"CANCELLED","message":"Operation was cancelled before execution"})");
}

TEST(OperationModel, ErrorWithDetailsKeepsFieldOrderInTextAndSortsInValue) {
  OperationError error = make_operation_error("COMMAND_NOT_FOUND", "no such program");
  // Added with program first, yet hint comes first in both outputs: the nested value is sorted
  // even where the outer fields are not.
  error.details = util::Json{{"program", "gh"}, {"hint", "install it"}};
  EXPECT_EQ(operation_error_compact(error),
            R"({"code":"COMMAND_NOT_FOUND","message":"no such program","details":{"hint":"install it","program":"gh"}})");
  // In the JSON value the outer keys are sorted too, which moves details between code and message.
  EXPECT_EQ(util::compact(operation_error_to_json(error)),
            R"({"code":"COMMAND_NOT_FOUND","details":{"hint":"install it","program":"gh"},"message":"no such program"})");
}

TEST(OperationModel, ErrorReaderAcceptsOrderAndExtrasAndRefusesGaps) {
  // An explicit null for details is read as no details at all.
  auto read = operation_error_from_text(R"({"message":"m","extra":1,"code":"C","details":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->code, "C");
  EXPECT_EQ(read->message, "m");
  EXPECT_FALSE(read->details.has_value());

  auto with_details = operation_error_from_text(R"({"code":"C","message":"m","details":[1,{"b":2,"a":1}]})");
  ASSERT_TRUE(with_details);
  ASSERT_TRUE(with_details->details);
  EXPECT_EQ(util::compact(*with_details->details), R"([1,{"a":1,"b":2}])");

  // In turn: message missing, code not a string, code given twice, text after the object, not an
  // object, and empty input. A parser that simply keeps one of two equal keys would let the third
  // case through.
  for (const char* bad : {R"({"code":"C"})", R"({"code":1,"message":"m"})", R"({"code":"C","message":"m","code":"D"})",
                          R"({"code":"C","message":"m"} x)", R"([])", ""}) {
    EXPECT_FALSE(operation_error_from_text(bad)) << bad;
  }
}

TEST(OperationModel, EvidenceValueHasSortedKeys) {
  // Filled by position: base policy, trust mode, risk, decision, source. All five are given as
  // plain texts, so two swapped values would compile and show up just in the output.
  AuthorizationEvidence evidence{"ask", "guarded", "routine", "allowed", "user_approval"};
  EXPECT_EQ(util::compact(authorization_evidence_to_json(evidence)),
            R"({"base_policy":"ask","decision":"allowed","risk":"routine","source":"user_approval","trust_mode":"guarded"})");
}

}  // namespace

// The terminal message keeps its own field order, and its error the compact form's: code,
// message, details; values nested in them keep sorted keys.
TEST(OperationMessages, TerminalErrorKeepsTheCompactOrder) {
  // The error is stored as text and written into the message as a nested object. It is not copied
  // as it stands: z comes before a in the stored details and after it in the message.
  OperationRecord r;
  r.operation_id = "op1";
  r.state = OperationState::Failed;
  // The message reports this as completed_at; nothing else in the record set here gives a
  // completion time.
  r.updated_at = 20;
  r.error_json = R"({"code":"E","message":"m","details":{"z":1,"a":2}})";
  EXPECT_EQ(util::compact(operations::messages::make_terminal_msg(r)),
            R"({"type":"operation_terminal","protocol_version":1,"operation_id":"op1","state":"failed",)"
            R"("side_effect_state":"none","completed_at":20,"error":{"code":"E","message":"m","details":{"a":2,"z":1}}})");
  r.error_json = R"({"code":"E","message":"m"})";
  // Without details in the stored text the message has no such member, not a null one.
  EXPECT_EQ(util::compact(operations::messages::make_terminal_msg(r)["error"]), R"({"code":"E","message":"m"})");
}
