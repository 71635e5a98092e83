// Finding and browsing, measured side by side against the in-process fake
// MangaDex and a real SQLite file:
//
//   1. the title page of a 1,500-chapter title with its feed in memory:
//      time in the server per request (the handler called directly) and the
//      HTTP round trip, median over --runs;
//   2. a search results page with 20 cold covers, the fake adding 100 ms to
//      every answer: from the request for the page until the last cover has
//      reached a browser stand-in (6 connections), over the floor measured
//      just before in the same round: one search request to the fake plus one
//      cover fetch (the physical limit: the search, then every cover at once).
//      The same time over one cover fetch alone is printed beside it.
//
//   3. the user's own open of a cold chapter (the page and its images)
//      while another session moves through search pages every 150 ms (a
//      popup that a web page drives), over the same open on an idle reader,
//      side by side at site latencies of 0, 20 and 100 ms.
//
//   build/bench/browse/bench_browse [--runs N] [--rounds N]
//
// The server's console lines go to /dev/null while measuring (set
// INKLOOM_BENCH_VERBOSE to see them); the table is printed at the end.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "database/manager.h"
#include "fake_mangadex.h"
#include "provider/bato/bato.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using namespace inkloom;
namespace md = inkloom::fakemangadex;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_browse: %s\n", why.c_str());
  std::exit(1);
}

// Sends standard output to /dev/null until destroyed.
class QuietStdout {
 public:
  QuietStdout() {
    if (std::getenv("INKLOOM_BENCH_VERBOSE")) return;
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// CPU time of the calling thread, in milliseconds: the handler's own work,
// whatever else the shared machine runs meanwhile.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One GET with curl, timed; the body's size as a check.
double TimedGet(const std::string& url, size_t* bytes = nullptr) {
  bench::Curl c;
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &bench::WriteBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.body);
  const auto t0 = Clock::now();
  curl_easy_perform(c.h);
  const double ms = Ms(Clock::now() - t0).count();
  if (bytes) *bytes = c.body.size();
  return ms;
}

struct Rig {
  std::unique_ptr<md::FakeMangaDex> fake;
  provider::mangadex::RateLimiter limiter;
  std::filesystem::path dir;
  std::unique_ptr<database::Manager> db;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;

  Rig() {
    auto started = md::FakeMangaDex::Start({});
    if (!started) Die(started.error().message());
    fake = std::move(*started);
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
    dir = tmpl;
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    db = std::make_unique<database::Manager>((dir / "db.sqlite").string(), true, opts);
    if (auto st = db->Open(); !st) Die(st.error().message());
    provider::mangadex::Config config{fake->api_base(), fake->uploads_base(), fake->report_url()};
    auto client = std::make_shared<provider::mangadex::Client>(
        config, provider::mangadex::ClientOptions{}, provider::HttpClient::Shared(), limiter);
    server::Providers sites{std::make_shared<provider::MangaDex>(std::move(client)),
                            std::make_shared<provider::Bato>("http://127.0.0.1:9")};
    srv = server::New(std::move(sites), *db);
    auto h = srv->Listen(0);
    if (!h) Die(h.error().message());
    http = std::move(*h);
    http->ServeInBackground();
  }

