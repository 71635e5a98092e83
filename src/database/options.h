// Settings of the store that tests and benchmarks change; the defaults are
// what the program runs with.
//
//   StoreOptions opts;
//   opts.log_sink = [&](std::string_view s) { captured += s; };
//   Manager mgr(path, true, std::move(opts));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace inkloom::database {

struct StoreOptions {
  // Receives each console entry whole; unset writes it to standard output
  // (through the console seam, common/log.h).
  std::function<void(std::string_view)> log_sink;
  // Local date and time printed at the start of an entry; unset is the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // Measures statement durations; unset is the steady clock.
  std::function<std::chrono::steady_clock::time_point()> timer;
  // A successful statement that takes longer than this is logged as slow.
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
  // Called with the SQL text of every statement SQLite starts (sqlite3_trace_v2),
  // BEGIN/COMMIT and pragmas included, on the thread running it. For tests.
  std::function<void(std::string_view)> trace;
  // Idle connections the pool keeps open; more are closed when returned.
  std::size_t max_idle = 8;
};

}  // namespace inkloom::database
