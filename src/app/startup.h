// Start-up helpers of the inkloom program: its settings, the browser launch
// and the shutdown on interrupt. Used by main only.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "database/manager.h"

namespace inkloom::app {

inline constexpr int kDefaultPort = 8000;

// The INKLOOM_PORT value: "" gives the default; otherwise a decimal port 1-65535.
[[nodiscard]] Result<int> ParsePort(std::string_view value);

// Starts `xdg-open address` found on PATH, with stdin, stdout and stderr on
// /dev/null and default signal handling, and does not wait for it (a
// detached reaper collects its exit, so no zombie stays). When xdg-open ends
// with a failure (no browser to open, as on a headless machine) the reaper
// prints one line saying so, with the address. The error says why it could
// not start.
[[nodiscard]] Status open(const std::string& address);

// Prints "Attempting to save and close DB", closes the database (printing a
// failure) and ends the process with status 0 at once.
[[noreturn]] void Close(database::Manager& manager);

}  // namespace inkloom::app
