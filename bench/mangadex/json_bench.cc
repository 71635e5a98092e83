// What MangaDex answers can make the reader hold, and what the bounds on
// them cost. Four answers of just under 16 MiB (the bound on an answer's
// size) are read at once, each on its own thread, as four calls would:
//   nested  {"result":"ok","data":[[[…]]]}, arrays about 8 million deep;
//   values  {"result":"ok","data":[0,0,…]}, about 8 million values;
//   widest  the most the bounds let through: 250,000 values less a few,
//           each a string of about 64 bytes;
// once by the JSON library alone, unbounded (what the client did before
// the bounds), once by the client's reader (CheckJsonBounds, then the
// parse). Each reading runs in a child process of its own, so that its peak
// resident memory (VmHWM, started over once the bodies are made) is its
// own; printed beside it, the resident memory with the four bodies made and
// nothing read yet.
// Then the cost of the bounds on a real-sized answer: a feed page of 500
// chapters with their groups from the fake MangaDex, read by the client's
// reader over the library alone, and its number of values against the bound.
//
//   build-bench/bench/mangadex/bench_mangadex_json [answers] [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fake_mangadex.h"
#include "provider/http_client.h"
#include "provider/mangadex/parse.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace md = inkloom::fakemangadex;
namespace mdx = inkloom::provider::mangadex;

constexpr size_t kBodyBytes = (16 << 20) - 64;

std::string Nested() {
  const std::string head = R"({"result":"ok","data":)";
  const size_t n = (kBodyBytes - head.size() - 1) / 2;
  return head + std::string(n, '[') + std::string(n, ']') + "}";
}

std::string Values() {
  std::string body = R"({"result":"ok","data":[)";
  body.reserve(kBodyBytes + 4);
  while (body.size() < kBodyBytes) body += "0,";
  return body + "0]}";
}

// The most the bounds let through: as many values as they allow, each a
// string long enough to fill the 16 MiB.
std::string Widest() {
  const size_t n = mdx::kMaxJsonValues - 8;
  const size_t length = kBodyBytes / n - 3;
  std::string body = R"({"result":"ok","data":[)";
  body.reserve(kBodyBytes + 64);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += '"';
    body.append(length, 'x');
    body += '"';
  }
  return body + "]}";
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// A field of /proc/self/status in KiB: VmRSS (now) or VmHWM (the peak).
long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// Starts the peak over from now, so that making the bodies (temporaries
// included) does not count in it.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads `answers` copies of the body at once in a child; prints its figures.
void Measure(const char* shape, std::string (*make)(), bool bounded, int answers) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // One at a time: no copy beyond the four is ever held.
    std::vector<std::string> bodies;
    bodies.reserve(static_cast<size_t>(answers));
    for (int i = 0; i < answers; ++i) bodies.push_back(make());
    const long made = StatusKiB("VmRSS:");
    ResetPeak();
    std::vector<int> read(bodies.size());
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
      threads.emplace_back([&, i] {
        if (bounded) {
          read[i] = mdx::ParseChapterList(bodies[i]).has_value();
        } else {
          const auto j = nlohmann::ordered_json::parse(bodies[i], nullptr, false);
          read[i] = !j.is_discarded();
        }
      });
    }
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long peak = StatusKiB("VmHWM:");
    fmt::print(
        "{:<7} x{} {:<9}: peak RSS {:7.1f} MiB (bodies made: {:6.1f} MiB, read: {:6.1f} "
        "MiB more), {:8.1f} ms, {}\n",
        shape, answers, bounded ? "bounded" : "unbounded", MiB(peak), MiB(made), MiB(peak - made),
        ms, read[0] ? "read" : "refused");
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fmt::print("{} {}: the child failed (status {})\n", shape, bounded ? "bounded" : "unbounded",
               status);
}

size_t ValueCount(const nlohmann::ordered_json& j) {
  size_t n = 1;
  if (j.is_structured())
    for (const auto& e : j) n += ValueCount(e);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int answers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  fmt::print("== {} answers of {:.1f} MiB read at once\n", answers,
             static_cast<double>(kBodyBytes) / (1 << 20));
  for (bool bounded : {false, true}) {
    Measure("nested", Nested, bounded, answers);
    Measure("values", Values, bounded, answers);
    Measure("widest", Widest, bounded, answers);
  }

  // A real-sized answer: what the client asks for a title's first feed page.
  std::string feed;
  {
    auto site = md::FakeMangaDex::Start();
    if (!site) {
      fmt::print("fake MangaDex: {}\n", site.error().message());
      return 1;
    }
    inkloom::provider::HttpClient http;
    auto got = http.Get((*site)->api_base() + "/manga/" + std::string(md::kLong) +
                        "/feed?limit=500&offset=0&translatedLanguage[]=en"
                        "&includes[]=scanlation_group&contentRating[]=safe"
                        "&order[volume]=asc&order[chapter]=asc");
    if (!got || got->status != 200) {
      fmt::print("feed: no answer\n");
      return 1;
    }
    feed = std::move(got->body);
  }
  const auto doc = nlohmann::ordered_json::parse(feed);
  auto time = [&](auto read) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      read();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double library = time([&] {
    const auto j = nlohmann::ordered_json::parse(feed, nullptr, false);
    if (j.is_discarded()) std::abort();
  });
  const double scan = time([&] {
    if (mdx::CheckJsonBounds(feed) != mdx::JsonBounds::kWithin) std::abort();
  });
  const double client = time([&] {
    if (!mdx::ParseChapterList(feed)) std::abort();
  });
  fmt::print("== a feed page of {} chapters, {:.0f} KiB, {} values (bound {}), median of {}\n",
             doc["data"].size(), static_cast<double>(feed.size()) / 1024, ValueCount(doc),
             mdx::kMaxJsonValues, rounds);
  fmt::print(
      "library parse {:.2f} ms; bounds check {:.3f} ms ({:.1f}% of it); "
      "the client's whole reading {:.2f} ms\n",
      library, scan, 100 * scan / library, client);
  return 0;
}
