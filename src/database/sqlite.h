// Thin RAII owners over SQLite's C interface: a connection and a prepared
// statement. Neither is thread-safe; a statement is used by the thread that
// holds its connection.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/value.h"

namespace inkloom::database {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
// An open connection; closing it through the deleter ignores the result, so
// callers that care close with CloseConnection.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Closes the connection and reports SQLite's error if it refuses.
[[nodiscard]] Status CloseConnection(Connection conn);

// SQLite's current error message on `db` as an Error.
Error SqliteError(sqlite3* db);

// Runs SQL without parameters or rows and without logging (pragmas,
// BEGIN/COMMIT/ROLLBACK).
[[nodiscard]] Status ExecPlain(sqlite3* db, const char* sql);

// A prepared statement; finalized (and so reset, releasing any lock a
// RETURNING statement holds) when it goes out of scope.
class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds the values to ?1..?n. The values must outlive the statement's run:
  // text and blobs are bound without copying.
  [[nodiscard]] Status Bind(std::span<const Value> values);
  // Steps once: true when a row is ready, false when done.
  [[nodiscard]] Result<bool> Step();

  sqlite3_stmt* get() const { return stmt_; }
  bool ReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

}  // namespace inkloom::database
