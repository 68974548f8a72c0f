// Test builds started with --automation only: two commands the window's end-to-end tests call in
// place of a Worker's actions, answered beside the program's own commands.
#pragma once

#include <string>

#include "app/commands.hpp"
#include "util/result.hpp"

namespace app {

// Whether `command` is one of the two probes.
bool is_automation_probe(const std::string& command);

// Answers a probe command as the program's commands are answered: the JSON text, or the error.
Result<std::string> answer_automation_probe(commands::Context& context, const std::string& command,
                                            const std::string& args_json);

}  // namespace app
