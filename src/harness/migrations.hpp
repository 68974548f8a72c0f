// The schema ladder of harness.db: versions 1 to 15, each applied in its own transaction and
// recorded in schema_meta. Every connection opened on the file runs it before first use.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness::migrations {

inline constexpr int kLatestVersion = 16;

// Sets WAL and foreign keys on the connection and brings the schema to version 15. A database
// at 15 or above is left unchanged. The error is the failing statement's database message, or
// the version-10 abort text.
Result<void> run_migrations(sqlite3* db);

// Like run_migrations but stops after `target` (tests build older databases with it).
Result<void> run_migrations_up_to(sqlite3* db, int target);

// COALESCE(MAX(version), 0) of schema_meta.
Result<std::int64_t> current_version(sqlite3* db);

Result<bool> table_exists(sqlite3* db, std::string_view table);
// `table` is written into the pragma unquoted: pass fixed table names only.
Result<bool> column_exists(sqlite3* db, std::string_view table, std::string_view column);

// Version 8: rebuilds superseded links and candidate states of memories from the journal.
// Runs inside the caller's transaction.
Result<void> repair_memory_lifecycle(sqlite3* db);

// The compact JSON of the default retention policy, as version 10 records it for old runs.
inline constexpr std::string_view kDefaultRetentionPolicyJson =
    R"({"candidate_memory_ttl_days":30,"superseded_memory_ttl_days":90,"archived_memory_ttl_days":180,)"
    R"("completed_task_ttl_days":90,"abandoned_task_ttl_days":30,"checkpoint_ttl_days":90,)"
    R"("event_ttl_days":180,"protect_referenced_evidence":true,"hard_delete_enabled":false})";

}  // namespace harness::migrations
