/*
 * Checks the port setting, launches xdg-open as a child process, collects its exit later, and
 * prints the shutdown messages. The pid that open returns without waiting is meant for
 * ReapBrowser, which blocks in WaitChild until the child ends or a stop is requested. WaitChild
 * only observes the exit, so the status is still there for ReapBrowser's waitpid to read.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "common/log.h"

extern char** environ;

namespace inkloom::app {

Result<int> ParsePort(std::string_view value) {
  if (value.empty()) return kDefaultPort;
  int port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // from_chars takes no leading space or plus sign and stops at the first non-digit, so "80x"
  // parses as 80 but fails the end check. "70000" fails the range check, and a number too large
  // for int fails through ec.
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
    // The destructor does nothing while ok is false, so the half-built case has to release actions
    // here.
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

Result<pid_t> open(const std::string& address) {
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
  // Without these flags posix_spawn ignores the mask and the default set stored above, and the
  // child would start with SIGINT blocked.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence the tests on rc.
  int rc = posix_spawnp(&pid, "xdg-open", &s.actions, &s.attr, argv, environ);
  if (rc == ENOENT) return Fail("exec: \"xdg-open\": executable file not found in $PATH");
  if (rc != 0) return Fail(std::string("fork/exec xdg-open: ") + std::strerror(rc));
  return pid;
}

namespace {

// Waits until the child `pid` has ended or `stop` is requested; true when
// it has ended (not yet collected).
bool WaitChild(pid_t pid, const std::stop_token& stop) {
  // A pidfd polls readable once the process has ended, and polling it does not collect the child.
  const int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (child < 0 || wake < 0) {
    // A kernel without pidfd (before 5.3): look now and then.
    if (child >= 0) ::close(child);
    if (wake >= 0) ::close(wake);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; si_pid stays
      // 0 then and tells the two cases apart. WNOWAIT leaves the child to be collected by
      // ReapBrowser.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return true;
      // The predicate is never true, so this is a 200 ms sleep that a stop request cuts short.
      if (cv.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; }) ||
          stop.stop_requested())
        return false;
    }
  }
  // If stop was requested already, the callback runs right here in the constructor, and the poll
  // below returns at once.
  std::stop_callback wake_on_stop(stop, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{child, POLLIN, 0}, {wake, POLLIN, 0}};
  int rc;
  while ((rc = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
  }
  // When the exit and the stop arrive together, the exit wins and the child is still collected.
  const bool ended = rc > 0 && (fds[0].revents & POLLIN) != 0;
  ::close(child);
  ::close(wake);
  return ended;
}

}  // namespace

void ReapBrowser(pid_t pid, const std::string& address, std::stop_token stop) {
  // Only that one pid, so that other children are not disturbed.
  if (!WaitChild(pid, stop)) return;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // With no status collected there is nothing to report.
  if (got != pid) return;
  std::string why;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    why = "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    why = "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
  // Exit status 0 leaves why empty and prints nothing; status 3 gives "xdg-open exited with status
  // 3".
  if (why.empty()) return;
  log::Write(log::Stream::kOut, "The browser could not be opened (" + why + "); open " + address +
                                    " in a browser yourself\n");
}

void SayClosing() { log::Write(log::Stream::kOut, "Attempting to save and close DB\n"); }

void Close(database::Manager& manager) {
  if (auto st = manager.Close(); !st) log::Write(log::Stream::kOut, st.error().message() + "\n");
}

}  // namespace inkloom::app
