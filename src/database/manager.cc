#include "database/manager.h"

#include <mutex>

#include "database/connection.h"
#include "database/exec.h"
#include "database/schema.h"

namespace inkloom::database {

struct Manager::State {
  StoreOptions options;   // constant after construction
  mutable std::mutex mu;  // guards db
  std::shared_ptr<ConnectionPool> db;
};

Manager::Manager(std::string connection_string, bool create_if_not_exists)
    : Manager(std::move(connection_string), create_if_not_exists, StoreOptions{}) {}

Manager::Manager(std::string connection_string, bool create_if_not_exists, StoreOptions options)
    : connection_string_(std::move(connection_string)),
      create_if_not_exists_(create_if_not_exists),
      state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

Manager::~Manager() {
  // The process is ending or the manager was never closed; there is no one
  // left to tell about a failing close.
  if (auto db = Db()) (void)db->Close();
}

std::shared_ptr<ConnectionPool> Manager::Db() const {
  std::lock_guard lock(state_->mu);
  return state_->db;
}

Status Manager::Open(std::source_location loc) {
  if (Db()) return Fail("database already open");
  auto pool = std::make_shared<ConnectionPool>(connection_string_, state_->options);

  // The version query opens the first connection, so an unusable path shows
  // here; the ping then checks that a connection answers.
  auto check = [&]() -> Status {
    auto conn = pool->Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto version = Statement::Prepare(conn->handle(), "select sqlite_version()");
    if (!version) return std::unexpected(version.error());
    if (auto row = version->Step(); !row) return std::unexpected(row.error());
    return {};
  };
  auto ping = [&]() -> Status {
    auto conn = pool->Acquire();
    if (!conn) return std::unexpected(conn.error());
    return ExecPlain(conn->handle(), "");
  };
  Status st = check();
  if (st) st = ping();
  if (!st) {
    pool->logger().InitFailed(loc, st.error().message());
    (void)pool->Close();  // the open error is the one worth returning
    return st;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->db = pool;
  }
  if (!create_if_not_exists_) return {};
  auto conn = pool->Acquire();
  if (!conn) return std::unexpected(conn.error());
  return MigrateSchema(*conn, loc);
}

Status Manager::Close() {
  auto db = Db();
  if (!db) return Fail("sql: database is closed");
  if (auto st = db->Close(); !st) return st;
  std::lock_guard lock(state_->mu);
  if (state_->db == db) state_->db.reset();
  return {};
}

}  // namespace inkloom::database
