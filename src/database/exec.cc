/*
 * Runs one SQL statement on a leased connection, with timing and logging, and wraps a connection
 * in a transaction. In Run, an inner function does the SQLite work and reports a status; the code
 * after it logs failures and slow runs and returns the count. Transaction sends its commands
 * through ExecPlain, so they bypass that logging.
 */
#include "database/exec.h"

namespace inkloom::database {

Result<int64_t> Run(Lease& conn, std::string_view sql, std::span<const Value> args,
                    const std::source_location& loc, const RowFn& on_row,
                    const std::function<void(sqlite3_stmt*)>& on_prepared, const ErrorId* none_is) {
  const Logger& log = conn.logger();
  const auto start = log.Now();
  int64_t rows = 0;
  bool counted = false;
  auto run = [&]() -> Status {
    auto stmt = Statement::Prepare(conn.handle(), sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->Bind(args); !st) return st;
    if (on_prepared) on_prepared(stmt->get());
    const bool read_only = stmt->ReadOnly();
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (read_only) ++rows;
      if (on_row) {
        if (auto st = on_row(stmt->get()); !st) return st;
      }
    }
    if (!read_only) rows = sqlite3_changes64(conn.handle());
    // Set only once the statement has run to its end, so a logged failure carries a row count for
    // a `none_is` miss but not for an error midway.
    counted = true;
    if (none_is != nullptr && rows == 0) return Fail(*none_is);
    return {};
  };
  const Status st = run();
  const auto took = log.Now() - start;
  if (!st) {
    log.Failed(loc, st.error().message(), took, counted ? std::optional(rows) : std::nullopt,
               ExplainSql(sql, args));
    return std::unexpected(st.error());
  }
  if (took > log.slow_threshold()) log.Slow(loc, took, rows, ExplainSql(sql, args));
  return rows;
}

Transaction::Transaction(Lease& conn) : conn_(conn), begun_(ExecPlain(conn.handle(), "BEGIN")) {
  // If BEGIN failed, open_ stays false and the destructor sends no ROLLBACK.
  open_ = begun_.has_value();
}

Transaction::~Transaction() {
  // Nothing to report to on this path; the caller already has its error.
  if (open_ && sqlite3_get_autocommit(conn_.handle()) == 0) {
    (void)ExecPlain(conn_.handle(), "ROLLBACK");
  }
}

Status Transaction::Commit() {
  auto st = ExecPlain(conn_.handle(), "COMMIT");
  if (!st) {
    // A COMMIT that failed (busy readers past the timeout) leaves the
    // transaction open; end it so the connection goes back clean.
    if (sqlite3_get_autocommit(conn_.handle()) == 0) (void)ExecPlain(conn_.handle(), "ROLLBACK");
  }
  open_ = false;
  return st;
}

}  // namespace inkloom::database
