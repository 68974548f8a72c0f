// The page bridge's message format and the NVIDIA guard.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/env_guard.hpp"
#include "shell/ipc.hpp"

using nlohmann::json;

TEST(IpcCall, ReadsCommandAndArguments) {
  // The arguments go on in the page's own member order.
  auto call = shell::ipc::parse_call(R"({"command":"save_settings","args":{"workerUrl":"x","deviceName":"y"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "save_settings");
  EXPECT_EQ(call->args_json, R"({"workerUrl":"x","deviceName":"y"})");

  for (const char* no_args : {R"({"command":"get_state"})", R"({"command":"get_state","args":null})"}) {
    auto c = shell::ipc::parse_call(no_args);
    ASSERT_TRUE(c.has_value()) << no_args;
    EXPECT_EQ(c->args_json, "{}");
  }
}

// Arguments nested `depth` levels deep: {"command":"connect","args":{"a":[[...]]}}.
std::string nested_message(std::size_t depth) {
  return R"({"command":"connect","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(IpcCall, RefusesMalformedMessages) {
  const std::pair<std::string, const char*> cases[] = {
      {"not json", "IPC_INVALID: The message is not a JSON object"},
      {"[1]", "IPC_INVALID: The message is not a JSON object"},
      {R"({"command":"connect","command":"sign_out"})", "IPC_INVALID: The message is not a JSON object"},
      // About 400 KB of nesting once overflowed the main thread's stack.
      {nested_message(200'000), "IPC_INVALID: The message is not a JSON object"},
      {"{}", "IPC_INVALID: The message names no command"},
      {R"({"command":""})", "IPC_INVALID: The message names no command"},
      {R"({"command":5})", "IPC_INVALID: The message names no command"},
      {R"({"command":"connect","args":[1]})", "IPC_INVALID: The arguments of connect are not an object"},
  };
  for (const auto& [message, error] : cases) {
    auto c = shell::ipc::parse_call(message);
    ASSERT_FALSE(c.has_value()) << message.substr(0, 80);
    EXPECT_EQ(c.error(), error);
  }
  // Ordinary nesting still passes.
  ASSERT_TRUE(shell::ipc::parse_call(nested_message(20)).has_value());
}

TEST(IpcAnswer, CoreTextGoesOnUnchanged) {
  // Field order, number forms and escapes stay as the core wrote them.
  const std::string value = R"({"config":{"worker_url":"wss://w","device_id":"d"},"authenticated":false,)"
                            R"("n":[1.50,-0,1e-6],"s":"\u00e9 \"q\" é"})";
  EXPECT_EQ(shell::ipc::answer(value), R"({"ok":true,"value":)" + value + "}");
  EXPECT_EQ(shell::ipc::answer(std::string("null")), R"({"ok":true,"value":null})");
  // A deep answer is checked without recursing and passes as it is.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  EXPECT_EQ(shell::ipc::answer(deep), R"({"ok":true,"value":)" + deep + "}");

  EXPECT_EQ(shell::ipc::answer(Result<std::string>(fail("Sign in with \"GitHub\" first"))),
            R"({"ok":false,"error":"Sign in with \"GitHub\" first"})");
  // A broken answer never reaches the page as broken JSON.
  for (const std::string broken : {"{oops", "", "1 2", "{\"a\":1", "\"\xff\""}) {
    EXPECT_EQ(shell::ipc::answer(broken),
              R"({"ok":false,"error":"IPC_INVALID_ANSWER: The command answered no valid JSON"})")
        << broken;
  }
}

TEST(IpcEvent, PayloadTravelsAsAStringLiteral) {
  const std::string payload = R"({"message":"</script><b>\" ' \\ done","line":"a\u2028b"})";
  const std::string script = shell::ipc::event_script("bridge-activity", payload);
  const std::string prefix = "window.__VORLANTHE_DISPATCH__ && window.__VORLANTHE_DISPATCH__(\"bridge-activity\", ";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");"));
  // The second argument is one JSON string whose content is exactly the payload text.
  const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  EXPECT_EQ(json::parse(literal).get<std::string>(), payload);
}

TEST(IpcEvent, EventNames) {
  for (const char* ok : {"bridge-state", "bridge-activity", "a", "ns:thing/sub_x"}) {
    EXPECT_TRUE(shell::ipc::valid_event_name(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "x\"y", "x)", "é"}) EXPECT_FALSE(shell::ipc::valid_event_name(bad)) << bad;
  EXPECT_FALSE(shell::ipc::valid_event_name(std::string(129, 'a')));
}

TEST(DmabufGuard, OnlyWithNvidiaAndNoUserSetting) {
  EXPECT_TRUE(shell::should_disable_dmabuf(true, false));
  EXPECT_FALSE(shell::should_disable_dmabuf(true, true));
  EXPECT_FALSE(shell::should_disable_dmabuf(false, false));
  EXPECT_FALSE(shell::should_disable_dmabuf(false, true));
}
