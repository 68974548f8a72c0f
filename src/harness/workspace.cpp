// The workspace registry over the table `workspaces`.
#include "harness/workspace.hpp"

#include <sys/stat.h>

#include "harness/sql_read.hpp"
#include "harness/workspace_access.hpp"
#include "util/clock.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace harness::workspace {

namespace {

// Keeps one row per registered directory and compares it with the directory as it is now.
// Registration resolves a path, requires a directory under an Allowed Root, then inserts or
// updates its row. get_workspace and its read-only twin share `lookup`, which finds the row,
// checks access, and only then inspects the directory and verifies the repository identity. An
// inspection can also write the live values back. Listing and the scope peek check access but not
// identity, and find_workspace_by_id checks neither.
constexpr const char* kRecordColumns =
    "SELECT workspace_id, name, canonical_root, repo_kind, repo_remote, default_branch, repo_fingerprint, "
    "stack_tags_json, instruction_refs_json, created_at, last_seen_at, schema_version, repo_fingerprint_version "
    "FROM workspaces ";

// Tolerates bad content: text that is not JSON, or not an array, gives an empty list. A single
// item of another type discards the whole list, so ["a", 1] gives no entries, not just "a".
std::vector<std::string> parse_string_list(const std::string& text) {
  // With the last argument false the parser does not throw; bad text yields a discarded value,
  // which then fails the is_array test.
  auto value = util::Json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!value.is_array()) return {};
  for (const auto& item : value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Starts from an explicit array so that an empty list is written as [] and not as null, which
// keeps it readable for parse_string_list.
std::string string_list_json(const std::vector<std::string>& items) {
  util::Json array = util::Json::array();
  for (const auto& item : items) array.push_back(item);
  return util::compact(array);
}

// Reads the record column list; `check_roots` fills is_accessible from the live access check,
// otherwise (registration's own lookup) it is true.
Result<WorkspaceRecord> read_record(const sqlite::Statement& st, const util::paths::CanonicalRoots* check_roots) {
  // The reader takes no column names, so these calls must stay in the order of kRecordColumns. A
  // column added there needs its read at the same place here, or the later fields receive their
  // neighbour's value.
  sql::RowReader in{st};
  WorkspaceRecord r;
  r.workspace_id = TRY(in.text());
  r.name = TRY(in.text());
  r.canonical_root = TRY(in.text());
  r.repo_kind = TRY(in.text());
  r.repo_remote = TRY(in.optional_text());
  r.default_branch = TRY(in.optional_text());
  r.repo_fingerprint = TRY(in.optional_text());
  r.stack_tags = parse_string_list(TRY(in.text()));
  r.instruction_refs = parse_string_list(TRY(in.text()));
  r.created_at = TRY(in.text());
  r.last_seen_at = TRY(in.text());
  r.schema_version = static_cast<std::uint32_t>(TRY(in.int64_in(0, UINT32_MAX)));
  r.repo_fingerprint_version = TRY(in.optional_int64());
  r.is_accessible = check_roots ? validate_live_workspace_access(r.canonical_root, *check_roots).has_value() : true;
  return r;
}

// One row of a lookup statement, or none. Errors are SQLite's or a column reader's text.
Result<std::optional<WorkspaceRecord>> query_one(sqlite3* db, const std::string& where, const std::string& arg,
                                                 const util::paths::CanonicalRoots* check_roots) {
  // `where` becomes part of the SQL text, so callers pass fixed clauses only and hand the variable
  // value over as `arg`, bound to ?1. Only the first row is read.
  auto st = TRY(sqlite::prepare(db, std::string(kRecordColumns) + where));
  TRY(st.bind(1, arg));
  auto row = TRY(st.step());
  // Keeps "no row" apart from failure: the outer Result succeeds and the inner optional is empty.
  if (!row) return std::optional<WorkspaceRecord>();
  auto record = TRY(read_record(st, check_roots));
  return std::optional<WorkspaceRecord>(std::move(record));
}

std::string repo_kind_of(const dev_state::DevState& state) { return state.git.is_repo ? "git" : "none"; }

Result<WorkspaceRecord> lookup(sqlite3* db, const std::string& id_or_root, const Roots& roots, bool writing) {
  auto query_failed = [&](const std::string& cause) {
    return fail("DB_ERROR: Failed to query workspace '" + id_or_root + "': " + cause);
  };
  const std::string not_found = "WORKSPACE_NOT_FOUND: Workspace '" + id_or_root + "' not found in registry";

  // First tries the text exactly as given. One bound value serves both comparisons, since ?1
  // appears twice.
  auto found = query_one(db, "WHERE workspace_id = ?1 OR canonical_root = ?1", id_or_root, nullptr);
  if (!found) return query_failed(found.error());
  if (!*found) {
    // Second try for a path spelled differently from the stored root, such as a relative one or
    // one through a symbolic link. Text that does not resolve, like an unknown id, is reported as
    // not found and not as a path error.
    auto resolved = resolve_path(id_or_root);
    if (!resolved) return fail(not_found);
    // Uses the same conversion as registration does for canonical_root, so that the two strings
    // can match.
    found = query_one(db, "WHERE canonical_root = ?1", util::lossy_utf8(*resolved), nullptr);
    if (!found) return query_failed(found.error());
    if (!*found) return fail(not_found);
  }
  WorkspaceRecord record = std::move(**found);

  // Comes before the inspection, so a root that fails the access check is not examined. query_one
  // was given no roots, so the is_accessible it returned was not a checked value until this point.
  if (auto access = validate_live_workspace_access(record.canonical_root, roots); !access) {
    return fail("WORKSPACE_NOT_ACCESSIBLE: " + access.error());
  }
  record.is_accessible = true;
  const auto live = dev_state::inspect_dev_state(record.canonical_root);
  // The read-only variant is not even handed the database, which is what separates
  // get_workspace_read_only from get_workspace.
  TRY(writing ? verify_and_migrate_repo_identity(db, record, live) : verify_repo_identity_read_only(record, live));
  return record;
}

}  // namespace

util::Json to_json(const WorkspaceRecord& r) {
  // An absent value becomes an explicit null, so the object has the same keys for every record.
  auto opt = [](const auto& value) { return value ? util::Json(*value) : util::Json(nullptr); };
  util::Json j = util::Json::object();
  j["workspace_id"] = r.workspace_id;
  j["name"] = r.name;
  j["canonical_root"] = r.canonical_root;
  j["repo_kind"] = r.repo_kind;
  j["repo_remote"] = opt(r.repo_remote);
  j["default_branch"] = opt(r.default_branch);
  j["repo_fingerprint"] = opt(r.repo_fingerprint);
  j["stack_tags"] = r.stack_tags;
  j["instruction_refs"] = r.instruction_refs;
  j["created_at"] = r.created_at;
  j["last_seen_at"] = r.last_seen_at;
  j["schema_version"] = r.schema_version;
  j["is_accessible"] = r.is_accessible;
  j["repo_fingerprint_version"] = opt(r.repo_fingerprint_version);
  return j;
}

util::Json to_json(const WorkspaceInspection& inspection) {
  util::Json j = util::Json::object();
  j["dev_state"] = util::Json(dev_state::to_json(inspection.dev_state));
  j["workspace"] = to_json(inspection.workspace);
  return j;
}

Result<WorkspaceRecord> register_or_update_workspace(sqlite3* db, const std::string& path,
                                                     const std::optional<std::string>& name,
                                                     const Roots& roots) {
  if (roots.empty()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured");
  auto resolved = resolve_path(path);
  if (!resolved) return fail("PATH_NOT_FOUND: Path '" + path + "' cannot be resolved: " + resolved.error());
  // The text form is for the database and the messages; stat, the root check and the inspection
  // below use *resolved itself.
  const std::string canonical_root = util::lossy_utf8(*resolved);
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("PATH_NOT_A_DIRECTORY: Path '" + canonical_root + "' is not a directory");
  }
  // The allowed roots are resolved as well, so that resolved paths are compared with each other
  // and a differently spelled root still matches.
  if (!util::paths::CanonicalRoots::resolve(roots).holding(*resolved)) {
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + canonical_root +
                "' is outside configured Allowed Roots");
  }

