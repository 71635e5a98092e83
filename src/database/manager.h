// The database manager: opens the SQLite file, brings its schema up to date
// and closes it. One Manager lives for the whole process; start-up owns it.
//
// Thread-safe: the store operations (store.h) run on its connection pool from
// any thread. Open runs before serving; Close may run while requests are in
// flight.
#pragma once

#include <memory>
#include <source_location>
#include <string>

#include "common/error.h"
#include "database/options.h"

namespace inkloom::database {

class ConnectionPool;  // connection.h

class Manager {
 public:
  Manager(std::string connection_string, bool create_if_not_exists);
  // The same with the store's log and pool settings changed (tests, benchmarks).
  Manager(std::string connection_string, bool create_if_not_exists, StoreOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens the pool on ConnectionString and, when CreateIfNotExists is set,
  // runs MigrateSchema. On failure Db() stays null (unless migration failed).
  // `loc` is the caller, named in console entries. Fails if already open.
  [[nodiscard]] Status Open(std::source_location loc = std::source_location::current());
  // Closes the pool: idle connections at once, busy ones when they are
  // returned. On success Db() becomes null; an error leaves it set.
  [[nodiscard]] Status Close();

  const std::string& ConnectionString() const { return connection_string_; }
  bool CreateIfNotExists() const { return create_if_not_exists_; }
  // The open store handle, or null before Open / after Close.
  std::shared_ptr<ConnectionPool> Db() const;

 private:
  const std::string connection_string_;
  const bool create_if_not_exists_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace inkloom::database
