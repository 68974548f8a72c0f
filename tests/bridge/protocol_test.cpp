// The wire protocol's own rules: the socket address of a Worker URL, the bearer header, the
// identifier rule, the hello as a golden text, envelopes, reconcile batches, control results and
// the reading rules of incoming fields.
#include "bridge/protocol.hpp"

#include <gtest/gtest.h>

#include "platform/words.hpp"

namespace {

using operations::model::OperationRecord;
using operations::model::OperationState;

TEST(WebSocketUrl, FollowsTheWorkerUrl) {
  // Each row fills either `address` or `error` and leaves the other as an empty text, never null,
  // so that the loop can look at the first character.
  struct Case {
    const char* worker;
    const char* address;  // empty: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"  https://worker.example.com/some/path///  ", "wss://worker.example.com/api/device/ws", ""},
      {"https://worker.example.com:8443/", "wss://worker.example.com:8443/api/device/ws", ""},
      {"https://worker.example.com:443", "wss://worker.example.com/api/device/ws", ""},
      {"http://localhost:8788", "ws://localhost:8788/api/device/ws", ""},
      {"http://127.0.0.1:9000/x?q=1#frag", "ws://127.0.0.1:9000/api/device/ws", ""},
      {"https://w.example.com/a?token=1#top", "wss://w.example.com/api/device/ws", ""},
      {"http://[::1]:81", "ws://[::1]:81/api/device/ws", ""},
      {"HTTPS://User:pw@Worker.Example.COM:9/", "wss://User:pw@worker.example.com:9/api/device/ws", ""},
      {"ftp://worker.example.com", "", "Worker URL must use http or https"},
      {"ws://localhost:8788", "", "Worker URL must use http or https"},
      {"localhost:8788", "", "Worker URL must use http or https"},
      {"not a url", "", "Worker URL is invalid"},
      {"https:", "", "Worker URL is invalid"},
      {"", "", "Worker URL is invalid"},
      // A hand-edited settings file cannot send the token in clear over a network.
      {"http://worker.example.com", "", "Worker URL must use https unless it points to this computer"},
      {"http://10.0.0.5:8788", "", "Worker URL must use https unless it points to this computer"},
  };
  for (const auto& c : cases) {
    auto endpoint = bridge::websocket_url(c.worker);
    // True when the address has a first character, which marks a row that must be accepted.
    if (*c.address) {
      ASSERT_TRUE(endpoint.has_value()) << c.worker << ": " << endpoint.error();
      EXPECT_EQ(endpoint->href, c.address) << c.worker;
      EXPECT_EQ(endpoint->target, "/api/device/ws") << c.worker;
    } else {
      ASSERT_FALSE(endpoint.has_value()) << c.worker << " gave " << endpoint->href;
      EXPECT_EQ(endpoint.error(), c.error) << c.worker;
    }
  }
  // Host and port are those of the one parse that was checked.
  auto endpoint = bridge::websocket_url("https://Worker.Example.com:8443/p");
  // ASSERT and not EXPECT, because the lines below read the endpoint and must not run without one.
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->host, "worker.example.com");
  EXPECT_EQ(endpoint->port, 8443);
  EXPECT_TRUE(endpoint->tls());
}

// A line break inside the token would end the header line early, so such tokens are refused whole
// instead of being cleaned up. Tab is the one control character let through, and it is passed on
// unchanged.
TEST(BearerHeader, RefusesControlCharactersButTab) {
  EXPECT_EQ(bridge::bearer_header("brg_abc").value(), "Bearer brg_abc");
  EXPECT_EQ(bridge::bearer_header("a\tb").value(), "Bearer a\tb");
  EXPECT_EQ(bridge::bearer_header("t\xc3\xa9").value(), "Bearer t\xc3\xa9");  // bytes of non-ASCII pass
  // The last text needs its length of 3 spelled out: built from the pointer alone it would end at
  // the zero byte and be just "a", which is valid.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto header = bridge::bearer_header(bad);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), "Invalid bridge token header");
  }
}

