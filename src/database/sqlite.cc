/*
 * Wraps SQLite's C calls so that failures come back as Error values carrying the connection's
 * message. A statement is prepared, bound once with its full set of values, then stepped until it
 * reports no more rows. Statement owns its handle and finalizes it, while the connection is only
 * borrowed and must stay open as long as the statement is used.
 */
#include "database/sqlite.h"

#include <fmt/core.h>

#include <utility>

namespace inkloom::database {

Status CloseConnection(Connection conn) {
  // Ownership leaves the smart pointer here, so its deleter cannot close the handle a second time.
  sqlite3* db = conn.release();
  if (db == nullptr) return {};
  if (sqlite3_close(db) != SQLITE_OK) {
    // Read the message first: the v2 close may free the handle it comes from.
    Error err = SqliteError(db);
    // Still open: leave it to the v2 close, which frees it once its last
    // statement is gone, so nothing leaks.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  return {};
}

Error SqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Status ExecPlain(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg != nullptr ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
  }
  return {};
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(SqliteError(db));
  }
  // SQLite reports success with a null statement when the text holds only whitespace or comments.
  if (stmt == nullptr) return Fail("empty statement");
  return Statement(stmt);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Status Statement::Bind(std::span<const Value> values) {
  const int want = sqlite3_bind_parameter_count(stmt_);
  // The count is the highest parameter index, so SQL that uses ?1 twice still takes one value.
  if (static_cast<size_t>(want) != values.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", want, values.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Blob>(v);
      if (!b.bytes) {
        rc = sqlite3_bind_null(stmt_, i + 1);
      } else {
        // data() of an empty string is not null, so an empty blob stays a
        // zero-length blob rather than NULL.
        rc = sqlite3_bind_blob64(stmt_, i + 1, b.bytes->data(), b.bytes->size(), SQLITE_STATIC);
      }
    }
    // Parameters bound before the failing one stay bound.
    if (rc != SQLITE_OK) return std::unexpected(SqliteError(sqlite3_db_handle(stmt_)));
  }
  return {};
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError(sqlite3_db_handle(stmt_)));
}

}  // namespace inkloom::database
