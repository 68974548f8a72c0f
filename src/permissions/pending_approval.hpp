// The record of one request waiting for the user's answer, and the answer's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "permissions/capabilities.hpp"
#include "permissions/grants.hpp"
#include "util/json.hpp"

namespace permissions {

enum class ApprovalDecision : std::uint8_t { allow_once, allow_session, deny };

std::string_view decision_word(ApprovalDecision decision);
// The UI's text after ASCII lower-casing (nothing trimmed): "allow_once", "allow_session", "deny".
std::optional<ApprovalDecision> parse_decision(std::string_view text);

// The details an approval shows besides its request, capability, target and scope.
struct ApprovalDetails {
  std::string requester_login;
  std::optional<std::string> diff_preview;
  std::optional<std::uint64_t> added_lines;
  std::optional<std::uint64_t> removed_lines;
  std::optional<std::uint64_t> change_size_bytes;
  std::optional<std::string> command_line;
  std::optional<std::string> resolved_binary;
  std::optional<std::string> binary_sha256;
  std::optional<std::uint64_t> binary_size;
  std::optional<std::uint64_t> binary_mtime;
  std::optional<std::uint64_t> binary_inode;
  std::optional<std::string> cwd;
  std::optional<std::string> risk_level;
  std::optional<std::uint64_t> timeout_secs;
};

struct PendingApproval {
  std::string approval_id;
  std::string request_id;
  Capability capability = Capability::get_device_info;
  std::string tool_name;
  std::string target;
  GrantScope scope;
  ApprovalDetails details;  // on the wire between `scope` and `is_mutation`, member by member
  bool is_mutation = false;
  std::uint64_t created_at = 0;
};

// All 22 members in field order (the details flat among them); absent optional values as null.
util::OrderedJson to_json(const PendingApproval& approval);

}  // namespace permissions
