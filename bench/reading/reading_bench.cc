// Reading speed against the fake site with 100 ms added to every request and
// chapters of 60 images of about 200 KB:
//   (a) open: POST /new/ until the last image has reached the client (the
//       viewer's images fetched like a browser: 6 connections, the /img/
//       redirect followed), over one page fetch + one image fetch;
//   (b) next after the prefetch ended: POST /next until the last image, over (a);
//   AppendImagesToBuf of 60 and 200 images over one image fetch, and the bytes
//   the buffer holds over the image bytes.
// Every figure is a ratio of times measured side by side in this run; each
// time is the median of several rounds.
//
//   build-reading/bench/reading/bench_reading [rounds]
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
#include <vector>

#include <fmt/core.h>

#include "browser.h"
#include "database/manager.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using inkloom::bench::Browser;
using inkloom::fakesite::FakeSite;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Chapter pages of a made-up title: three chapters of 60 images each, taken
// from the site's 200-image chapter so that every key is distinct.
std::string BenchSubUrl(int n) {
  return fmt::format("/title/900-bench-title/{}-ch_{}", 9000 + n, n);
}

std::string BenchPage(FakeSite& site, int n) {
  auto urls = site.ImageUrls(2400200);
  std::string entries;
  for (int i = 0; i < 60; ++i) {
    if (!entries.empty()) entries += ",";
    entries += "[0,\\&quot;" + urls[(n - 1) * 60 + i] + "\\&quot;]";
  }
  std::string page = "<!DOCTYPE html><html><body>\n";
  if (n > 1)
    page += "<a data-hk=\"0-5-0\" class=\"btn\" href=\"" + BenchSubUrl(n - 1) + "\">Prev</a>\n";
  if (n < 3)
    page += "<a data-hk=\"0-6-0\" class=\"btn\" href=\"" + BenchSubUrl(n + 1) + "\">Next</a>\n";
  page += "<astro-island uid=\"r\" props=\"{&quot;id&quot;:[0,1];imageFiles&quot;:[1,&quot;[" +
          entries + "]&quot;]}\"></astro-island>\n</body></html>\n";
  return page;
}

long RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  curl_global_init(CURL_GLOBAL_ALL);
  // The table goes to standard output; the server's console lines do not.
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }

  auto site = FakeSite::Start({.image_bytes = 200 * 1024, .latency = 100ms});
  if (!site) {
    fmt::print(stderr, "fake site: {}\n", site.error().message());
    return 1;
  }
  for (int n = 1; n <= 3; ++n) (*site)->SetFault(BenchSubUrl(n), {.body = BenchPage(**site, n)});

  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("inkloom-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  inkloom::database::StoreOptions opts;
  opts.log_sink = [](std::string_view) {};
  inkloom::database::Manager mgr((dir / "db.sqlite").string(), true, opts);
  if (!mgr.Open()) return 1;
  auto bato = std::make_shared<inkloom::provider::Bato>((*site)->base());
  auto srv = inkloom::server::New(bato, mgr);
  auto http = srv->Listen(0);
  if (!http) return 1;
  (*http)->ServeInBackground();

  auto& client = inkloom::provider::HttpClient::Shared();
  const std::string image_url = (*site)->ImageUrls(2400200).at(0);

  std::vector<double> open_page, next_page, floor_ms;
  std::vector<double> base, open, next, one_image, append60, append200;
  double held_ratio = 0, rss_ratio = 0;
  for (int round = 0; round < rounds; ++round) {
    // One page fetch + one image fetch, one after the other.
    auto t0 = Clock::now();
    (void)bato->GetHtml(BenchSubUrl(2));
    auto t1 = Clock::now();
    (void)inkloom::provider::DownloadImage(client, image_url);
    auto t2 = Clock::now();
    base.push_back(Ms(t2 - t0));
    one_image.push_back(Ms(t2 - t1));

    // (a) and (b) for a fresh session.
    Browser b((*http)->Port());
    (void)b.Login();
    auto o0 = Clock::now();
    int got = b.PostAndLoad("/new/", "subUrl=900-bench-title/9002-ch_2");
    auto o1 = Clock::now();
    open.push_back(Ms(o1 - o0));
    open_page.push_back(b.last_page_ms);
    auto session = srv->Sessions.Find(b.token());
    if (!session || !srv->WaitForBackground(*session, 120s)) return 1;
    auto n0 = Clock::now();
    int got_next = b.PostAndLoad("/next", "Next=Next");
    auto n1 = Clock::now();
    next.push_back(Ms(n1 - n0));
    next_page.push_back(b.last_page_ms);
    if (got != 60 || got_next != 60)
      fmt::print(out, "round {}: {} and {} images served\n", round, got, got_next);
    if (!srv->WaitForBackground(*session, 120s)) return 1;

    // The floor of (b) on this machine: the same bytes (60 images of 200 KB)
    // straight from the fake site without its latency, with the same client.
    {
      (*site)->SetLatency(0ms);
      Browser direct((*site)->port());
      std::vector<std::string> paths;
      for (int i = 0; i < 60; ++i) paths.push_back((*site)->ImagePath(2400200, 120 + i));
      auto f0 = Clock::now();
      (void)direct.FetchPaths(paths);
      floor_ms.push_back(Ms(Clock::now() - f0));
      (*site)->SetLatency(100ms);
    }

    // AppendImagesToBuf alone, on a server of its own so that the buffer
    // holds exactly the chapter.
    for (auto [chapter, sink] :
         {std::pair{int64_t{2400060}, &append60}, std::pair{int64_t{2400200}, &append200}}) {
      auto lone = inkloom::server::New(bato, mgr);
      auto page = bato->GetHtml((*site)->ChapterSubUrl(chapter));
      if (!page) return 1;
      const long rss0 = RssBytes();
      auto a0 = Clock::now();
      auto urls = bato->GetImageList(*page);
      if (!urls) return 1;
      auto images = lone->AppendImagesToBuf(*urls);
      auto a1 = Clock::now();
      const long rss1 = RssBytes();
      sink->push_back(Ms(a1 - a0));
      if (images.empty()) return 1;
      if (chapter == 2400200 && round == rounds - 1) {
        size_t image_bytes = 0, held = 0;
        for (const auto& img : images)
          image_bytes += (*site)->ImageBytes(chapter, static_cast<int>(img.Index)).size();
        // the bytes' allocations with their keys, names, nodes and shared blocks
        held = lone->ImageBuffers.Count().page_memory;
        held_ratio = static_cast<double>(held) / static_cast<double>(image_bytes);
        rss_ratio = static_cast<double>(rss1 - rss0) / static_cast<double>(image_bytes);
      }
    }
  }

  // Open with one of 60 images hanging (its first request stalls until
  // released) against the same open with none hanging: time to the viewer
  // page. The chapter opens after the slow image's grace (SlowImageGrace).
  std::vector<double> open_clean, open_hanging;
  {
    const std::string sub_url = (*site)->ChapterSubUrl(2400060);
    const std::string slow = (*site)->ImagePath(2400060, 30);
    for (int round = 0; round < rounds; ++round) {
      for (bool hang : {false, true}) {
        if (hang) (*site)->SetFault(slow, {.hang = true, .times = 1});
        Browser b((*http)->Port());
        (void)b.Login();
        (void)b.PostAndLoad("/new/", "subUrl=" + sub_url.substr(7));
        (hang ? open_hanging : open_clean).push_back(b.last_page_ms);
        (*site)->ReleaseHangs();
        (*site)->ClearFaults();
        (void)srv->WaitForAllBackground(120s);
      }
    }
  }

  const double a = Median(open) / Median(base);
  const double bnext = Median(next) / Median(open);
  fmt::print(
      out, "reading benchmark: fake site +100 ms per request, 200 KB images, {} rounds (medians)\n",
      rounds);
  fmt::print(out, "{:<52} {:>10} {:>8} {:>6}\n", "measure", "ms", "ratio", "goal");
  fmt::print(out, "{:<52} {:>10.1f} {:>8} {:>6}\n", "one page fetch + one image fetch",
             Median(base), "", "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8} {:>6}\n", "one image fetch", Median(one_image), "", "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n",
             "(a) POST /new/ -> last of 60 images / page+image", Median(open), a, "1.3");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n", "(b) POST /next -> last of 60 images / (a)",
             Median(next), bnext, "0.05");
  fmt::print(out, "{:<52} {:>10.1f} {:>8} {:>6}\n", "    of (a): POST /new/ until the viewer page",
             Median(open_page), "", "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8} {:>6}\n", "    of (b): POST /next until the viewer page",
             Median(next_page), "", "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n",
             "    60 images straight from the site, no latency / (a)", Median(floor_ms),
             Median(floor_ms) / Median(open), "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n", "(b) less that transfer floor / (a)",
             Median(next) - Median(floor_ms), (Median(next) - Median(floor_ms)) / Median(open), "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8} {:>6}\n", "    of (b), server: POST /next -> viewer bytes",
             Median(next_page), "", "<5ms");
  fmt::print(out, "{:<52} {:>10.1f} {:>8} {:>6}\n", "open 60 images, none hanging: to the viewer",
             Median(open_clean), "", "");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n", "open 60 images, 1 hanging / none hanging",
             Median(open_hanging), Median(open_hanging) / Median(open_clean), "1.5");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n", "AppendImagesToBuf 60 images / one image",
             Median(append60), Median(append60) / Median(one_image), "1.3");
  fmt::print(out, "{:<52} {:>10.1f} {:>8.3f} {:>6}\n", "AppendImagesToBuf 200 images / one image",
             Median(append200), Median(append200) / Median(one_image), "1.6");
  fmt::print(out, "{:<52} {:>10} {:>8.3f} {:>6}\n",
             "bytes held / image bytes (200 images, accounted)", "", held_ratio, "1.05");
  fmt::print(out, "{:<52} {:>10} {:>8.3f} {:>6}\n", "resident growth / image bytes (200 images)",
             "", rss_ratio, "");

  (*http)->Stop();
  (void)srv->WaitForAllBackground(120s);
  std::filesystem::remove_all(dir);
  std::fclose(out);
  return 0;
}
