// Start-up helpers of the inkloom program: its settings, the browser launch
// and the shutdown on interrupt. Used by main only.
#pragma once

#include <sys/types.h>

#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/manager.h"

namespace inkloom::app {

inline constexpr int kDefaultPort = 8000;

// The INKLOOM_PORT value: "" gives the default; otherwise a decimal port 1-65535.
[[nodiscard]] Result<int> ParsePort(std::string_view value);

// Starts `xdg-open address` found on PATH, with stdin, stdout and stderr on
// /dev/null and default signal handling, and does not wait for it: the
// child's pid, for ReapBrowser. The error says why it could not start.
[[nodiscard]] Result<pid_t> open(const std::string& address);

// Collects the exit of the xdg-open that `open` started, so that no zombie
// stays. When it ended with a failure (no browser to open, as on a headless
// machine) it prints one line saying so, with the address, since its own
// output went to /dev/null. Returns early, leaving the child be, once `stop`
// is requested.
void ReapBrowser(pid_t pid, const std::string& address, std::stop_token stop);

// Prints "Attempting to save and close DB".
void SayClosing();

// Closes the database, printing a failure.
void Close(database::Manager& manager);

}  // namespace inkloom::app
