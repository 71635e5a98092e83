// Chapter download against the fake site with 100 ms added to every request:
// wall time of downloading all of a chapter's images at once, divided by the
// time of one single image fetch measured in the same run (1.0 is the limit:
// every image in flight at once). Also the bytes held per image byte.
//
//   bench_provider_download [rounds] [latency ms, default 100]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "fake_site.h"
#include "provider/http_client.h"
#include "provider/image_download.h"

namespace {

using Clock = std::chrono::steady_clock;
using inkloom::fakesite::FakeSite;
using namespace inkloom::provider;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int latency_ms = argc > 2 ? std::atoi(argv[2]) : 100;
  auto site = FakeSite::Start(
      {.image_bytes = 200 * 1024, .latency = std::chrono::milliseconds(latency_ms)});
  if (!site) {
    fmt::print(stderr, "{}\n", site.error().message());
    return 2;
  }
  HttpClient client;
  struct Row {
    const char* name;
    int64_t chapter;
    std::vector<double> single_ms, chapter_ms;
    double held = 0, bytes = 0;
    int failed = 0;
  } rows[] = {{"60 images", 2400060, {}, {}}, {"200 images", 2400200, {}, {}}};

  for (int r = 0; r < rounds; ++r) {
    for (auto& row : rows) {
      const auto urls = (*site)->ImageUrls(row.chapter);
      // One single fetch right before the chapter, so both see the same machine load.
      auto t0 = Clock::now();
      auto one = DownloadImage(client, urls[r % urls.size()]);
      auto t1 = Clock::now();
      auto all = DownloadImages(client, urls);
      auto t2 = Clock::now();
      if (!one) ++row.failed;
      row.single_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      row.chapter_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      row.held = row.bytes = 0;
      for (const auto& image : all) {
        if (!image) {
          ++row.failed;
          continue;
        }
        row.held += static_cast<double>(image->capacity());
        row.bytes += static_cast<double>(image->size());
      }
    }
  }

  fmt::print("chapter download, fake site +{} ms per request, 200 KB images, {} rounds (medians)\n",
             latency_ms, rounds);
  fmt::print("{:<12} {:>12} {:>13} {:>7} {:>12} {:>7}\n", "chapter", "single ms", "chapter ms",
             "ratio", "held/bytes", "failed");
  for (const auto& row : rows) {
    const double single = Median(row.single_ms), chapter = Median(row.chapter_ms);
    fmt::print("{:<12} {:>12.1f} {:>13.1f} {:>7.2f} {:>12.3f} {:>7}\n", row.name, single, chapter,
               chapter / single, row.held / row.bytes, row.failed);
  }
  return 0;
}
