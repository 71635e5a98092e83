// The store's connection pool: the open store handle that Manager::Db()
// hands out. Connections are opened on demand, each set up the same way
// (read-write, create, serialized; busy_timeout 5000, locking_mode NORMAL,
// synchronous NORMAL), and reused; a Lease gives one to a single operation
// until the lease ends, so a transaction keeps its connection.
//
// Thread-safe. Owned by the Manager through a shared_ptr; every Lease shares
// it, so a pool closed while an operation runs lives until that lease ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/log.h"
#include "database/options.h"
#include "database/sqlite.h"

namespace inkloom::database {

class ConnectionPool;

// One connection borrowed from the pool; returned (or closed, if the pool
// has closed meanwhile) when the lease is destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<ConnectionPool> pool, Connection conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  sqlite3* handle() const { return conn_.get(); }
  const Logger& logger() const;

 private:
  std::shared_ptr<ConnectionPool> pool_;
  Connection conn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::string path, const StoreOptions& opts);
  ~ConnectionPool();

  // An idle connection, or a newly opened one. Fails once the pool is closed,
  // or with SQLite's error when opening or setting up the connection fails.
  [[nodiscard]] Result<Lease> Acquire();
  // Closes the idle connections now; busy ones close when their lease ends.
  // No lease can be taken afterwards.
  [[nodiscard]] Status Close();

  const Logger& logger() const { return logger_; }

 private:
  friend class Lease;
  Result<Connection> OpenConnection() const;
  void Release(Connection conn);

  // Constant after construction.
  const std::string path_;
  const Logger logger_;
  const std::function<void(std::string_view)> trace_;
  const std::size_t max_idle_;

  std::mutex mu_;  // guards idle_ and closed_
  std::vector<Connection> idle_;
  bool closed_ = false;
};

}  // namespace inkloom::database
