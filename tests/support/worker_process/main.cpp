// The Worker test double as a process of its own, for end-to-end tests of the real window.
// Usage: worker_double [--script FILE]
//   FILE: {"/api/device/oauth/start": [{"status": 200, "body": "...", "delay_ms": 0}], ...}
// Prints "port {N}" on its first line, then serves until its standard input closes; then prints
// each request it received as one JSON line {"method", "target", "body"}, in arrival order, so a
// test can check what the application sent.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/worker/worker_double.hpp"

int main(int argc, char** argv) {
  auto server = worker_double::start();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--script") continue;
    std::ifstream in(argv[i + 1]);
    std::stringstream text;
    text << in.rdbuf();
    auto script = nlohmann::json::parse(text.str(), nullptr, false);
    if (!script.is_object()) {
      std::fprintf(stderr, "worker_double: unreadable script %s\n", argv[i + 1]);
      return 2;
    }
    for (const auto& [path, replies] : script.items()) {
      for (const auto& r : replies) {
        worker_double::Reply reply(r.value("status", 200u), r.value("body", std::string()));
        reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
        worker_double::script(*server, path, reply);
      }
    }
  }
  std::printf("port %u\n", static_cast<unsigned>(worker_double::port(*server)));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  worker_double::stop(*server);
  for (const auto& request : worker_double::received(*server)) {
    nlohmann::json record = {{"method", request.method}, {"target", request.target}, {"body", request.body}};
    std::printf("%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  std::fflush(stdout);
  return 0;
}