  const auto state = dev_state::inspect_dev_state(*resolved);
  const std::string now = util::unix_seconds_text();
  // The canonical root is the key for registering: naming the same directory again, however
  // spelled, updates its row and keeps its workspace_id.
  auto existing = query_one(db, "WHERE canonical_root = ?1", canonical_root, nullptr);
  if (!existing) return fail("DB_ERROR: Failed to query workspace: " + existing.error());

  const std::string tags_json = string_list_json(state.stack_tags);
  const std::string refs_json = string_list_json(state.instruction_refs);
  const std::string kind = repo_kind_of(state);

  if (!*existing) {
    WorkspaceRecord r;
    if (name) {
      r.name = *name;
    } else {
      auto last = util::paths::file_name(*resolved);
      // Falls back to a fixed word when the path has no last component or that component is not
      // valid UTF-8.
      r.name = last && util::is_valid_utf8(*last) ? *last : "workspace";
    }
    r.workspace_id = util::ids::prefixed("ws_");
    r.canonical_root = canonical_root;
    r.repo_kind = kind;
    r.repo_remote = state.git.remote;
    // Only a new row falls back to the current branch. Example: on branch topic with no known
    // default, a first registration stores topic, while an update keeps a stored main.
    r.default_branch = state.git.default_branch ? state.git.default_branch : state.git.branch;
    r.repo_fingerprint = state.git.repo_fingerprint;
    r.stack_tags = state.stack_tags;
    r.instruction_refs = state.instruction_refs;
    r.created_at = now;
    r.last_seen_at = now;
    r.schema_version = 1;
    r.is_accessible = true;
    r.repo_fingerprint_version = 3;
    // The record is returned without being read back, so the literals 3 and 1 must agree with the
    // fields set above. The 3 stands between ?7 and ?8, because the fingerprint version sits
    // elsewhere in this column list than in kRecordColumns.
    auto inserted = sql::run(db,
                             "INSERT INTO workspaces ( workspace_id, name, canonical_root, repo_kind, repo_remote, "
                             "default_branch, repo_fingerprint, repo_fingerprint_version, stack_tags_json, "
                             "instruction_refs_json, created_at, last_seen_at, schema_version ) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 3, ?8, ?9, ?10, ?11, 1)",
                             r.workspace_id, r.name, r.canonical_root, r.repo_kind, r.repo_remote, r.default_branch,
                             r.repo_fingerprint, tags_json, refs_json, now, now);
    if (!inserted) return fail("DB_ERROR: Failed to insert workspace: " + inserted.error());
    return r;
  }

