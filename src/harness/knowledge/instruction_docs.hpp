// Reading a workspace's instruction documents for a context pack: only regular files whose
// canonical path lies inside an Allowed Root, opened beneath that root, read as a stream.
#pragma once

#include <string>
#include <vector>

#include "harness/knowledge/context_pack.hpp"

namespace harness::context_builder {

inline constexpr std::size_t kInstructionDocMaxLines = 40;

// One item per reference, in stored order: included with at most 40 lines, or excluded as
// "FILE_MISSING" / "FILE_UNREADABLE".
std::vector<InstructionDocRenderItem> read_instruction_docs(const std::string& canonical_root,
                                                            const std::vector<std::string>& refs,
                                                            const std::vector<std::string>& allowed_roots);

}  // namespace harness::context_builder
