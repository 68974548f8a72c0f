// The SQLite layer: RAII handles and Result-returning calls carrying SQLite's own messages.
#include "util/sqlite.hpp"

#include <utility>

namespace sqlite {

namespace {

// Runs SQL through owned SQLite handles and turns result codes into Results that carry a message.
// A statement from prepare is bound, stepped and reset, and it borrows the connection, which must
// outlive it. Writers in one process queue on the file's write lock: begin takes it before BEGIN
// and the Transaction keeps it until commit or rollback, while step takes it for a lone writing
// statement. StatementCache lends statements through a Lease, whose release makes them ready for
// the next user.
std::unexpected<std::string> bind_failure(sqlite3* db, int rc) {
  // Bind failures (range, misuse) are recorded on the connection, but a statement may lack one.
  if (db != nullptr) return fail(sqlite3_errmsg(db));
  return fail(sqlite3_errstr(rc));
}

Result<void> checked_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return bind_failure(db, rc);
  return ok();
}

}  // namespace

// SQLite refuses a bind on a statement that has been stepped and not yet reset, so the order is
// reset, bind, step.
Result<void> Statement::bind(int index, std::int64_t value) {
  return checked_bind(db, sqlite3_bind_int64(handle.get(), index, value));
}

Result<void> Statement::bind(int index, double value) {
  return checked_bind(db, sqlite3_bind_double(handle.get(), index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL: bind "" instead.
  const char* data = text.data() != nullptr ? text.data() : "";
  // The length is passed, so the view needs no terminator and may hold NULs.
  return checked_bind(db, sqlite3_bind_text64(handle.get(), index, data, text.size(), SQLITE_TRANSIENT,
                                              SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  return checked_bind(db, sqlite3_bind_null(handle.get(), index));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, std::nullopt);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (!value) return bind(index, std::nullopt);
  return bind(index, *value);
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  // A null data pointer would bind NULL, so an empty blob goes in as a zero-length one and stays
  // distinct from NULL.
  if (bytes.empty()) return checked_bind(db, sqlite3_bind_zeroblob(handle.get(), index, 0));
  return checked_bind(db, sqlite3_bind_blob64(handle.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  // Outside a transaction a writing statement is a transaction of its own: it takes its turn too.
  WriteGuard turn;
  // Autocommit is on when no transaction is open; inside a write transaction begin has already
  // taken the lock. Read-only statements do not queue. The guard is a local, so the lock is let go
  // when this call returns.
  if (db != nullptr && sqlite3_get_autocommit(db) != 0 && sqlite3_stmt_readonly(handle.get()) == 0) {
    turn = lock_writes(db);
  }
  const int rc = sqlite3_step(handle.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Result<void> Statement::reset() {
  // SQLite repeats the error of a failed last step here, so a failure need not be a new one. Bound
  // values survive the reset.
  const int rc = sqlite3_reset(handle.get());
  if (rc != SQLITE_OK) return fail(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return ok();
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(handle.get(), col) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(handle.get(), col); }

double Statement::column_double(int col) const { return sqlite3_column_double(handle.get(), col); }

std::string Statement::column_text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle.get(), col));
  if (text == nullptr) return {};
  // Bytes after the text call: the text may hold NULs.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle.get(), col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  // Checked before the text is fetched, since SQLite leaves the type undefined once a value has
  // been converted.
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

int Statement::column_type(int col) const { return sqlite3_column_type(handle.get(), col); }

int Statement::column_count() const { return sqlite3_column_count(handle.get()); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(handle.get(), col);
  return name != nullptr ? std::string(name) : std::string();
}

Result<Connection> open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes a half-opened handle on failure too
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail(sqlite3_errstr(rc));
    return fail(sqlite3_errmsg(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  return Result<Connection>(std::move(conn));
}

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of the text is compiled: the tail pointer is null, so anything after
  // it is dropped without an error.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement st{std::unique_ptr<sqlite3_stmt, StatementFinalizer>(raw), db};
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db));
  // Blank text or a lone comment compiles to no statement, yet with SQLITE_OK.
  if (raw == nullptr) return fail("empty SQL statement");
  return Result<Statement>(std::move(st));
}

Result<void> exec(sqlite3* db, std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  // Statements run in order up to the first error; outside a transaction the earlier ones stay
  // committed. No write lock is taken here: in a write transaction the caller already holds it.
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? std::string(message) : std::string(sqlite3_errmsg(db));
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return ok();
}

Result<std::int64_t> execute(Statement& st) {
  for (;;) {
    auto row = st.step();
    if (!row) {
      std::string error = row.error();
      sqlite3_reset(st.handle.get());
      return fail(std::move(error));
    }
    if (!*row) break;
  }
  // SQLite reports the rows of the connection's last INSERT, UPDATE or DELETE, so after a SELECT
  // this is still the count of an earlier statement.
  const std::int64_t changed = sqlite3_changes64(st.db);
  sqlite3_reset(st.handle.get());  // ready to run again with new binds
  return changed;
}

std::string last_error(sqlite3* db) { return sqlite3_errmsg(db); }

int last_error_code(sqlite3* db) { return sqlite3_extended_errcode(db); }

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!open) return fail("no transaction is open");
  auto done = exec(db, "COMMIT");
  if (!done) return done;  // still open: the destructor rolls back
  open = false;
  // Released only after COMMIT has finished, so the next writer in this process does not meet a
  // transaction still open.
  write_lock.release();
  return ok();
}

void Transaction::rollback() noexcept {
  if (open) {
    // Cleared first, so a second call, or the destructor after an explicit rollback, sends
    // nothing.
    open = false;
    // SQLite may already have rolled back on its own (e.g. after a full disk); that is fine.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  write_lock.release();
}

namespace {

Result<Transaction> begin_with(sqlite3* db, const std::string& statement, WriteGuard write_lock) {
  auto started = exec(db, statement);
  if (!started) return std::unexpected(started.error());  // the guard lets go on return
  // A failed BEGIN has returned before a Transaction exists, so no ROLLBACK is sent for it.
  Transaction tx;
  tx.write_lock = std::move(write_lock);
  tx.db = db;
  tx.open = true;
  return Result<Transaction>(std::move(tx));
}

}  // namespace

Result<Transaction> begin(sqlite3* db, std::string_view mode) {
  // Only the three fixed modes reach the SQL text.
  if (mode != "DEFERRED" && mode != "IMMEDIATE" && mode != "EXCLUSIVE") {
    return fail("unknown transaction mode: " + std::string(mode));
  }
  // lock_writes runs while the arguments are evaluated, so the wait for this process's turn comes
  // before BEGIN.
  return begin_with(db, "BEGIN " + std::string(mode), lock_writes(db));
}

Result<Transaction> begin_read(sqlite3* db) { return begin_with(db, "BEGIN DEFERRED", WriteGuard()); }

StatementCache::Lease& StatementCache::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // What this lease held goes back first; otherwise its entry would stay marked in use and could
    // not be lent again.
    release();
    entry = other.entry;
    own = std::move(other.own);
    other.entry = nullptr;
  }
  return *this;
}

void StatementCache::Lease::release() noexcept {
  if (entry == nullptr) {
    own.reset();
    return;
  }
  // An unfinished SELECT keeps its read snapshot open until it is reset.
  sqlite3_reset(entry->statement.handle.get());
  // A reset keeps the bound values, so without this the next borrower could run with an old
  // parameter.
  sqlite3_clear_bindings(entry->statement.handle.get());
  entry->in_use = false;
  entry = nullptr;
}

Result<StatementCache::Lease> StatementCache::get(const std::string& sql) {
  Lease lease;
  auto found = entries.find(sql);
  if (found != entries.end() && !found->second->in_use) {
    found->second->in_use = true;
    lease.entry = found->second.get();
    return Result<Lease>(std::move(lease));
  }
  // Reached when the SQL is new or its entry is lent out. A failed prepare returns here and leaves
  // the cache unchanged.
  auto prepared = TRY(prepare(db, sql));
  if (found != entries.end()) {
    lease.own = std::move(prepared);
    return Result<Lease>(std::move(lease));
  }
  auto entry = std::make_unique<Entry>(Entry{std::move(prepared), true});
  // The entry lives on the heap, so this pointer stays good when the map rehashes.
  lease.entry = entry.get();
  entries.emplace(sql, std::move(entry));
  return Result<Lease>(std::move(lease));
}

}  // namespace sqlite