  ~Rig() {
    (void)srv->WaitForAllBackground(std::chrono::seconds(60));
    http->Stop();
    http.reset();
    srv.reset();
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 50, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Rig rig;
  const uint16_t port = rig.http->Port();
  std::vector<double> server_ms, server_cpu_ms, http_ms, ratio_floor, ratio_cover, total_ms,
      floor_ms, cover_ms;
  std::map<int, std::vector<double>> storm_ratio, storm_ms, idle_ms;  // by latency
  size_t rows = 0;
  int covers_ok = 0;
  {
    QuietStdout quiet;
    // 1. The long title page, its feed fetched once beforehand.
    bench::Browser b(port);
    if (!b.Login()) Die("no session");
    const std::string path = "/series/mangadex/title/" + std::string(md::kLong);
    const std::string first = b.Get(path);
    for (size_t at = first.find("<li class="); at != std::string::npos;
         at = first.find("<li class=", at + 1))
      ++rows;
    for (int i = 0; i < runs; ++i) {
      server::Request r;
      r.Method = "GET";
      r.Target = r.Path = path;
      r.Header.Add("Host", fmt::format("localhost:{}", port));
      r.Header.Add("Cookie", "session=" + b.token());
      server::Response w;
      const double cpu0 = ThreadCpuMs();
      const auto t0 = Clock::now();
      rig.srv->ServeHTTP(w, r);
      server_ms.push_back(Ms(Clock::now() - t0).count());
      server_cpu_ms.push_back(ThreadCpuMs() - cpu0);
      const auto t1 = Clock::now();
      (void)b.Get(path);
      http_ms.push_back(Ms(Clock::now() - t1).count());
    }

    // 2. Search results with 20 cold covers, 100 ms per answer of the fake.
    rig.fake->SetLatency(std::chrono::milliseconds(100));
    const std::string cover_url = rig.fake->CoverUrl(md::kMoonlit, 256);
    const std::string search_url =
        rig.fake->api_base() +
        "/manga?title=paper%20crane&limit=20&offset=0&includes%5B%5D=cover_art";
    static const std::regex kCover(R"re(src="(/cover/[0-9a-f]+/)")re");
    // Searches keep to a share of MangaDex's second (two starts in any
    // second, against pages that search without end): rounds back to back
    // made every other search wait for that share, a figure of the pace and
    // not of the covers. A user's searches are this far apart and more.
    auto last_search = Clock::now() - std::chrono::seconds(10);
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_until(last_search + std::chrono::milliseconds(1100));
      last_search = Clock::now();
      const double search = TimedGet(search_url);
      const double cover = TimedGet(cover_url);
      bench::Browser fresh(port);  // a new session: no cover held
      if (!fresh.Login()) Die("no session");
      const auto t0 = Clock::now();
      const std::string page = fresh.Get("/search?q=paper+crane");
      std::vector<std::string> covers;
      for (std::sregex_iterator it(page.begin(), page.end(), kCover), end; it != end; ++it)
        covers.push_back((*it)[1]);
      covers_ok = fresh.FetchPaths(covers);
      const double total = Ms(Clock::now() - t0).count();
      if (covers.size() != 20 || covers_ok != 20)
        Die(fmt::format("{} covers on the page, {} served", covers.size(), covers_ok));
      total_ms.push_back(total);
      floor_ms.push_back(search + cover);
      cover_ms.push_back(cover);
      ratio_floor.push_back(total / (search + cover));
      ratio_cover.push_back(total / cover);
    }

    // 3. The user's open during a search storm, against the idle reader.
    int chapter = 1;
    auto open = [&](bench::Browser& user) {
      const std::string id = rig.fake->ChapterId(md::kLong, std::to_string(chapter++));
      const auto t0 = Clock::now();
      if (user.PostAndLoad("/new/", "subUrl=https%3A%2F%2Fmangadex.org%2Fchapter%2F" + id) == 0)
        Die("the open showed no image");
      return Ms(Clock::now() - t0).count();
    };
    for (int latency : {0, 20, 100}) {
      rig.fake->SetLatency(std::chrono::milliseconds(latency));
      for (int round = 0; round < std::min(rounds, 3); ++round) {
        bench::Browser user(port);
        if (!user.Login()) Die("no session");
        const double idle = open(user);
        double stormy = 0;
        {
          // Popup moves every 150 ms that do not wait for the page before.
          std::vector<std::jthread> storm;
          constexpr int kMovers = 16;
          for (int m = 0; m < kMovers; ++m) {
            storm.emplace_back([&, m](std::stop_token stop) {
              bench::Browser popup(port);
              if (!popup.Login()) return;
              auto next = Clock::now() + std::chrono::milliseconds(150 * m);
              for (int i = 0; !stop.stop_requested(); ++i) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(150 * kMovers);
                (void)popup.Get(fmt::format("/search?q=paper+crane&page={}", 1 + (m + i) % 2));
              }
            });
          }
          std::this_thread::sleep_for(std::chrono::seconds(3));  // the storm under way
          stormy = open(user);
        }
        storm_ratio[latency].push_back(stormy / idle);
        storm_ms[latency].push_back(stormy);
        idle_ms[latency].push_back(idle);
      }
    }
  }
  auto range = [](const std::vector<double>& v) {
    return fmt::format("{:.2f} .. {:.2f}", *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
  };
  fmt::print("figure | median | range | n | goal\n");
  fmt::print("title page, {} chapters, feed in memory: server ms | {:.2f} | {} | {} | < 10\n", rows,
             Median(server_ms), range(server_ms), server_ms.size());
  fmt::print("title page, {} chapters, feed in memory: server CPU ms | {:.2f} | {} | {} | -\n",
             rows, Median(server_cpu_ms), range(server_cpu_ms), server_cpu_ms.size());
  fmt::print("title page, {} chapters: HTTP round trip ms | {:.2f} | {} | {} | -\n", rows,
             Median(http_ms), range(http_ms), http_ms.size());
  fmt::print("search, 20 cold covers / (search + one cover) | {:.2f} | {} | {} | <= 1.5\n",
             Median(ratio_floor), range(ratio_floor), ratio_floor.size());
  fmt::print("search, 20 cold covers / one cover | {:.2f} | {} | {} | -\n", Median(ratio_cover),
             range(ratio_cover), ratio_cover.size());
  fmt::print("  times ms: page + covers {:.1f}, search + cover {:.1f}, one cover {:.1f}\n",
             Median(total_ms), Median(floor_ms), Median(cover_ms));
  for (const auto& [latency, ratios] : storm_ratio) {
    fmt::print("open during a search storm / idle open, {} ms site | {:.2f} | {} | {} | <= 1.2\n",
               latency, Median(ratios), range(ratios), ratios.size());
    fmt::print("  times ms: during the storm {:.1f}, idle {:.1f}\n", Median(storm_ms[latency]),
               Median(idle_ms[latency]));
  }
  curl_global_cleanup();
  return 0;
}
