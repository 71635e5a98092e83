/*
 * Opens SQLite connections on demand, lends each to one Lease and keeps up to max_idle_ of them
 * for reuse. Acquire takes the idle connection returned last or opens a new one, and the Lease
 * destructor gives it back through Release. The idle list and the closed flag share one mutex,
 * while opening and closing connections happen outside it.
 */
#include "database/connection.h"

#include <utility>

namespace inkloom::database {
namespace {

int TraceStatement(unsigned /*kind*/, void* ctx, void* p, void* /*x*/) {
  // ctx is the address of the pool's trace_. It stays valid because a Lease holds its pool, and
  // idle_ is declared after trace_ and so destroyed first.
  const auto& trace = *static_cast<const std::function<void(std::string_view)>*>(ctx);
  if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p))) trace(sql);
  return 0;
}

}  // namespace

Lease::Lease(std::shared_ptr<ConnectionPool> pool, Connection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::~Lease() {
  // A moved-from lease has an empty pool_, so the connection is returned once.
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

const Logger& Lease::logger() const { return pool_->logger(); }

ConnectionPool::ConnectionPool(std::string path, const StoreOptions& opts)
    : path_(std::move(path)), logger_(opts), trace_(opts.trace), max_idle_(opts.max_idle) {}

ConnectionPool::~ConnectionPool() = default;

Result<Connection> ConnectionPool::OpenConnection() const {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection conn(raw);  // sqlite3_open_v2 hands out a handle even on failure
  if (rc != SQLITE_OK) {
    return std::unexpected(raw != nullptr ? SqliteError(raw) : Error(sqlite3_errstr(rc)));
  }
  if (trace_) {
    sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, TraceStatement,
                     const_cast<std::function<void(std::string_view)>*>(&trace_));
  }
  for (const char* pragma : {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                             "PRAGMA synchronous = NORMAL;"}) {
    if (auto st = ExecPlain(raw, pragma); !st) return std::unexpected(st.error());
  }
  return conn;
}

Result<Lease> ConnectionPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("sql: database is closed");
    if (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      // The moved-from temporary is destroyed while mu_ is still held; with its pool_ empty it
      // does not call Release, which would lock mu_ again.
      return Lease(shared_from_this(), std::move(conn));
    }
  }
  // Opening touches the file; do it outside the lock so other threads can
  // take idle connections meanwhile.
  auto conn = OpenConnection();
  if (!conn) return std::unexpected(conn.error());
  return Lease(shared_from_this(), std::move(*conn));
}

void ConnectionPool::Release(Connection conn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Nobody waits for this close; a failure has no one to report to.
  (void)CloseConnection(std::move(conn));
}

Status ConnectionPool::Close() {
  std::vector<Connection> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  Status result;
  for (auto& conn : idle) {
    // The first error is kept, and the remaining connections are closed all the same.
    if (auto st = CloseConnection(std::move(conn)); !st && result) result = st;
  }
  return result;
}

}  // namespace inkloom::database