  WorkspaceRecord r = std::move(**existing);
  // Must run before the assignments below: they replace the stored remote and fingerprint with the
  // live ones, after which there would be nothing left to compare.
  if (auto identity = verify_and_migrate_repo_identity(db, r, state); !identity) return fail(identity.error());
  // An omitted name keeps the stored one. The id, root, created_at and schema_version are not
  // touched by an update either.
  if (name) r.name = *name;
  if (state.git.default_branch) r.default_branch = state.git.default_branch;
  r.repo_kind = kind;
  r.repo_remote = state.git.remote;
  r.repo_fingerprint = state.git.repo_fingerprint;
  r.stack_tags = state.stack_tags;
  r.instruction_refs = state.instruction_refs;
  r.last_seen_at = now;
  r.repo_fingerprint_version = 3;
  r.is_accessible = true;
  auto updated = sql::run(db,
                          "UPDATE workspaces SET name = ?1, repo_kind = ?2, repo_remote = ?3, default_branch = ?4, "
                          "repo_fingerprint = ?5, repo_fingerprint_version = 3, stack_tags_json = ?6, "
                          "instruction_refs_json = ?7, last_seen_at = ?8 WHERE workspace_id = ?9",
                          r.name, r.repo_kind, r.repo_remote, r.default_branch, r.repo_fingerprint, tags_json,
                          refs_json, now, r.workspace_id);
  if (!updated) return fail("DB_ERROR: Failed to update workspace: " + updated.error());
  return r;
}

Result<WorkspaceRecord> get_workspace(sqlite3* db, const std::string& id_or_root, const Roots& roots) {
  return lookup(db, id_or_root, roots, true);
}

Result<WorkspaceRecord> get_workspace_read_only(sqlite3* db, const std::string& id_or_root, const Roots& roots) {
  return lookup(db, id_or_root, roots, false);
}

// Passes no roots, so is_accessible is true here without a live check, and the repository identity
// is not compared.
Result<std::optional<WorkspaceRecord>> find_workspace_by_id(sqlite3* db, const std::string& workspace_id) {
  return query_one(db, "WHERE workspace_id = ?1", workspace_id, nullptr);
}

