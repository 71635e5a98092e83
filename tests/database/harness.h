// Test harness: a Manager on a fresh file in a temp directory, with the
// statements SQLite runs and the console entries captured.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "database/manager.h"
#include "database/store.h"

namespace inkloom::database::testing {

// A directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-db-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What the store sent and printed, collected from every thread.
class Capture {
 public:
  void Statement(std::string_view sql) {
    std::lock_guard lock(mu_);
    statements_.emplace_back(sql);
  }
  void Log(std::string_view entry) {
    std::lock_guard lock(mu_);
    log_ += entry;
  }
  // Statements since the last call, connection set-up pragmas left out.
  std::vector<std::string> TakeStatements() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& s : statements_) {
      if (!s.starts_with("PRAGMA ")) out.push_back(std::move(s));
    }
    statements_.clear();
    return out;
  }
  std::string TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mu_;  // guards statements_ and log_
  std::vector<std::string> statements_;
  std::string log_;
};

inline StoreOptions CapturingOptions(Capture& cap) {
  StoreOptions o;
  o.trace = [&cap](std::string_view s) { cap.Statement(s); };
  o.log_sink = [&cap](std::string_view s) { cap.Log(s); };
  return o;
}

// A plain connection of the test's own, for setting up files and checking
// what landed in them behind the store's back.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "");
      sqlite3_free(err);
    }
  }
  // Every row of a query, columns joined by '|' (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const auto* t = sqlite3_column_text(stmt, i);
        row += t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt, i))
                 : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A manager opened (and migrated) on db.sqlite in a fresh temp directory.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : file_(dir_.path() / "db.sqlite"), mgr_(file_.string(), true, CapturingOptions(cap_)) {
    auto st = mgr_.Open();
    EXPECT_TRUE(st) << st.error().message();
    cap_.TakeStatements();
    cap_.TakeLog();
  }

  TempDir dir_;
  std::filesystem::path file_;
  Capture cap_;
  Manager mgr_;
};

}  // namespace inkloom::database::testing
