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
  const int primary = sqlite::last_error_code(db) & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return std::string(kStorageBusy);
  return database_error(message);
}

std::string not_found(const std::string& operation_id) {
  return "OPERATION_NOT_FOUND: Operation '" + operation_id + "' not found";
}

Result<OperationRecord> map_row(const sqlite::Statement& st) {
  RowReader in{st, std::nullopt};
  OperationRecord r;
  r.operation_id = in.text(0);
  r.request_id = in.text(1);
  r.device_id = in.text(2);
  r.action = in.text(3);
  const std::int64_t version = in.int64(4);
  const std::string authority_word = in.text(5);
  const std::string state_word = in.text(6);
  const std::string side_effect_word = in.text(7);
  r.created_at = in.int64(8);
  r.updated_at = in.int64(9);
  r.started_at = in.optional_int64(10);
  r.completed_at = in.optional_int64(11);
  r.request_fingerprint = in.text(12);
  r.result_snapshot_json = in.optional_text(13);
  r.error_json = in.optional_text(14);
  r.workspace_id = in.optional_text(15);
  r.task_id = in.optional_text(16);
  if (in.error) return fail(database_error(*in.error));

  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(database_error("Integer " + std::to_string(version) + " out of range at index 4"));
  }
  r.protocol_version = static_cast<std::uint32_t>(version);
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

Result<std::optional<OperationRecord>> fetch_record(StoreInner& s, const std::string& operation_id) {
  return one_record(s, kSelectRecord, std::string_view(operation_id));
}

}  // namespace operations::store::detail