namespace {

// Shared by both list_workspaces overloads, so they return the same columns and order. Rows with
// an equal last_seen_at come in no fixed order.
const std::string kListQuery = std::string(kRecordColumns) + "ORDER BY last_seen_at DESC";

Result<std::vector<WorkspaceRecord>> listed_rows(sqlite::Statement& st, const Roots& configured) {
  // Resolved once for the whole list; each row's own root is still resolved live.
  const auto roots = util::paths::CanonicalRoots::resolve(configured);
  std::vector<WorkspaceRecord> out;
  auto row = st.step();
  if (!row) return fail("DB_ERROR: Failed to map workspaces: " + row.error());
  // A row that cannot be read is left out. A step that fails part-way is reported: a shorter
  // list would read as "no such workspace" to those who admit operations by it.
  while (row && *row) {
    if (auto record = read_record(st, &roots)) out.push_back(std::move(*record));
    // Advances whether or not the row could be read; otherwise one unreadable row would keep the
    // loop on the same spot.
    row = st.step();
  }
  // The loop ends both at the last row and on a failed step; only this test tells them apart.
  if (!row) return fail("DB_ERROR: Failed to map workspaces: " + row.error());
  return out;
}

}  // namespace

Result<std::vector<WorkspaceRecord>> list_workspaces(sqlite3* db, const Roots& roots) {
  auto st = sqlite::prepare(db, kListQuery);
  if (!st) return fail("DB_ERROR: Failed to prepare list query: " + st.error());
  return listed_rows(*st, roots);
}

Result<std::vector<WorkspaceRecord>> list_workspaces(sqlite::StatementCache& statements, const Roots& roots) {
  auto st = statements.get(kListQuery);
  if (!st) return fail("DB_ERROR: Failed to prepare list query: " + st.error());
  // Two dereferences, one for the Result and one for what the cache hands out; the statement is
  // borrowed, whereas the overload above owns the one it prepares.
  return listed_rows(**st, roots);
}

Result<WorkspaceInspection> inspect_workspace(sqlite3* db, const std::string& path_or_id, const Roots& roots,
                                              bool refresh) {
  // This is the writing lookup, so the identity step is the migrating one even when `refresh` is
  // false.
  auto found = TRY(get_workspace(db, path_or_id, roots));
  auto live = dev_state::inspect_dev_state(found.canonical_root);
  WorkspaceInspection out{std::move(found), std::move(live)};
  // Without a refresh the stored record is returned beside the live state, and the two may differ.
  if (!refresh) return out;

  // A reference into `out`, so the assignments below change the record that is returned.
  auto& r = out.workspace;
  const auto& state = out.dev_state;
  const std::string now = util::unix_seconds_text();
  const std::string tags_json = string_list_json(state.stack_tags);
  const std::string refs_json = string_list_json(state.instruction_refs);
  r.repo_kind = repo_kind_of(state);
  r.repo_remote = state.git.remote;
  if (state.git.default_branch) r.default_branch = state.git.default_branch;
  // Branch and fingerprint are replaced only when the inspection found one, so a refresh does not
  // erase the stored values. The remote has no such test and follows the live state even when it
  // is absent.
  if (state.git.repo_fingerprint) r.repo_fingerprint = state.git.repo_fingerprint;
  auto updated = sql::run(db,
                          "UPDATE workspaces SET repo_kind = ?1, repo_remote = ?2, default_branch = ?3, "
                          "repo_fingerprint = ?4, repo_fingerprint_version = 3, stack_tags_json = ?5, "
                          "instruction_refs_json = ?6, last_seen_at = ?7 WHERE workspace_id = ?8",
                          r.repo_kind, r.repo_remote, r.default_branch, r.repo_fingerprint, tags_json, refs_json, now,
                          r.workspace_id);
  if (!updated) return fail("DB_ERROR: Failed to update workspace on refresh: " + updated.error());
  r.stack_tags = state.stack_tags;
  r.instruction_refs = state.instruction_refs;
  r.last_seen_at = now;
  r.repo_fingerprint_version = 3;
  return out;
}

// Accepts an id only, not a root, and reads a single column. It neither inspects the directory nor
// compares the repository identity; the result is whatever the live access check returns for the
// stored root.
Result<std::string> peek_workspace_scope_read_only(sqlite3* db, const std::string& workspace_id,
                                                   const Roots& roots) {
  auto query_failed = [](const std::string& cause) {
    return fail("DB_ERROR: Failed to query workspace canonical_root: " + cause);
  };
  auto st = sqlite::prepare(db, "SELECT canonical_root FROM workspaces WHERE workspace_id = ?1");
  if (!st) return query_failed(st.error());
  if (auto bound = st->bind(1, workspace_id); !bound) return query_failed(bound.error());
  auto row = st->step();
  if (!row) return query_failed(row.error());
  if (!*row) return fail("WORKSPACE_NOT_FOUND: Workspace '" + workspace_id + "' not found");
  auto root = sql::text(*st, 0);
  if (!root) return query_failed(root.error());
  return validate_live_workspace_access(*root, roots);
}

}  // namespace harness::workspace
