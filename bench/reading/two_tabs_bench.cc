// Two tabs of one session, each reading its own title at its own address:
// Next in each, once both have their next chapter prefetched, at 0, 20 and
// 100 ms per site request. The figure is the server's time for the move
// (request to its 303), beside the floor of the same client asking the same
// server for a page that does nothing (GET /loading); each the median of
// several rounds.
//
//   build-test/bench/reading/bench_two_tabs [rounds]
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "database/manager.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "server/reading_address.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using namespace std::chrono_literals;
using inkloom::fakesite::FakeSite;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request; its total time in ms, and its status.
std::pair<double, long> Request(const std::string& url, const std::string& cookie,
                                const std::string& form = {}) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_COOKIE, ("session=" + cookie).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (!form.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_perform(curl);
  double total = 0;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {total * 1000, status};
}

std::string Escape(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  curl_global_init(CURL_GLOBAL_ALL);
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }

  auto site = FakeSite::Start({});
  if (!site) return 1;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("inkloom-bench-tabs-{}", ::getpid());
  std::filesystem::create_directories(dir);
  inkloom::database::StoreOptions opts;
  opts.log_sink = [](std::string_view) {};
  inkloom::database::Manager mgr((dir / "db.sqlite").string(), true, opts);
  if (!mgr.Open()) return 1;
  auto srv = inkloom::server::New(std::make_shared<inkloom::provider::Bato>((*site)->base()), mgr);
  auto http = srv->Listen(0);
  if (!http) return 1;
  (*http)->ServeInBackground();
  const std::string base = fmt::format("http://localhost:{}", (*http)->Port());

  // Moonlit Harbor 1 -> 2 and Numbered Pages 1 -> 2.
  const std::string a1 = (*site)->ChapterSubUrl(2000001), b1 = (*site)->ChapterSubUrl(2500001);

  fmt::print(out, "Next in each of two tabs, next chapter prefetched (median of {} rounds)\n",
             rounds);
  fmt::print(out, "{:>10} {:>12} {:>12} {:>12} {:>8}\n", "latency", "next A ms", "next B ms",
             "floor ms", "< 5 ms");
  for (auto latency : {0ms, 20ms, 100ms}) {
    (*site)->SetLatency(latency);
    std::vector<double> next_a, next_b, floor;
    for (int round = 0; round < rounds; ++round) {
      // A fresh session each round: both titles open, their neighbours in.
      std::string cookie = srv->Sessions.Open(std::make_shared<inkloom::server::UserSession>(
                                                  inkloom::server::LocalUser()))
                               .value_or("");
      for (const auto& ref : {a1, b1})
        (void)Request(base + inkloom::server::ChapterAddress(srv->Sites, ref), cookie);
      auto session = srv->Sessions.Find(cookie);
      if (!session || !srv->WaitForBackground(*session, 60s)) return 1;
      floor.push_back(Request(base + "/loading", cookie).first);
      auto [ta, sa] = Request(base + "/next", cookie, "from=" + Escape(a1));
      auto [tb, sb] = Request(base + "/next", cookie, "from=" + Escape(b1));
      if (sa != 303 || sb != 303) {
        fmt::print(stderr, "next answered {} and {}\n", sa, sb);
        return 1;
      }
      next_a.push_back(ta);
      next_b.push_back(tb);
      if (!srv->WaitForBackground(*session, 60s)) return 1;
    }
    const double worst = std::max(Median(next_a), Median(next_b));
    fmt::print(out, "{:>8}ms {:>12.2f} {:>12.2f} {:>12.2f} {:>8}\n", latency.count(),
               Median(next_a), Median(next_b), Median(floor), worst < 5 ? "yes" : "NO");
  }
  (*http)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
