// Runs the fake MangaDex until SIGINT or SIGTERM.
//
//   fake_mangadex [--port N] [--port-file PATH] [--latency-ms N] [--image-bytes N]
//                 [--token-lifetime-s N] [--image-base node|uploads]
//
// Prints "fake_mangadex listening on http://127.0.0.1:PORT" and then one line
// per base address ("api http://127.0.0.1:PORT/api", "uploads ...",
// "report ...") on standard output and, with --port-file, writes the port
// number to PATH (written to a temp name and renamed, so a reader never sees
// a partial file).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "fake_mangadex.h"

int main(int argc, char** argv) {
  using inkloom::fakemangadex::FakeMangaDex;
  inkloom::fakemangadex::Options options;
  std::string port_file;
  std::string image_base = "node";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "fake_mangadex: {} needs a value\n", arg);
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
    } else if (arg == "--token-lifetime-s") {
      options.token_lifetime = std::chrono::seconds(std::stol(value()));
    } else if (arg == "--image-base" && (image_base = value()) != "" &&
               (image_base == "node" || image_base == "uploads")) {
    } else {
      fmt::print(stderr,
                 "usage: fake_mangadex [--port N] [--port-file PATH] [--latency-ms N] "
                 "[--image-bytes N] [--token-lifetime-s N] [--image-base node|uploads]\n");
      return 2;
    }
  }

  // Block the signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto md = FakeMangaDex::Start(options);
  if (!md) {
    fmt::print(stderr, "{}\n", md.error().message());
    return 2;
  }
  if (image_base == "uploads") (*md)->SetImageBase(inkloom::fakemangadex::ImageBase::kUploads);
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << (*md)->port() << "\n";
    }
    std::filesystem::rename(tmp, port_file);
  }
  fmt::print("fake_mangadex listening on {}\napi {}\nuploads {}\nreport {}\n", (*md)->base(),
             (*md)->api_base(), (*md)->uploads_base(), (*md)->report_url());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
