// The inkloom program: finds the database, opens it, builds the server, and
// serves until an interrupt closes the database and ends the process.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "app/release.h"
#include "app/startup.h"
#include "common/log_text.h"
#include "database/manager.h"
#include "provider/registry.h"
#include "server/server.h"

namespace {

// "Stop": the error on standard error, exit status 2, nothing later runs.
[[noreturn]] void Stop(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", inkloom::EscapeControls(message).c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// An interrupt that came before the program took charge of it ends the
// process the way an unhandled interrupt does.
void DieOfEarlyInterrupt() {
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGINT)) {
    signal(SIGINT, SIG_DFL);
    sigset_t set = InterruptSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace

int main() {
  using namespace inkloom;
  // Console lines must appear as they are written, also on a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Page images (typically 100 KB to 1 MB) come and go by the chapter. A
  // fixed threshold keeps each one in its own mapping, returned to the system
  // when the chapter leaves; glibc's default raises the threshold after the
  // first large free and then leaves holes in the heap that grow resident
  // memory well past the images held.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // Blocked from the start, so every thread made later (database, HTTP
  // client, server) inherits the mask and only the interrupt task takes it.
  sigset_t interrupt = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  auto port = app::ParsePort(Getenv("INKLOOM_PORT"));
  if (!port) Stop(port.error().message());
  // Each source checks its own settings (INKLOOM_SITE, INKLOOM_MANGADEX_*).
  auto sources = provider::MakeSources();
  if (!sources) Stop(sources.error().message());

  auto db_path = app::getDbPath();
  if (!db_path) Stop(db_path.error().message());

  // Lives until the process ends: the interrupt task closes it, handlers use it.
  static database::Manager manager(*db_path, true);
  if (auto st = manager.Open(); !st) {
    // A start-up failure like any other: a service manager must not read
    // it as a clean stop. The file is left as it is.
    DieOfEarlyInterrupt();
    Stop(st.error().message());
  }

  auto srv = server::New(std::move(*sources), manager);

  DieOfEarlyInterrupt();
  // Taken from here on even if our parent started us with SIGINT ignored.
  signal(SIGINT, SIG_DFL);
  std::thread([interrupt, srv] {
    int sig = 0;
    while (sigwait(&interrupt, &sig) != 0) {
    }
    // The last chapter shown is saved before the file closes.
    (void)srv->WaitAllViewsSaved(std::chrono::seconds(10));
    app::Close(manager);
  }).detach();

  const int listen_port = *port;
  const std::string address = fmt::format("http://localhost:{}", listen_port);
  std::thread([address] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (auto st = app::open(address); !st) std::puts(EscapeControls(st.error().message()).c_str());
  }).detach();

  // A headless or remote user has no browser to open: the address on the
  // terminal is how they find the reader.
  Status st = srv->Start(listen_port, [&address] {
    std::puts(fmt::format("Inkloom is at {}", address).c_str());
    std::fflush(stdout);
  });
  Stop(st ? std::string("server stopped") : st.error().message());
}
