// Downloads against the fake MangaDex with 0, 20 and 100 ms added to every
// answer and page images of about 200 KB:
//   (a) downloading the 60-page chapter through the queue, from Add until
//       its CBZ is written, synced and renamed, over curl making the same
//       requests at the same pace just after: GET /chapter, GET
//       /at-home/server as far after it as MangaDex's limiter put it for
//       the download, then every image at once;
//   (b) reading the downloaded chapter, POST of its MangaDex address until
//       the viewer page and every image reached the client (a browser
//       stand-in), over opening the same CBZ as a chapter of the local
//       library. Each open in a fresh reader (empty buffer).
// Figures are medians of the rounds.
//
//   build-bench/bench/downloads/bench_downloads [rounds]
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
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "browser.h"
#include "curl_get.h"
#include "database/manager.h"
#include "downloads/queue.h"
#include "fake_mangadex.h"
#include "provider/local/local.h"
#include "provider/local/names.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using inkloom::bench::Browser;
using inkloom::bench::Get;
using inkloom::bench::GetAll;
namespace fs = std::filesystem;
namespace md = inkloom::fakemangadex;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: the requests the download makes, by curl, at-home asked `gap`
// after the chapter, as the site's limiter spaced them for the download.
int CurlDownload(md::FakeMangaDex& fake, const std::string& chapter, Clock::duration gap) {
  const auto c0 = Clock::now();
  (void)Get(fake.api_base() + "/chapter/" + chapter +
            "?includes[]=scanlation_group&includes[]=manga");
  std::this_thread::sleep_until(c0 + gap);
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

std::shared_ptr<inkloom::provider::MangaDex> MakeMangaDex(
    md::FakeMangaDex& fake, inkloom::provider::mangadex::RateLimiter& limiter) {
  auto client = std::make_shared<inkloom::provider::mangadex::Client>(
      inkloom::provider::mangadex::Config{fake.api_base(), fake.uploads_base(), fake.report_url()},
      inkloom::provider::mangadex::ClientOptions{}, inkloom::provider::HttpClient::Shared(),
      limiter);
  return std::make_shared<inkloom::provider::MangaDex>(client);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  curl_global_init(CURL_GLOBAL_ALL);
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  const auto dir =
      fs::temp_directory_path() / fmt::format("inkloom-bench-downloads-{}", ::getpid());
  fs::create_directories(dir);

  fmt::print(out, "Downloads benchmark: fake MangaDex, 200 KB images, {} rounds (medians)\n",
             rounds);
  fmt::print(out, "{:<8} {:<58} {:>9} {:>7} {:>6}\n", "latency", "measure", "ms", "ratio", "goal");
  for (const int latency : {0, 20, 100}) {
    auto fake = md::FakeMangaDex::Start({.image_bytes = 200 * 1024,
                                         .latency = std::chrono::milliseconds(latency),
                                         .at_home_limit = 100000});
    if (!fake) {
      fmt::print(stderr, "fake MangaDex: {}\n", fake.error().message());
      return 1;
    }
    const std::string ch1 = (*fake)->ChapterId(md::kBigPages, "1");  // 60 pages
    std::vector<double> floor, download, offline, local, gaps;
    int bad = 0;
    for (int round = 0; round < rounds; ++round) {
      const fs::path root = dir / fmt::format("{}-{}", latency, round);
      fs::create_directories(root);
      inkloom::database::StoreOptions opts;
      opts.log_sink = [](std::string_view) {};
      // (a) the queue alone, with a fresh site (its caches and pace).
      fs::path file;
      Clock::duration gap{};
      {
        inkloom::database::Manager mgr((root / "queue.sqlite").string(), true, opts);
        if (!mgr.Open()) return 1;
        inkloom::provider::mangadex::RateLimiter limiter;
        auto site = MakeMangaDex(**fake, limiter);
        std::vector<std::jthread> workers;
        inkloom::downloads::Queue queue(
            mgr, root / "library",
            {.post =
                 [&](std::function<void()> task) {
                   workers.emplace_back(std::move(task));
                   return true;
                 },
             .site_for = [&](std::string_view) { return site.get(); },
             .choices = [] { return inkloom::provider::ReadingChoices{}; }});
        if (!queue.Start()) return 1;
        const auto d0 = Clock::now();
        if (!queue.Add({{.chapter_ref = "/mangadex/chapter/" + ch1,
                         .title_ref = "/mangadex/title/" + std::string(md::kBigPages),
                         .series = "Long Strip Lab",
                         .number = "1"}}) ||
            !queue.WaitIdle(120s))
          return 1;
        download.push_back(Ms(Clock::now() - d0));
        // How far apart the limiter put the chapter and at-home requests.
        Clock::time_point asked_chapter{}, asked_at_home{};
        for (const auto& r : (*fake)->Requests()) {
          if (r.at < d0 || r.role != md::Role::kApi) continue;
          if (r.path.starts_with("/api/chapter/")) asked_chapter = r.at;
          if (r.path.starts_with("/api/at-home/")) asked_at_home = r.at;
        }
        gap = asked_at_home > asked_chapter ? asked_at_home - asked_chapter : Clock::duration{};
        if (auto kept = queue.FileOf("/mangadex/chapter/" + ch1)) file = *kept;
        queue.Stop();
        (void)mgr.Close();
      }
      if (file.empty()) {
        ++bad;
        continue;
      }
      const auto c0 = Clock::now();
      bad += CurlDownload(**fake, ch1, gap) == 60 ? 0 : 1;
      floor.push_back(Ms(Clock::now() - c0));
      gaps.push_back(Ms(gap));
      // (b) reading it: from its MangaDex address, and as a local chapter.
      const std::string key =
          inkloom::provider::local::LibraryKey(fs::relative(file, root / "library").string());
      // Which goes first alternates, so that neither always meets a colder cache.
      for (const bool from_site_address : {round % 2 == 0, round % 2 != 0}) {
        // The queue's file: the reader finds the chapter's file by its row.
        inkloom::database::Manager mgr((root / "queue.sqlite").string(), true, opts);
        if (!mgr.Open()) return 1;
        inkloom::provider::mangadex::RateLimiter limiter;
        inkloom::server::Providers sites;
        sites.push_back(MakeMangaDex(**fake, limiter));
        sites.push_back(std::make_shared<inkloom::provider::local::LocalSource>(root / "library"));
        auto srv = inkloom::server::New(std::move(sites), mgr);
        auto http = srv->Listen(0);
        if (!http) return 1;
        (*http)->ServeInBackground();
        Browser b((*http)->Port());
        (void)b.Login();
        const std::string path =
            from_site_address ? "/new/mangadex/chapter/" + ch1
                              : "/new/local/chapter/" + inkloom::provider::local::EscapeKey(key);
        const auto o0 = Clock::now();
        const int got = b.PostAndLoad(path, "");
        (from_site_address ? offline : local).push_back(Ms(Clock::now() - o0));
        bad += got == 60 ? 0 : 1;
        if (auto s = srv->Sessions.Find(b.token())) (void)srv->WaitForBackground(*s, 60s);
        (*http)->Stop();
        (void)srv->WaitForAllBackground(60s);
        srv.reset();
        (void)mgr.Close();
      }
    }
    const double f = Median(floor), d = Median(download), o = Median(offline), l = Median(local);
    fmt::print(out, "{:<8} {:<58} {:>9.1f} {:>7} {:>6}\n", fmt::format("{} ms", latency),
               "curl: chapter, at-home, then 60 images at once", f, "", "");
    fmt::print(out, "{:<8} {:<58} {:>9.1f} {:>7} {:>6}\n", "",
               "    of which the limiter's gap before at-home (both)", Median(gaps), "", "");
    fmt::print(out, "{:<8} {:<58} {:>9.1f} {:>7.3f} {:>6}\n", "",
               "(a) download of 60 pages to a synced CBZ / curl", d, d / f, "1.2");
    fmt::print(out, "{:<8} {:<58} {:>9.1f} {:>7} {:>6}\n", "",
               "    the same CBZ opened as a local chapter (to all images)", l, "", "");
    fmt::print(out, "{:<8} {:<58} {:>9.1f} {:>7.3f} {:>6}\n", "",
               "(b) downloaded chapter by its MangaDex address / local", o, o / l, "1.05");
    if (bad) fmt::print(out, "{:<8} {} rounds short of images or files\n", "", bad);
  }
  fs::remove_all(dir);
  std::fclose(out);
  return 0;
}
