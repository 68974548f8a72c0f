// The workspace registry: registered directories of harness.db, looked up by id or root and
// re-checked against the roots of every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness/dev_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sqlite {
struct StatementCache;
}

namespace harness::workspace {

using Roots = std::vector<std::string>;

struct WorkspaceRecord {
  std::string workspace_id;
  std::string name;
  std::string canonical_root;
  std::string repo_kind;  // "git" or "none"
  std::optional<std::string> repo_remote;
  std::optional<std::string> default_branch;
  std::optional<std::string> repo_fingerprint;
  std::vector<std::string> stack_tags;
  std::vector<std::string> instruction_refs;
  std::string created_at;
  std::string last_seen_at;
  std::uint32_t schema_version = 1;
  bool is_accessible = false;  // not stored: the live access check of the read
  std::optional<std::int64_t> repo_fingerprint_version;
};

struct WorkspaceInspection {
  WorkspaceRecord workspace;
  dev_state::DevState dev_state;
};

// JSON values (sorted keys); every key present, absent optionals as null.
util::Json to_json(const WorkspaceRecord& record);
util::Json to_json(const WorkspaceInspection& inspection);

// Registers a directory inside the roots, or refreshes the row of the same canonical root.
Result<WorkspaceRecord> register_or_update_workspace(sqlite3* db, const std::string& path,
                                                     const std::optional<std::string>& name,
                                                     const Roots& roots);

// Looks a workspace up by id or root; may persist an upgraded repository identity.
Result<WorkspaceRecord> get_workspace(sqlite3* db, const std::string& id_or_root, const Roots& roots);

// The same lookup, writing nothing.
Result<WorkspaceRecord> get_workspace_read_only(sqlite3* db, const std::string& id_or_root,
                                                const Roots& roots);

// The registry row of exactly this id, as stored (no live checks); none when there is no row.
Result<std::optional<WorkspaceRecord>> find_workspace_by_id(sqlite3* db, const std::string& workspace_id);

// Every workspace, most recently seen first, each with is_accessible for these roots.
Result<std::vector<WorkspaceRecord>> list_workspaces(sqlite3* db, const Roots& roots);
// The same through the connection's cache of prepared statements.
Result<std::vector<WorkspaceRecord>> list_workspaces(sqlite::StatementCache& statements, const Roots& roots);

// The workspace with a fresh development state; with refresh the row is rewritten from it.
Result<WorkspaceInspection> inspect_workspace(sqlite3* db, const std::string& path_or_id,
                                              const Roots& roots, bool refresh);

// The live canonical root of a workspace id (ids only).
Result<std::string> peek_workspace_scope_read_only(sqlite3* db, const std::string& workspace_id,
                                                   const Roots& roots);

}  // namespace harness::workspace
