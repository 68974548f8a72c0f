// The page bridge's message format and the NVIDIA guard.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/env_guard.hpp"
#include "shell/ipc.hpp"

using nlohmann::json;

TEST(IpcCall, ReadsCommandAndArguments) {
  auto call = shell::ipc::parse_call(R"({"command":"save_settings","args":{"workerUrl":"x","deviceName":"y"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "save_settings");
  EXPECT_EQ(json::parse(call->args_json), json({{"workerUrl", "x"}, {"deviceName", "y"}}));

  for (const char* no_args : {R"({"command":"get_state"})", R"({"command":"get_state","args":null})"}) {
    auto c = shell::ipc::parse_call(no_args);
    ASSERT_TRUE(c.has_value()) << no_args;
    EXPECT_EQ(c->args_json, "{}");
  }
}

TEST(IpcCall, RefusesMalformedMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "IPC_INVALID: The message is not a JSON object"},
      {"[1]", "IPC_INVALID: The message is not a JSON object"},
      {"{}", "IPC_INVALID: The message names no command"},
      {R"({"command":""})", "IPC_INVALID: The message names no command"},
      {R"({"command":5})", "IPC_INVALID: The message names no command"},
      {R"({"command":"connect","args":[1]})", "IPC_INVALID: The arguments of connect are not an object"},
  };
  for (const auto& [message, error] : cases) {
    auto c = shell::ipc::parse_call(message);
    ASSERT_FALSE(c.has_value()) << message;
    EXPECT_EQ(c.error(), error);
  }
}

TEST(IpcAnswer, ValueOrErrorEnvelope) {
  EXPECT_EQ(json::parse(shell::ipc::answer(std::string(R"({"b":1,"a":[true]})"))),
            json({{"ok", true}, {"value", {{"b", 1}, {"a", {true}}}}}));
  EXPECT_EQ(json::parse(shell::ipc::answer(std::string("null"))), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(shell::ipc::answer(Result<std::string>(fail("Sign in with GitHub before connecting")))),
            json({{"ok", false}, {"error", "Sign in with GitHub before connecting"}}));
  // A broken answer never reaches the page as broken JSON.
  EXPECT_EQ(json::parse(shell::ipc::answer(std::string("{oops"))).at("ok"), false);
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
