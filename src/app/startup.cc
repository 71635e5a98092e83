#include "app/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace inkloom::app {

Result<int> ParsePort(std::string_view value) {
  if (value.empty()) return kDefaultPort;
  int port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535)
    return Fail("INKLOOM_PORT \"" + std::string(value) + "\" is not a port number (1-65535)");
  return port;
}

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool ok = false;

  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Status open(const std::string& address) {
  SpawnSetup s;
  if (!s.ok) return Fail("fork/exec xdg-open: cannot prepare the launch");
  for (int fd : {0, 1, 2}) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", flags, 0) != 0)
      return Fail("fork/exec xdg-open: cannot redirect to /dev/null");
  }
  // This process blocks SIGINT in every thread; the browser must not inherit that.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &s.actions, &s.attr, argv, environ);
  if (rc == ENOENT) return Fail("exec: \"xdg-open\": executable file not found in $PATH");
  if (rc != 0) return Fail(std::string("fork/exec xdg-open: ") + std::strerror(rc));
  // Nobody waits for the browser; this thread only collects its exit status
  // (that one pid, so other children are not disturbed) and says when it
  // failed, since its own output went to /dev/null.
  try {
    std::thread([pid, address] {
      int status = 0;
      pid_t got;
      while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got != pid) return;
      std::string why;
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        why = "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        why = "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
      if (why.empty()) return;
      std::puts(("The browser could not be opened (" + why + "); open " + address +
                 " in a browser yourself")
                    .c_str());
      std::fflush(stdout);
    }).detach();
  } catch (const std::exception&) {
    // Without a reaper the child stays a zombie until we exit; harmless.
  }
  return {};
}

void Close(database::Manager& manager) {
  std::puts("Attempting to save and close DB");
  if (auto st = manager.Close(); !st) std::puts(st.error().message().c_str());
  std::fflush(stdout);
  // Requests in flight and background tasks are not waited for.
  std::_Exit(0);
}

}  // namespace inkloom::app
