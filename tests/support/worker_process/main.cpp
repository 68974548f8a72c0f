// The Worker test double as a process of its own, for end-to-end tests of the real window.
// Usage: worker_double [--script FILE] [--bearer-file FILE]
//   --script FILE: {"/api/device/oauth/start": [{"status": 200, "body": "...", "delay_ms": 0}], ...}
//   --bearer-file FILE: the WebSocket endpoint upgrades only "authorization: Bearer <file text>".
// Prints "port {N}" on its first line. Each line on standard input is then one JSON command,
// answered by one JSON line:
//   {"op": "send", "text": T}  sends T as a text frame on the newest WebSocket  -> {"ok": bool}
//   {"op": "close"} / {"op": "end"}  a close frame / an abrupt end of it          -> {"ok": bool}
//   {"op": "close_keep_open"}  a close frame with TCP left open and nothing read after it -> {"ok": bool}
//   {"op": "frames"}  -> {"connections": [[text, ...], ...]} the text frames of every connection
// When standard input closes it prints each HTTP request it received as one JSON line
// {"method", "target", "body"}, in arrival order, so a test can check what the application sent.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/worker/worker_double.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json run_command(worker_double::Server& server, const nlohmann::json& command) {
  const std::string op = command.value("op", std::string());
  const bool connected = worker_double::ws_connections(server) > 0;
  if (op == "send") {
    if (connected) worker_double::ws_send_text(server, command.value("text", std::string()));
    return {{"ok", connected}};
  }
  if (op == "close" || op == "end") {
    if (connected) op == "close" ? worker_double::ws_close(server) : worker_double::ws_end(server);
    return {{"ok", connected}};
  }
  if (op == "close_keep_open") {
    // A close frame, then nothing: the connection is neither read nor ended.
    if (connected) {
      worker_double::ws_hold(server);
      worker_double::ws_send_raw(server, std::string("\x88\x02\x03\xe8", 4));
    }
    return {{"ok", connected}};
  }
  if (op == "frames") {
    nlohmann::json all = nlohmann::json::array();
    for (std::size_t i = 0; i < worker_double::ws_connections(server); ++i) all.push_back(worker_double::ws_texts(server, i));
    return {{"connections", all}};
  }
  return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
  worker_double::Options options;
  nlohmann::json script = nlohmann::json::object();
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--bearer-file") {
      options.bearer_token = read_file(argv[i + 1]);
    } else if (flag == "--script") {
      script = nlohmann::json::parse(read_file(argv[i + 1]), nullptr, false);
      if (!script.is_object()) {
        std::fprintf(stderr, "worker_double: unreadable script %s\n", argv[i + 1]);
        return 2;
      }
    }
  }
  auto server = worker_double::start(options);
  for (const auto& [path, replies] : script.items()) {
    for (const auto& r : replies) {
      worker_double::Reply reply(r.value("status", 200u), r.value("body", std::string()));
      reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
      worker_double::script(*server, path, reply);
    }
  }
  std::printf("port %u\n", static_cast<unsigned>(worker_double::port(*server)));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto command = nlohmann::json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    std::printf("%s\n", dump(run_command(*server, command)).c_str());
    std::fflush(stdout);
  }
  worker_double::stop(*server);
  for (const auto& request : worker_double::received(*server)) {
    nlohmann::json record = {{"method", request.method}, {"target", request.target}, {"body", request.body}};
    std::printf("%s\n", dump(record).c_str());
  }
  std::fflush(stdout);
  return 0;
}