// The length runs from 1 to 128, with both sides of the upper limit tried here. The four marks are
// underscore, colon, hyphen and dot. An accented letter fails because its UTF-8 bytes lie outside
// ASCII.
TEST(IdentifierRule, AllowsAsciiLettersDigitsAndFourMarks) {
  EXPECT_TRUE(bridge::is_valid_id("op_1:a-b.c"));
  EXPECT_TRUE(bridge::is_valid_id(std::string(128, 'a')));
  EXPECT_FALSE(bridge::is_valid_id(std::string(129, 'a')));
  EXPECT_FALSE(bridge::is_valid_id(""));
  EXPECT_FALSE(bridge::is_valid_id("caf\xc3\xa9"));
  EXPECT_FALSE(bridge::is_valid_id("a b"));
  EXPECT_FALSE(bridge::is_valid_id("a/b"));
}

// The text is compared whole, so any added key, renamed capability or changed order in the hello
// fails here. A root's name is the last part of its path: "/home/u/code" gives "code", while "/"
// has no such part and is named "/".
TEST(Hello, IsTheGoldenText) {
  bridge::DeviceDescription device{"dev-1", "My laptop", {"/home/u/code", "/"}};
  // Architecture and system are spliced in so that the text holds on every platform. The app
  // version is written out, so it has to be changed here together with the program's.
  const std::string expected =
      std::string(R"({"device":{"allowed_roots":[{"name":"code","path":"/home/u/code"},{"name":"/","path":"/"}],)") +
      R"("app_version":"0.1.60","arch":")" + platform::kArch +
      R"(","capabilities":["read_file","list_directory","search_files","stat_file","get_device_info",)"
      R"("get_workspace_authority","create_directory","create_file","patch_file","write_file","run_command"],)"
      R"("device_id":"dev-1","name":"My laptop","os":")" +
      platform::kOs +
      R"("},"operation_protocol":{"features":["durable_operations","idempotency","operation_status",)"
      R"("operation_cancel","bounded_result_snapshot"],"versions":[1]},"type":"hello"})";
  EXPECT_EQ(util::compact(bridge::hello_message(device)), expected);
  // A device without roots sends an empty array, not null and not a missing key.
  EXPECT_EQ(util::compact(bridge::hello_message({"d", "n", {}})["device"]["allowed_roots"]), "[]");
  EXPECT_EQ(bridge::heartbeat_text(), R"({"type":"heartbeat"})");
}

// Sets only the fields that an envelope cannot do without here. Start, end, result and error stay
// unset, so that callers can add them and see the difference.
OperationRecord record(std::string id) {
  OperationRecord r;
  r.operation_id = id;
  r.request_id = "req-" + id;
  r.device_id = "dev";
  r.action = "get_device_info";
  r.state = OperationState::Interrupted;
  r.created_at = 10;
  r.updated_at = 20;
  return r;
}

TEST(Envelope, SortedKeysAndAbsentFieldsLeftOut) {
  auto r = record("op1");
  // No started_at, completed_at, result or error appears, not even as null.
  EXPECT_EQ(util::compact(bridge::to_envelope(r)),
            R"({"action":"get_device_info","authority":"desktop","created_at":10,"durability":"persisted_authoritative",)"
            R"("operation_id":"op1","request_id":"req-op1","side_effect_state":"none","state":"interrupted","updated_at":20})");
  r.started_at = 11;
  r.completed_at = 19;
  // Stored JSON goes into the envelope as an object, not as a quoted string, and its nested keys
  // are sorted as well: z, a{y, b} comes out as a{b, y}, z.
  r.result_snapshot_json = R"({"z":1,"a":{"y":2,"b":3}})";
  r.error_json = R"({"code":"E","message":"m","details":{"k":1}})";
  EXPECT_EQ(util::compact(bridge::to_envelope(r)),
            R"({"action":"get_device_info","authority":"desktop","completed_at":19,"created_at":10,)"
            R"("durability":"persisted_authoritative","error":{"code":"E","details":{"k":1},"message":"m"},)"
            R"("operation_id":"op1","request_id":"req-op1","result":{"a":{"b":3,"y":2},"z":1},)"
            R"("side_effect_state":"none","started_at":11,"state":"interrupted","updated_at":20})");
  // Stored texts that do not read back are left out.
  r.result_snapshot_json = "{not json";
  // This one is valid JSON but has only a code, and that is not enough for it to be read back as
  // an error.
  r.error_json = R"({"code":"E"})";
  auto envelope = bridge::to_envelope(r);
  EXPECT_FALSE(envelope.contains("result"));
  EXPECT_FALSE(envelope.contains("error"));
}

