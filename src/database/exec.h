// Running one logged statement on a leased connection, and a transaction
// that keeps its connection. Internal to the database library.
//
// Not thread-safe: a Lease and everything run on it belong to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "common/error.h"
#include "database/connection.h"
#include "database/value.h"

namespace inkloom::database {

// Called for each result row; an error stops the statement.
using RowFn = std::function<Status(sqlite3_stmt*)>;

// Prepares, binds and runs `sql` to the end. Returns the rows returned (for a
// read-only statement) or changed. Logs a failure or a slow run with `loc`.
// `on_prepared` sees the statement before it runs (column names and types).
// With `none_is` set, a statement that returns no row fails with that error
// and is logged like a failure (a FindFirst miss).
[[nodiscard]] Result<int64_t> Run(Lease& conn, std::string_view sql, std::span<const Value> args,
                                  const std::source_location& loc, const RowFn& on_row = {},
                                  const std::function<void(sqlite3_stmt*)>& on_prepared = {},
                                  const ErrorId* none_is = nullptr);

// BEGIN on construction (check ok()); ROLLBACK on destruction unless
// committed. Neither is logged.
class Transaction {
 public:
  explicit Transaction(Lease& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Status Begun() const { return begun_; }
  // COMMIT; on failure the transaction is rolled back.
  [[nodiscard]] Status Commit();

 private:
  Lease& conn_;
  Status begun_;
  bool open_ = false;
};

}  // namespace inkloom::database
