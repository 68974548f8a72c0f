// The journal entry of the nine primitive file and command actions: one per outcome, written
// only when the action was admitted to a registered workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/executor/execution.hpp"

namespace operations::executor {

// "read" for read_file, "discovery" for list_directory/search_files/stat_file, "execution" for
// run_command, "mutation" for the four changes.
harness::events::EventKind primitive_event_kind(std::string_view action);

// An entry of this execution: kind and tool name from the action, its request and operation ids.
PrimitiveEvent primitive_event(const Execution& execution, std::string_view action,
                               harness::events::EventStatus status, std::vector<std::string> target_refs,
                               std::string summary);

// Appends the entry; answers the reply's "journal_warning" code when it could not be appended.
std::optional<std::string_view> journal_primitive(const Execution& execution, const Admission& admission,
                                                  PrimitiveEvent event);

}  // namespace operations::executor
