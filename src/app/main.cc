// The inkloom program: finds the database, opens it, builds the server, and
// serves until an interrupt; then it lets every thread end, writes the
// records still queued, closes the database and returns 0.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "app/release.h"
#include "app/startup.h"
#include "common/log.h"
#include "common/log_text.h"
#include "database/manager.h"
#include "provider/http_client.h"
#include "provider/local/local.h"
#include "provider/registry.h"
#include "server/server.h"
#include "server/task_pool.h"
#include "web/http_server.h"

namespace {

// How long Ctrl-C waits for requests and background work to end by
// themselves before every site fetch still running is failed.
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// How long it then waits for the records of the views shown.
constexpr auto kRecordsWait = std::chrono::seconds(10);

// "Stop": the error on standard error and exit status 2; nothing later runs.
[[nodiscard]] int Stop(const std::string& message) {
  inkloom::log::Write(inkloom::log::Stream::kErr, inkloom::EscapeControls(message) + "\n");
  return 2;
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

// The interrupt task: waits for SIGINT (blocked in every thread, taken here
// through a signalfd) and runs `on_interrupt` once; ends when dropped.
class InterruptTask {
 public:
  explicit InterruptTask(std::function<void()> on_interrupt) {
    const sigset_t set = InterruptSet();
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    quit_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, on_interrupt = std::move(on_interrupt)] {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {quit_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents & POLLIN) on_interrupt();
    });
  }
  ~InterruptTask() {
    const uint64_t one = 1;
    (void)!::write(quit_, &one, sizeof one);
    thread_.join();
    ::close(signals_);
    ::close(quit_);
  }
  InterruptTask(const InterruptTask&) = delete;
  InterruptTask& operator=(const InterruptTask&) = delete;

 private:
  int signals_ = -1;
  int quit_ = -1;
  std::thread thread_;
};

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
  if (!port) return Stop(port.error().message());
  // Each source checks its own settings (INKLOOM_SITE, INKLOOM_MANGADEX_*).
  auto sources = provider::MakeSources();
  if (!sources) return Stop(sources.error().message());
  // Told with the address: where the user's own files are read from.
  std::string library_line;
  if (auto* local =
          dynamic_cast<provider::local::LocalSource*>(provider::SourceNamed(*sources, "local")))
    library_line = local->FolderLine();

  auto db_path = app::getDbPath();
  if (!db_path) return Stop(db_path.error().message());

  // Outlives the server and every task: closed last, after they have ended.
  database::Manager manager(*db_path, true);
  if (auto st = manager.Open(); !st) {
    // A start-up failure like any other: a service manager must not read
    // it as a clean stop. The file is left as it is.
    DieOfEarlyInterrupt();
    return Stop(st.error().message());
  }

  auto srv = server::New(std::move(*sources), manager);

  DieOfEarlyInterrupt();
  // Taken from here on even if our parent started us with SIGINT ignored.
  signal(SIGINT, SIG_DFL);
  std::mutex serving_mu;  // guards serving and interrupted
  server::HttpServer* serving = nullptr;
  bool interrupted = false;
  std::optional<InterruptTask> interrupt_task;
  interrupt_task.emplace([&] {
    app::SayClosing();
    std::lock_guard lock(serving_mu);
    interrupted = true;
    // No new requests; the open connections are shut down, which gives up
    // the chapter opens whose browser is gone with them.
    if (serving) serving->Shutdown();
  });

  const int listen_port = *port;
  const std::string address = fmt::format("http://localhost:{}", listen_port);
  std::jthread browser([address](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, std::chrono::milliseconds(300), [] { return false; }) ||
          stop.stop_requested())
        return;
    }
    auto pid = app::open(address);
    if (!pid) {
      log::Write(log::Stream::kOut, EscapeControls(pid.error().message()) + "\n");
      return;
    }
    app::ReapBrowser(*pid, address, stop);
  });

  log::Write(log::Stream::kOut, "Server starting...\n");
  auto http = srv->Listen(static_cast<uint16_t>(listen_port));
  if (!http) {
    interrupt_task.reset();
    return Stop(http.error().message());
  }
  {
    std::lock_guard lock(serving_mu);
    serving = http->get();
    if (interrupted) serving->Shutdown();  // Ctrl-C came while it bound the port
  }

  // A headless or remote user has no browser to open: the address on the
  // terminal is how they find the reader.
  log::Write(log::Stream::kOut,
             fmt::format("Inkloom is at {}{}{}\n", address, library_line.empty() ? "" : "\n",
                         library_line));
  Status st = (*http)->Serve();
  // Serving ends with Ctrl-C, or with an error (then the process ends with
  // it, as it would at once after Ctrl-C).
  const bool clean = st && [&] {
    std::lock_guard lock(serving_mu);
    return interrupted;
  }();
  if (!clean) (*http)->Shutdown();
  // The chapter downloading now stays queued for the next start.
  srv->Downloads().RequestStop();
  srv->Library().StopRefresh();  // the titles not asked yet wait for the next start

  // Requests under way and background tasks get a while to end; whatever
  // still waits for a site after it has its fetch failed, so that it ends
  // now. Then every thread is joined and the records are written.
  const auto until = std::chrono::steady_clock::now() + kShutdownGrace;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()));
  };
  const bool ended =
      (*http)->WaitConnectionsEnded(left()) && server::TaskPool::Shared().WaitIdle(left());
  if (!ended) provider::HttpClient::Shared().Shutdown();
  (*http)->Stop();
  // The last chapter shown is saved before the file closes.
  if (clean) (void)srv->WaitAllViewsSaved(kRecordsWait);
  server::TaskPool::Shared().Shutdown();
  browser.request_stop();
  browser.join();
  interrupt_task.reset();  // before the server it may stop goes
  http->reset();
  if (!clean) return Stop(st ? std::string("server stopped") : st.error().message());
  app::Close(manager);
  return 0;
}
