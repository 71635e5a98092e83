// Runs the fake Bato site until SIGINT or SIGTERM.
//
//   fake_site [--port N] [--port-file PATH] [--latency-ms N] [--image-bytes N]
//
// Prints "fake_site listening on http://127.0.0.1:PORT" on standard output
// and, with --port-file, writes the port number to PATH (written to a temp
// name and renamed, so a reader never sees a partial file).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "fake_site.h"

int main(int argc, char** argv) {
  using inkloom::fakesite::FakeSite;
  inkloom::fakesite::FakeSiteOptions options;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "fake_site: {} needs a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value()));
    } else if (arg == "--port-file") {
      port_file = value();
    } else if (arg == "--latency-ms") {
      options.latency = std::chrono::milliseconds(std::stol(value()));
    } else if (arg == "--image-bytes") {
      options.image_bytes = std::stoul(value());
    } else {
      fmt::print(
          stderr,
          "usage: fake_site [--port N] [--port-file PATH] [--latency-ms N] [--image-bytes N]\n");
      return 2;
    }
  }

  // Block the signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto site = FakeSite::Start(options);
  if (!site) {
    fmt::print(stderr, "{}\n", site.error().message());
    return 2;
  }
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << (*site)->port() << "\n";
    }
    std::filesystem::rename(tmp, port_file);
  }
  fmt::print("fake_site listening on {}\n", (*site)->base());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
