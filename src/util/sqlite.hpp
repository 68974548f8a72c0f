// Thin RAII layer over SQLite 3: a connection, prepared statements, typed binds and columns.
// Every call answers a Result whose error text is SQLite's own message (sqlite3_errmsg), unprefixed:
// callers wrap it in their own coded text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"
#include "util/sqlite_write_lock.hpp"

namespace sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }
};

// One bound value. Text is copied into SQLite (SQLITE_TRANSIENT).
using Null = std::nullopt_t;

// A prepared statement. Bind with 1-based indexes, step, read 0-based columns.
struct Statement {
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> handle;
  sqlite3* db = nullptr;

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind(int index, const std::optional<std::int64_t>& value);
  Result<void> bind_blob(int index, std::string_view bytes);

  // true: a row is ready; false: done. A writing statement outside a transaction holds the file's
  // write lock while it runs (it commits when it is done).
  Result<bool> step();
  Result<void> reset();

  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // NULL reads as ""
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  int column_count() const;
  std::string column_name(int col) const;
};

// Opens read-write, creating the file, URI names allowed, no SQLite connection mutex
// (callers serialise use). Error: SQLite's message.
Result<Connection> open(const std::string& path);

Result<Statement> prepare(sqlite3* db, std::string_view sql);

// Runs one or more statements without results.
Result<void> exec(sqlite3* db, std::string_view sql);

// Runs a statement and answers the changed-row count (sqlite3_changes64).
Result<std::int64_t> execute(Statement& st);

// The last error message of the connection.
std::string last_error(sqlite3* db);
int last_error_code(sqlite3* db);  // extended result code

// Transaction helper: rolls back in the destructor when still open (the "ROLLBACK when the
// transaction is still open" rule). A write transaction holds the file's in-process write lock
// (sqlite_write_lock.hpp) from before its BEGIN until after its COMMIT or ROLLBACK.
struct Transaction {
  WriteGuard write_lock;  // declared first: released after the rollback in the destructor
  sqlite3* db = nullptr;
  bool open = false;
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept
      : write_lock(std::move(other.write_lock)), db(other.db), open(other.open) {
    other.open = false;
  }
  ~Transaction();
  Result<void> commit();
  void rollback() noexcept;
};
// A write transaction. mode: "DEFERRED", "IMMEDIATE" or "EXCLUSIVE"; a transaction that reads
// before it writes should be IMMEDIATE, so that another process's lock meets the busy timeout
// instead of failing at once.
Result<Transaction> begin(sqlite3* db, std::string_view mode = "DEFERRED");
// A read-only snapshot ("BEGIN DEFERRED"), without the write lock: nothing may be written in it.
Result<Transaction> begin_read(sqlite3* db);

// Prepared statements of one connection kept for reuse, keyed by their SQL text. Preparing costs
// more than running most of our statements. Not thread-safe: used under the connection's mutex,
// and destroyed before the connection is closed.
struct StatementCache {
  struct Entry {
    Statement statement;
    bool in_use = false;
  };

  // A statement lent out of the cache; on release it is reset (ending its read) and unbound.
  struct Lease {
    Entry* entry = nullptr;
    std::optional<Statement> own;  // the same SQL lent twice at once: a statement of its own

    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept : entry(other.entry), own(std::move(other.own)) { other.entry = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }
    void release() noexcept;

    Statement& operator*() { return entry != nullptr ? entry->statement : *own; }
    Statement* operator->() { return &**this; }
  };

  sqlite3* db = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;

  // The statement for `sql`, ready to bind; prepared on first use. Error: SQLite's message.
  Result<Lease> get(const std::string& sql);
};

}  // namespace sqlite
