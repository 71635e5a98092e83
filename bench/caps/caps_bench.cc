// What a hostile image node can make the reader hold, without the bounds
// (what the reader did before them) and with them:
//   memory       one chapter of 60 pages of 30 MB, each under the per-image
//                cap, downloaded into the image store: the reader's peak
//                resident memory (VmHWM, started over once the reader is up);
//   descriptors  1,500 pages of 16 KiB served 64 bytes every 15 s (never
//                slow enough for the low-speed limit), unbounded, with the
//                shipped bounds, and with 16 connections a host: the most
//                descriptors the reader holds, and whether the downloads end
//                within their time bound.
// The fake sites run in child processes of their own (their cached images
// are not the reader's), and each measurement in a child of its own, so that
// each peak is its own.
//
//   build-bench/bench/caps/bench_caps [image-MB] [trickle-watch-s]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "database/manager.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = inkloom::fakesite;
namespace pv = inkloom::provider;

constexpr int64_t kStrip60 = 2400060;
constexpr int kTricklingPages = 1500;

// Page `i` of the trickling chapter at `base` ("": its path).
std::string TricklingPage(const std::string& base, int i) {
  return fmt::format("{}/media/c9400000/9400000_{}.bmp", base, i);
}
const char* const kStrip60Ref = "/title/110400-long-strip-lab/2400060-ch_1";

long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return 0;
}
double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A fake site in a child process; its base address, once it listens. The
// child serves until it is sent SIGTERM.
struct SiteProcess {
  pid_t pid = -1;
  std::string base;
  ~SiteProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

SiteProcess StartSite(size_t image_bytes, bool trickle) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  SiteProcess p;
  p.pid = fork();
  if (p.pid == 0) {
    close(fds[0]);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the site's threads inherit it
    auto site = fs::FakeSite::Start({.image_bytes = image_bytes});
    if (!site) std::_Exit(1);
    if (trickle)
      for (int i = 0; i < kTricklingPages; ++i)
        (*site)->SetFault(TricklingPage("", i), {.body = std::string(16 << 10, 'x'),
                                                 .trickle_bytes = 64,
                                                 .trickle_every = std::chrono::seconds(15)});
    const std::string base = (*site)->base() + "\n";
    if (write(fds[1], base.data(), base.size()) < 0) std::_Exit(1);
    close(fds[1]);
    int sig = 0;
    sigwait(&term, &sig);
    site->reset();
    std::_Exit(0);
  }
  close(fds[1]);
  char buf[128] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) std::abort();
  p.base.assign(buf, static_cast<size_t>(n - 1));
  return p;
}

template <class F>
void InChild(F&& f) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    f();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fmt::print("  the child failed (status {})\n", status);
}

void Memory(const std::string& base, bool bounded, size_t image_bytes) {
  InChild([&] {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("inkloom-caps-{}", getpid());
    std::filesystem::create_directories(dir);
    inkloom::database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    inkloom::database::Manager mgr((dir / "db.sqlite").string(), true, opts);
    if (!mgr.Open()) std::_Exit(2);
    auto bato = std::make_shared<pv::Bato>(base);
    auto srv = inkloom::server::New(bato, mgr);
    if (!bounded) srv->ImageBuffers.SetLimits({.chapter_bytes = SIZE_MAX, .total_bytes = SIZE_MAX});
    auto page = bato->GetHtml(kStrip60Ref);
    auto urls = page ? bato->GetImageList(*page) : std::unexpected(page.error());
    if (!urls) std::_Exit(3);
    std::fflush(stdout);
    // The failures' lines are not the figure.
    const int out = dup(1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(4);
    const long idle = StatusKiB("VmRSS:");
    ResetPeak();
    const auto start = Clock::now();
    const auto images = srv->AppendImagesToBuf(*urls, kStrip60Ref);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = StatusKiB("VmHWM:");
    const auto held = srv->ImageBuffers.Count();
    std::fflush(stdout);
    dup2(out, 1);
    fmt::print(
        "memory {:<9}: 60 pages of {} MB: peak RSS {:7.1f} MiB (idle {:5.1f} MiB), {:2} pages "
        "in ({:6.1f} MiB), {:5.1f} s\n",
        bounded ? "bounded" : "unbounded", image_bytes >> 20, MiB(peak), MiB(idle), held.pages,
        static_cast<double>(held.page_bytes) / (1 << 20), s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
}

// How the client is bounded in one run of the trickling node.
struct Bounds {
  const char* name;
  long per_host, total;               // HttpClientOptions' caps; 0: none
  std::chrono::milliseconds timeout;  // 0: none
};

void Descriptors(const std::string& base, const Bounds& bounds, std::chrono::seconds watch) {
  InChild([&] {
    pv::HttpClient client(pv::HttpClientOptions{.max_host_connections = bounds.per_host,
                                                .max_total_connections = bounds.total});
    std::vector<pv::ImageSource> sources;
    for (int i = 0; i < kTricklingPages; ++i) sources.push_back({TricklingPage(base, i), {}});
    const size_t before = OpenDescriptors();
    std::atomic<bool> ended{false};
    const auto start = Clock::now();
    pv::StartImageSources(client, sources, {.timeout = bounds.timeout}, {},
                          [&](std::vector<pv::DownloadedImage>) { ended = true; });
    size_t most = before;
    while (!ended && Clock::now() - start < watch) {
      most = std::max(most, OpenDescriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print(
        "descriptors, {:<28}: {} trickling pages: {:4} descriptors at most ({} before), {}\n",
        bounds.name, kTricklingPages, most - before, before,
        ended ? fmt::format("every download ended after {:.1f} s", s)
              : fmt::format("downloads still running after {:.1f} s", s));
    std::fflush(stdout);
    std::_Exit(0);  // the unbounded client would wait on its transfers for hours
  });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t image_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  // How long each trickling run is watched: past the 60 s bound by a little.
  const auto timeout = std::chrono::seconds(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 63);
  {
    const SiteProcess huge = StartSite(image_mb << 20, false);
    Memory(huge.base, false, image_mb << 20);
    Memory(huge.base, true, image_mb << 20);
  }
  const SiteProcess trickling = StartSite(16 << 10, true);
  const Bounds runs[] = {
      {"none (before)", 0, 0, std::chrono::milliseconds(0)},
      {"shipped (256 a host, 60 s)", pv::kMaxHostConnections, -1, pv::kImageTimeout},
      {"16 a host, 60 s", 16, -1, pv::kImageTimeout},
  };
  for (const auto& b : runs) Descriptors(trickling.base, b, timeout);
  return 0;
}