TEST(ReconcileBatches, AtMostOneHundredEach) {
  // Without records there is no batch at all, rather than one empty batch.
  bridge::ReconcileInput none;
  EXPECT_TRUE(bridge::reconcile_batches(none).empty());
  bridge::ReconcileInput records;
  for (int i = 0; i < 250; ++i) records.push_back(std::make_shared<const OperationRecord>(record("op" + std::to_string(i))));
  auto batches = bridge::reconcile_batches(records);
  ASSERT_EQ(batches.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  // Runs on across the batches, so a lost, repeated or reordered record shows up: the first holds
  // op0 to op99, the second op100 to op199, the third op200 to op249.
  int next = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    auto batch = util::Json::parse(batches[b]);
    EXPECT_EQ(batch["type"], "operation_reconcile");
    EXPECT_EQ(batch["protocol_version"], 1);
    // False on every batch, including the first two, which are followed by others.
    EXPECT_EQ(batch["has_more"], false);
    ASSERT_EQ(batch["operations"].size(), sizes[b]);
    for (const auto& op : batch["operations"]) EXPECT_EQ(op["operation_id"], "op" + std::to_string(next++));
    // Looks at the raw text, because the order on the wire can no longer be seen once it is
    // parsed.
    EXPECT_EQ(batches[b].substr(0, 15), R"({"has_more":fal)");  // sorted keys on the wire
  }
}

// A refusal carries "error" and a success carries "operation", in each case with the control
// request's id so that the answer can be matched to its question.
TEST(ControlResult, KeyOrderOfBothAnswers) {
  EXPECT_EQ(util::compact(bridge::control_result_error("c1", "OPERATION_NOT_FOUND", "Operation 'x' not found")),
            R"({"control_request_id":"c1","error":{"code":"OPERATION_NOT_FOUND","message":"Operation 'x' not found"},)"
            R"("ok":false,"protocol_version":1,"type":"operation_control_result"})");
  auto ok = util::compact(bridge::control_result_ok("c2", record("op1")));
  // Only the two ends are compared; the envelope between them has its own test above.
  EXPECT_TRUE(ok.starts_with(R"({"control_request_id":"c2","ok":true,"operation":{"action":)")) << ok;
  EXPECT_NE(ok.find(R"(},"protocol_version":1,"type":"operation_control_result"})"), std::string::npos) << ok;
}

TEST(ReadingRules, TextsVersionsAndTimes) {
  // "b" is a number, so it reads as an empty text just like a missing field. A negative created_at
  // is a valid integer and is returned as it is.
  auto m = util::OrderedJson::parse(
      R"({"a":"x","b":5,"v1":1,"created_at":-5,"big":18446744073709551615,"f":1.0,"s":"1"})");
  EXPECT_EQ(bridge::read_text(m, "a"), "x");
  EXPECT_EQ(bridge::read_text(m, "b"), "");
  EXPECT_EQ(bridge::read_text(m, "missing"), "");
  EXPECT_EQ(bridge::read_created_at(m), -5);
  // The second column is "1" for accepted and "0" for refused. Only the integer 1 passes: the text
  // "1", the fraction 1.0 and a missing field do not.
  const char* versions[][2] = {{R"({"protocol_version":1})", "1"},  {R"({"protocol_version":"1"})", "0"},
                               {R"({"protocol_version":1.0})", "0"}, {R"({"protocol_version":2})", "0"},
                               {R"({"protocol_version":-1})", "0"},  {R"({})", "0"}};
  for (auto& [text, expected] : versions)
    EXPECT_EQ(bridge::protocol_version_is_1(util::OrderedJson::parse(text)), *expected == '1') << text;
  // What is not an integer reads as 0. 18446744073709551615 does not fit a signed 64-bit number
  // and also gives 0 instead of wrapping round to -1, while 9223372036854775807, the largest that
  // fits, is kept.
  const char* times[][2] = {{R"({"created_at":1.0})", "0"},
                            {R"({"created_at":"5"})", "0"},
                            {R"({})", "0"},
                            {R"({"created_at":18446744073709551615})", "0"},
                            {R"({"created_at":9223372036854775807})", "9223372036854775807"}};
  for (auto& [text, expected] : times)
    EXPECT_EQ(std::to_string(bridge::read_created_at(util::OrderedJson::parse(text))), expected) << text;
}

}  // namespace
