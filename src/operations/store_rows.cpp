// The journal's rows: error texts of the database layer, and a stored record read strictly by
// its column types.
#include "operations/store_inner.hpp"

namespace operations::store::detail {

namespace {

const std::string kSelectRecord =
    "SELECT " + std::string(kRecordColumns) + " FROM operations WHERE operation_id = ?1";

}  // namespace

std::string database_error(std::string_view description) {
  return "OPERATION_STORAGE_UNAVAILABLE: Database error: " + std::string(description);
}

std::string map_db_err(sqlite3* db, const std::string& message) {
  // The low byte is SQLite's primary code, so extended codes match too: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xff gives 5, SQLITE_BUSY. Contention gets the fixed busy text and `message` is
  // dropped.
  const int primary = sqlite::last_error_code(db) & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return std::string(kStorageBusy);
  return database_error(message);
}

std::string not_found(const std::string& operation_id) {
  return "OPERATION_NOT_FOUND: Operation '" + operation_id + "' not found";
}

Result<OperationRecord> map_row(const sqlite::Statement& st) {
  OperationRecord r;
  std::int64_t version = 0;
  std::string authority_word;
  std::string state_word;
  std::string side_effect_word;
  // The reads go by position, so their order must change together with kRecordColumns. Inside the
  // lambda TRY returns only from the lambda, which lets one check below put the database prefix on
  // a failure of any column.
  auto read = [&]() -> Result<void> {
    harness::sql::RowReader in{st};
    r.operation_id = TRY(in.text());
    r.request_id = TRY(in.text());
    r.device_id = TRY(in.text());
    r.action = TRY(in.text());
    version = TRY(in.int64());
    authority_word = TRY(in.text());
    state_word = TRY(in.text());
    side_effect_word = TRY(in.text());
    r.created_at = TRY(in.int64());
    r.updated_at = TRY(in.int64());
    r.started_at = TRY(in.optional_int64());
    r.completed_at = TRY(in.optional_int64());
    r.request_fingerprint = TRY(in.text());
    r.result_snapshot_json = TRY(in.optional_text());
    r.error_json = TRY(in.optional_text());
    r.workspace_id = TRY(in.optional_text());
    r.task_id = TRY(in.optional_text());
    return ok();
  }();
  if (!read) return fail(database_error(read.error()));

  // Checked before the narrowing cast, which would wrap silently: 4294967296 would become 0 and -1
  // would become 4294967295. The 4 is protocol_version's zero-based place in kRecordColumns.
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(database_error(harness::sql::out_of_range(version, 4)));
  }
  r.protocol_version = static_cast<std::uint32_t>(version);
  // A stored word the model does not recognise fails the whole row, here and for the two states
  // below, rather than falling back to a default.
  auto authority = model::operation_authority_from_str(authority_word);
  if (!authority) return fail(database_error(authority.error()));
  r.authority = *authority;
  auto state = model::operation_state_from_str(state_word);
  if (!state) return fail(database_error(state.error()));
  r.state = *state;
  auto side_effect = model::side_effect_state_from_str(side_effect_word);
  if (!side_effect) return fail(database_error(side_effect.error()));
  r.side_effect_state = *side_effect;
  return r;
}

// No matching row is a success holding an empty optional; callers decide whether that means
// not_found or a broken journal.
Result<std::optional<OperationRecord>> fetch_record(StoreInner& s, const std::string& operation_id) {
  return one_record(s, kSelectRecord, std::string_view(operation_id));
}

}  // namespace operations::store::detail
