// Reading MangaDex against the fake MangaDex with 100 ms added to every
// answer and page images of about 200 KB:
//   (a) open of the 60-page chapter: POST /new/ with its address until the
//       viewer page (every page in the buffer), and until the last image
//       has reached the client (a browser stand-in: 6 connections), each
//       over curl making the same requests to the same fake just before:
//       GET /chapter, GET /at-home/server, then every image at once;
//   (b) Next once the next chapter is prefetched: POST /next until the
//       viewer page, the server's time (no image transfer).
// Every round starts a fresh reader (empty buffer, caches and pace), so
// nothing of an earlier round is reused. Figures are medians of the rounds.
//
//   build-bench/bench/mangadex/bench_mangadex [rounds]
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "browser.h"
#include "curl_get.h"
#include "database/manager.h"
#include "fake_mangadex.h"
#include "provider/bato/bato.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "server/server.h"
#include "web/http.h"
#include "web/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using inkloom::bench::Browser;
using inkloom::bench::Get;
using inkloom::bench::GetAll;
namespace md = inkloom::fakemangadex;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: the requests a reader must make to have the chapter, made by
// curl one after the other (chapter, at-home), then every image at once.
int CurlOpen(md::FakeMangaDex& fake, const std::string& chapter) {
  (void)Get(fake.api_base() + "/chapter/" + chapter +
            "?includes[]=scanlation_group&includes[]=manga");
  const std::string at_home = Get(fake.api_base() + "/at-home/server/" + chapter);
  static const std::regex kBase("\"baseUrl\":\"([^\"]+)\"");
  static const std::regex kHash("\"hash\":\"([^\"]+)\"");
  std::smatch base, hash;
  if (!std::regex_search(at_home, base, kBase) || !std::regex_search(at_home, hash, kHash))
    return 0;
  std::vector<std::string> urls;
  for (const auto& file : fake.PageFiles(chapter))
    urls.push_back(fmt::format("{}/data/{}/{}", base[1].str(), hash[1].str(), file));
  return GetAll(urls);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  curl_global_init(CURL_GLOBAL_ALL);
  // The table goes to standard output; the server's console lines do not.
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (!out) return 1;
  // Line by line: what was printed stays in a file however the run ends.
  std::setvbuf(out, nullptr, _IOLBF, 0);
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }

  // Rounds x 3 at-home calls (curl, the open, the prefetch) stay under 40 a minute.
  auto fake =
      md::FakeMangaDex::Start({.image_bytes = 200 * 1024, .latency = 100ms, .at_home_limit = 1000});
  if (!fake) {
    fmt::print(stderr, "fake MangaDex: {}\n", fake.error().message());
    return 1;
  }
  const std::string ch1 = (*fake)->ChapterId(md::kBigPages, "1");  // 60 pages
  const std::string ch2 = (*fake)->ChapterId(md::kBigPages, "2");  // 200 pages

  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("inkloom-bench-md-{}", ::getpid());
  std::filesystem::create_directories(dir);

  std::vector<double> floor, open_page, open_all, next_page, handlers;
  int short_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto c0 = Clock::now();
    const int floor_images = CurlOpen(**fake, ch1);
    floor.push_back(Ms(Clock::now() - c0));

    // A fresh reader: its own database file, caches and pace.
    inkloom::database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    inkloom::database::Manager mgr((dir / fmt::format("db-{}.sqlite", round)).string(), true, opts);
    if (!mgr.Open()) return 1;
    inkloom::provider::mangadex::RateLimiter limiter;
    auto client = std::make_shared<inkloom::provider::mangadex::Client>(
        inkloom::provider::mangadex::Config{(*fake)->api_base(), (*fake)->uploads_base(),
                                            (*fake)->report_url()},
        inkloom::provider::mangadex::ClientOptions{}, inkloom::provider::HttpClient::Shared(),
        limiter);
    inkloom::server::Providers sites;
    sites.push_back(std::make_shared<inkloom::provider::MangaDex>(client));
    sites.push_back(std::make_shared<inkloom::provider::Bato>("http://127.0.0.1:9"));
    auto srv = inkloom::server::New(std::move(sites), mgr);
    auto http = srv->Listen(0);
    if (!http) return 1;
    (*http)->ServeInBackground();

    Browser b((*http)->Port());
    (void)b.Login();
    const auto o0 = Clock::now();
    const int got = b.PostAndLoad("/new/", "subUrl=https%3A%2F%2Fmangadex.org%2Fchapter%2F" + ch1);
    open_all.push_back(Ms(Clock::now() - o0));
    open_page.push_back(b.last_page_ms);
    auto session = srv->Sessions.Find(b.token());
    if (!session || !srv->WaitForBackground(*session, 120s)) return 1;
    const int got_next = b.PostAndLoad("/next", "Next=Next");
    next_page.push_back(b.last_page_ms);
    (void)srv->WaitForBackground(*session, 120s);
    // The server's own time for a move into a prefetched slot: the handlers
    // of the move and of the viewer page, without a socket. After Next the
    // chapter before is the slot behind, held ready.
    {
      auto request = [&](const char* method, const char* path) {
        inkloom::server::Request r;
        r.Method = method;
        r.Target = r.Path = path;
        r.Header.Add("Host", fmt::format("localhost:{}", (*http)->Port()));
        r.Header.Add("Cookie", "session=" + b.token());
        inkloom::server::Response w;
        srv->ServeHTTP(w, r);
        return w.Status;
      };
      const auto h0 = Clock::now();
      const int moved = request("POST", "/prev");
      const int shown = request("GET", "/current/");
      handlers.push_back(Ms(Clock::now() - h0));
      if (moved != 307 || shown != 200)
        fmt::print(out, "round {}: prev {} current {}\n", round, moved, shown);
    }
    if (floor_images != 60 || got != 60 || got_next != 200) {
      ++short_rounds;
      fmt::print(out, "round {}: curl {} images, open {}, next {}\n", round, floor_images, got,
                 got_next);
    }
    (void)srv->WaitForBackground(*session, 120s);
    (*http)->Stop();
    (void)srv->WaitForAllBackground(120s);
    (void)mgr.Close();
  }

  const double f = Median(floor);
  fmt::print(out,
             "MangaDex benchmark: fake MangaDex +100 ms per answer, 200 KB images, {} rounds "
             "(medians)\n",
             rounds);
  fmt::print(out, "{:<60} {:>9} {:>7} {:>6}\n", "measure", "ms", "ratio", "goal");
  fmt::print(out, "{:<60} {:>9.1f} {:>7} {:>6}\n", "curl: chapter, at-home, then 60 images at once",
             f, "", "");
  fmt::print(out, "{:<60} {:>9.1f} {:>7.3f} {:>6}\n",
             "(a) POST /new/ -> viewer page (60 pages buffered) / curl", Median(open_page),
             Median(open_page) / f, "1.1");
  fmt::print(out, "{:<60} {:>9.1f} {:>7.3f} {:>6}\n",
             "(a') POST /new/ -> last image at the client / curl", Median(open_all),
             Median(open_all) / f, "");
  fmt::print(out, "{:<60} {:>9.2f} {:>7} {:>6}\n",
             "(b) POST /next after the prefetch -> viewer page", Median(next_page), "", "");
  fmt::print(out, "{:<60} {:>9.2f} {:>7} {:>6}\n",
             "(b') the same move, handlers alone (no socket): move + view", Median(handlers), "",
             "< 5 ms");
  if (short_rounds) fmt::print(out, "{} rounds with missing images\n", short_rounds);

  std::fclose(out);
  // SQLite may still be removing a journal of the last database as the
  // folder is walked: the walk then fails on a vanished file, and is tried
  // again. A folder that stays is a leftover in /tmp, not a failed run.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) break;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}
