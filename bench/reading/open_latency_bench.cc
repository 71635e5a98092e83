// Chapter open at several site latencies: POST /new/ until its answer (the
// 307 to the viewer, sent once the chapter page and all 60 page images of
// about 200 KB are in the buffer), over the floor of the same bytes fetched
// by libcurl in this process: the chapter page, then every image at once
// (one multi handle kept for the whole run, so that its connections are
// reused as the reader's own client reuses its). The fake site adds 0, 20
// and 100 ms before every answer. Per latency: the median of the rounds of
// each and their ratio; the goal is at most 1.1 at each.
//
//   build/bench/reading/bench_open_latency [rounds]
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "browser.h"
#include "database/manager.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using inkloom::bench::Curl;
using inkloom::fakesite::FakeSite;

constexpr int kImages = 60;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A chapter of 60 of the long strip's images, without neighbours, so that
// the prefetches after an open end at once and do not load the site.
const std::string kSubUrl = "/title/901-open-latency/9901-ch_1";

std::string ChapterPage(FakeSite& site) {
  auto urls = site.ImageUrls(2400200);
  std::string entries;
  for (int i = 0; i < kImages; ++i) {
    if (!entries.empty()) entries += ",";
    entries += "[0,\\&quot;" + urls[i] + "\\&quot;]";
  }
  return "<!DOCTYPE html><html><body>\n"
         "<astro-island uid=\"r\" props=\"{&quot;id&quot;:[0,1];imageFiles&quot;:[1,&quot;[" +
         entries + "]&quot;]}\"></astro-island>\n</body></html>\n";
}

// The floor: the page, then every image at once, on one kept multi handle.
class Floor {
 public:
  Floor() { multi_ = curl_multi_init(); }
  ~Floor() { curl_multi_cleanup(multi_); }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // The bytes received, for checking that everything came.
  size_t Fetch(const std::string& page, const std::vector<std::string>& images) {
    size_t bytes = Run({page});
    return bytes + Run(images);
  }

 private:
  size_t Run(const std::vector<std::string>& urls) {
    std::vector<std::unique_ptr<Curl>> handles;
    for (const auto& url : urls) {
      auto c = std::make_unique<Curl>();
      curl_easy_setopt(c->h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c->h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c->h, CURLOPT_TIMEOUT, 120L);
      curl_easy_setopt(c->h, CURLOPT_WRITEFUNCTION, &inkloom::bench::WriteBody);
      curl_easy_setopt(c->h, CURLOPT_WRITEDATA, &c->body);
      // As the reader's client does: large reads, fewer calls.
      curl_easy_setopt(c->h, CURLOPT_BUFFERSIZE, 256L * 1024);
      curl_multi_add_handle(multi_, c->h);
      handles.push_back(std::move(c));
    }
    int running = 0;
    do {
      curl_multi_perform(multi_, &running);
      if (running) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    } while (running);
    size_t bytes = 0;
    for (auto& c : handles) {
      bytes += c->body.size();
      curl_multi_remove_handle(multi_, c->h);
    }
    return bytes;
  }

  CURLM* multi_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  curl_global_init(CURL_GLOBAL_ALL);
  // The table goes to standard output; the server's console lines do not.
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }

  auto site = FakeSite::Start({.image_bytes = 200 * 1024});
  if (!site) {
    fmt::print(stderr, "fake site: {}\n", site.error().message());
    return 1;
  }
  (*site)->SetFault(kSubUrl, {.body = ChapterPage(**site)});
  std::vector<std::string> images = (*site)->ImageUrls(2400200);
  images.resize(kImages);
  const std::string page_url = (*site)->base() + kSubUrl + "?load=2";

  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("inkloom-bench-open-{}", ::getpid());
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

  inkloom::bench::Browser browser((*http)->Port());
  if (!browser.Login()) return 1;
  const std::string cookie = "session=" + browser.token();
  const std::string form = "subUrl=" + kSubUrl.substr(std::string("/title/").size());
  const std::string open_url = fmt::format("http://127.0.0.1:{}/new/", (*http)->Port());
  Floor floor;
  size_t image_bytes = 0;
  for (int i = 0; i < kImages; ++i) image_bytes += (*site)->ImageBytes(2400200, i).size();

  fmt::print(out,
             "open of {} images of 200 KB (POST /new/ to its 307) over the page, then every "
             "image at once (libcurl multi), median of {} rounds\n",
             kImages, rounds);
  fmt::print(out, "{:>8} {:>10} {:>10} {:>7} {:>6}\n", "latency", "open ms", "floor ms", "ratio",
             "goal");
  bool all_met = true;
  for (const auto latency : {0ms, 20ms, 100ms}) {
    (*site)->SetLatency(latency);
    std::vector<double> open, base;
    // A first round of each warms the connections; it is not counted.
    for (int round = -1; round < rounds; ++round) {
      auto f0 = Clock::now();
      const size_t got = floor.Fetch(page_url, images);
      auto f1 = Clock::now();
      if (got < image_bytes) {
        fmt::print(stderr, "floor: {} of {} bytes\n", got, image_bytes);
        return 1;
      }

      Curl post;
      curl_easy_setopt(post.h, CURLOPT_URL, open_url.c_str());
      curl_easy_setopt(post.h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(post.h, CURLOPT_TIMEOUT, 120L);
      curl_easy_setopt(post.h, CURLOPT_COOKIE, cookie.c_str());
      curl_easy_setopt(post.h, CURLOPT_COPYPOSTFIELDS, form.c_str());
      curl_easy_setopt(post.h, CURLOPT_WRITEFUNCTION, &inkloom::bench::WriteBody);
      curl_easy_setopt(post.h, CURLOPT_WRITEDATA, &post.body);
      auto o0 = Clock::now();
      curl_easy_perform(post.h);
      auto o1 = Clock::now();
      long status = 0;
      curl_easy_getinfo(post.h, CURLINFO_RESPONSE_CODE, &status);
      if (status != 307) {
        fmt::print(stderr, "open answered {}\n", status);
        return 1;
      }
      if (!srv->WaitForAllBackground(120s)) return 1;
      if (round < 0) continue;
      base.push_back(Ms(f1 - f0));
      open.push_back(Ms(o1 - o0));
    }
    const double ratio = Median(open) / Median(base);
    const bool met = ratio <= 1.1;
    all_met = all_met && met;
    fmt::print(out, "{:>6}ms {:>10.1f} {:>10.1f} {:>7.2f} {:>6}\n", latency.count(), Median(open),
               Median(base), ratio, met ? "ok" : "MISS");
  }
  std::fflush(out);
  (*http)->Stop();
  std::filesystem::remove_all(dir);
  return all_met ? 0 : 2;
}
