// Reading and writing workspace_trust_policies; the connection's mutex is held for each whole call.
#include "permissions/trust/store.hpp"

#include <mutex>

#include "util/sqlite.hpp"

namespace trust {

// Reads and upserts the trust policy row of a workspace over the shared SQLite connection. get
// turns a row, or its absence, into an effective policy, set checks registration before it writes,
// and get_view wraps the result of get for display. Modes, scopes and credential policies are
// stored as words, written by the *_word functions and parsed by the *_from_db_str functions, so
// the two sets must stay in agreement.
Result<EffectiveTrustPolicy> WorkspaceTrustStore::get(const std::string& workspace_id,
                                                      const std::string& canonical_root) const {
  // Declared before the statement, the lock is released after it: locals are destroyed in reverse
  // order, so st is gone before another thread can take the connection.
  std::lock_guard lock(connection->mutex);
  sqlite3* db = connection->connection.get();
  auto read_failed = [&](const std::string& text) { return fail("TRUST_POLICY_READ_FAILED: " + text); };
  auto st = sqlite::prepare(db,
                            "SELECT mode, sandbox_scope, credential_policy, updated_at\n"
                            "FROM workspace_trust_policies\n"
                            "WHERE workspace_id = ?1");
  if (!st) return read_failed(st.error());
  if (auto bound = st->bind(1, workspace_id); !bound) return read_failed(bound.error());
  auto row = st->step();
  if (!row) return read_failed(row.error());
  // step reports failure through the Result and "no row" through the bool inside it; only the
  // first is an error.
  if (!*row) return EffectiveTrustPolicy::default_for(workspace_id, canonical_root);

  PersistedTrustPolicy stored;
  stored.workspace_id = workspace_id;
  // Columns count from 0 in SELECT order, while bind parameters count from 1, so updated_at, the
  // fourth column, is index 3.
  stored.updated_at = st->column_int64(3);
  // An unknown stored word fails the whole read instead of falling back to the default policy, and
  // its TRUST_POLICY_INVALID text passes through without the read_failed prefix.
  stored.mode = TRY(mode_from_db_str(st->column_text(0)));
  stored.sandbox_scope = TRY(scope_from_db_str(st->column_text(1)));
  stored.credential_policy = TRY(credential_from_db_str(st->column_text(2)));
  return EffectiveTrustPolicy::from_persisted(stored, canonical_root);
}

Result<PersistedTrustPolicy> WorkspaceTrustStore::set(const std::string& workspace_id, TrustMode mode,
                                                      SandboxScope scope) const {
  // The check and the write run under one hold of the mutex, with nothing between them.
  std::lock_guard lock(connection->mutex);
  sqlite3* db = connection->connection.get();
  auto check_failed = [&](const std::string& text) { return fail("TRUST_POLICY_WORKSPACE_CHECK_FAILED: " + text); };
  auto check = sqlite::prepare(db, "SELECT COUNT(*) > 0 FROM workspaces WHERE workspace_id = ?1");
  if (!check) return check_failed(check.error());
  if (auto bound = check->bind(1, workspace_id); !bound) return check_failed(bound.error());
  auto row = check->step();
  if (!row) return check_failed(row.error());
  // The COUNT query yields a row even for an unknown workspace, so the value 0 is what signals
  // "not registered".
  if (!*row || check->column_int64(0) == 0) {
    return fail("WORKSPACE_NOT_FOUND: Workspace '" + workspace_id + "' is not registered");
  }

  // The initialisers follow the field order of the struct, where updated_at comes second, not the
  // order of the SQL parameters, where it is fifth. The clock is read once, so the returned time
  // is the one written.
  PersistedTrustPolicy stored{workspace_id, util::unix_millis(clock), mode, scope, CredentialPolicy::local_broker};
  auto write_failed = [&](const std::string& text) { return fail("TRUST_POLICY_WRITE_FAILED: " + text); };
  // The conflict clause relies on workspace_id being unique in the table; a second set for the
  // same workspace replaces its row's values.
  auto upsert = sqlite::prepare(db,
                                "INSERT INTO workspace_trust_policies (\n"
                                "  workspace_id, mode, sandbox_scope, credential_policy, updated_at\n"
                                ") VALUES (?1, ?2, ?3, ?4, ?5)\n"
                                "ON CONFLICT(workspace_id) DO UPDATE SET\n"
                                "  mode = excluded.mode,\n"
                                "  sandbox_scope = excluded.sandbox_scope,\n"
                                "  credential_policy = excluded.credential_policy,\n"
                                "  updated_at = excluded.updated_at");
  if (!upsert) return write_failed(upsert.error());
  // All five binds run while the list is built, before the loop looks at the first result; the
  // earliest failure in parameter order is the one reported.
  for (auto bound : {upsert->bind(1, workspace_id), upsert->bind(2, mode_word(mode)), upsert->bind(3, scope_word(scope)),
                     upsert->bind(4, credential_word(stored.credential_policy)),
                     upsert->bind(5, stored.updated_at)}) {
    if (!bound) return write_failed(bound.error());
  }
  if (auto done = sqlite::execute(*upsert); !done) return write_failed(done.error());
  return stored;
}

Result<WorkspaceTrustView> WorkspaceTrustStore::get_view(const std::string& workspace_id,
                                                         const std::string& workspace_name,
                                                         const std::string& canonical_root) const {
  // get takes the mutex itself and has released it by the time the view is built.
  auto policy = TRY(get(workspace_id, canonical_root));
  return WorkspaceTrustView::from_effective(workspace_id, workspace_name, canonical_root, policy);
}

}  // namespace trust
