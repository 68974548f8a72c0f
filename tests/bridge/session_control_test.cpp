// "operation_control" against a real operation journal: each refusal in its order, get and
// cancel of a journalled operation.
#include <gtest/gtest.h>

#include "bridge/session.hpp"
#include "support/temp_dir.hpp"

namespace {

using operations::model::OperationState;

// A journal in a directory of its own that holds one operation, op1. Members are destroyed in
// reverse order, so the directory, declared first, goes only after the coordinator and the host
// that use the database in it.
struct Journal {
  test_support::TempDir dir;
  std::shared_ptr<operations::OperationCoordinator> coordinator;
  bridge::SessionHost host;

  Journal() {
    auto store = operations::OperationStore::open((dir.path() / "harness.db").string());
    EXPECT_TRUE(store.has_value()) << store.error();
    coordinator = std::make_shared<operations::OperationCoordinator>(operations::OperationCoordinator::make(*store));
    // The lambda holds its own shared pointer and not `this`, so the host keeps the coordinator
    // alive by itself.
    auto c = coordinator;
    host.coordinator = [c] { return Result<std::shared_ptr<operations::OperationCoordinator>>(c); };
    // Nothing here runs the operation after it is accepted, so it stays in state "created" until a
    // test cancels it.
    operations::AcceptOperation accept;
    accept.operation_id = "op1";
    accept.request_id = "req1";
    accept.device_id = "dev";
    accept.action = "get_device_info";
    accept.created_at = 1000;
    accept.request_fingerprint = "f";
    EXPECT_TRUE(durable(store->accept(accept)).has_value());
  }

  // Calls the handler directly, without a session or socket, so what is returned is the answer
  // message itself.
  util::Json answer(const std::string& message) {
    return bridge::handle_operation_control(host, util::OrderedJson::parse(message));
  }
};

// The version is inserted as raw JSON, so the caller picks its type: "1" gives a number, R"("1")"
// a text, "1.0" a fraction. The other three are put between quotes without escaping and must
// contain no quote or backslash.
std::string control(const std::string& version, const std::string& id, const std::string& word, const std::string& op) {
  return R"({"type":"operation_control","protocol_version":)" + version + R"(,"control_request_id":")" + id +
         R"(","control":")" + word + R"(","operation_id":")" + op + R"("})";
}

// The order is version, identifiers, journal, control word, then the operation itself. A message
// with several faults is answered with the first one only.
TEST(OperationControl, RefusalsComeInTheirOrder) {
  Journal j;
  struct Case {
    std::string message;
    const char* code;
    std::string text;
    std::string echoed_id;
  };
  // One character over the longest identifier allowed.
  const std::string long_id(129, 'a');
  // The third row lacks the control request id as well, yet is refused for its version, which
  // shows that the version is checked first. An unknown operation is answered differently by each
  // word: get gives OPERATION_NOT_FOUND as the code, cancel gives CANCEL_FAILED and moves that
  // code into the message.
  const Case cases[] = {
      {control(R"("1")", "c1", "get", "op1"), "INVALID_PROTOCOL_VERSION", "Unsupported protocol version; expected 1", "c1"},
      {control("1.0", "c1", "get", "op1"), "INVALID_PROTOCOL_VERSION", "Unsupported protocol version; expected 1", "c1"},
      {R"({"type":"operation_control","control":"get","operation_id":"op1"})", "INVALID_PROTOCOL_VERSION",
       "Unsupported protocol version; expected 1", ""},
      {control("1", long_id, "get", "op1"), "INVALID_IDENTIFIER", "Invalid control_request_id or operation_id", long_id},
      {control("1", "c\xc3\xa9", "get", "op1"), "INVALID_IDENTIFIER", "Invalid control_request_id or operation_id",
       "c\xc3\xa9"},
      {control("1", "c1", "get", "op 1"), "INVALID_IDENTIFIER", "Invalid control_request_id or operation_id", "c1"},
      {control("1", "c1", "GET", "op1"), "INVALID_CONTROL", "Unknown control action 'GET'", "c1"},
      {control("1", "c1", "get", "nope"), "OPERATION_NOT_FOUND", "Operation 'nope' not found", "c1"},
      {control("1", "c1", "cancel", "nope"), "CANCEL_FAILED", "OPERATION_NOT_FOUND: Operation 'nope' not found", "c1"},
  };
  for (const auto& c : cases) {
    auto answer = j.answer(c.message);
    EXPECT_EQ(answer["type"], "operation_control_result") << c.message;
    EXPECT_EQ(answer["protocol_version"], 1);
    EXPECT_EQ(answer["ok"], false) << c.message;
    // The id is echoed even when it is itself what was refused, and is an empty text when none was
    // sent.
    EXPECT_EQ(answer["control_request_id"], c.echoed_id) << c.message;
    EXPECT_EQ(answer["error"], (util::Json{{"code", c.code}, {"message", c.text}})) << c.message;
    EXPECT_FALSE(answer.contains("operation"));
  }
  // Without a journal even an unknown control word is answered with the storage failure.
  bridge::SessionHost without;
  // With a journal the word "GET" would give INVALID_CONTROL, so this answer shows that the
  // journal is fetched before the word is looked at.
  without.coordinator = [] { return Result<std::shared_ptr<operations::OperationCoordinator>>(fail("DB_INIT_ERROR: x")); };
  auto answer = bridge::handle_operation_control(without, util::OrderedJson::parse(control("1", "c1", "GET", "op1")));
  EXPECT_EQ(answer["error"], (util::Json{{"code", "OPERATION_STORAGE_UNAVAILABLE"}, {"message", "Storage unavailable: DB_INIT_ERROR: x"}}));
}

TEST(OperationControl, GetAndCancelAnswerTheJournalledOperation) {
  Journal j;
  auto got = j.answer(control("1", "c1", "get", "op1"));
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["operation"]["operation_id"], "op1");
  EXPECT_EQ(got["operation"]["state"], "created");
  EXPECT_EQ(got["operation"]["created_at"], 1000);
  EXPECT_EQ(got["operation"]["durability"], "persisted_authoritative");

  // The operation was never started, so the cancel ends it at once and the answer already shows
  // the final state.
  auto cancelled = j.answer(control("1", "c2", "cancel", "op1"));
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["operation"]["state"], "cancelled");
  // A finished operation cancelled again is no failure: it answers the operation unchanged.
  auto again = j.answer(control("1", "c3", "cancel", "op1"));
  EXPECT_EQ(again["ok"], true);
  // Compares the whole envelope, times included, so the second cancel must not touch updated_at
  // either.
  EXPECT_EQ(again["operation"], cancelled["operation"]);
}

}  // namespace
