// The store's console log: failed statements (a FindFirst miss included),
// statements slower than the threshold, and the failed-open line. Entries are
// written whole, one call to the sink each, so threads never interleave.
//
// Thread-safe: constant after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "database/options.h"
#include "database/value.h"

namespace inkloom::database {

class Logger {
 public:
  explicit Logger(const StoreOptions& opts);

  std::chrono::steady_clock::time_point Now() const;
  std::chrono::nanoseconds slow_threshold() const { return slow_threshold_; }

  // rows: changed or returned; nullopt prints "-".
  void Failed(const std::source_location& loc, std::string_view error,
              std::chrono::nanoseconds took, std::optional<int64_t> rows,
              std::string_view sql) const;
  void Slow(const std::source_location& loc, std::chrono::nanoseconds took,
            std::optional<int64_t> rows, std::string_view sql) const;
  // "failed to initialize database, got error %v" with the error header.
  void InitFailed(const std::source_location& loc, std::string_view error) const;

 private:
  void Write(std::string_view body) const;

  std::function<void(std::string_view)> sink_;
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::function<std::chrono::steady_clock::time_point()> timer_;
  std::chrono::nanoseconds slow_threshold_;
};

// The statement with each ? placeholder (outside quotes) replaced by its
// value as the log shows it: integers in decimal, text in double quotes with
// inner double quotes doubled, NULL, printable blobs quoted (an absent one as
// ""), other blobs as "<binary>".
std::string ExplainSql(std::string_view sql, std::span<const Value> values);

}  // namespace inkloom::database
