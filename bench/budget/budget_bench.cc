// The site's budget beside the user, measured side by side in one run
// against the fake MangaDex (each answer `latency` late) and a real SQLite
// file:
//
//   1. a title page (the title and its feed, both asked from the site) while
//      the newest-chapter check of 1,000 titles never checked runs, against
//      the same page on an idle reader; median of N pages, one every 1.5 s,
//      at 0, 20 and 100 ms (goal: at most 1.2);
//   2. the menu of 5,000 titles (numbers known, thumbnails stored): time in
//      the server per request (the handler called directly) and the HTTP
//      round trip, median over 30 runs, after a first view (goal: under
//      10 ms in the server). The site takes no part in it.
//
//   build/bench/budget/bench_budget [--pages N] [--menu-only]
//
// The server's console lines go to /dev/null while measuring.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/manager.h"
#include "database/site_ids.h"
#include "database/store.h"
#include "fake_mangadex.h"
#include "provider/http_client.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "raw_client.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using namespace inkloom;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
namespace md = inkloom::fakemangadex;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_budget: %s\n", why.c_str());
  std::exit(1);
}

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

std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-budget-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  return tmpl;
}

// A server over the fake MangaDex with its own limiter (the site's pace as
// in the program) and `titles` of the fake's followed titles in the library.
struct Rig {
  std::filesystem::path dir = TempDir();
  std::unique_ptr<md::FakeMangaDex> fake;
  provider::mangadex::RateLimiter limiter;
  std::unique_ptr<database::Manager> db;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;
  std::string cookie;

  Rig(std::chrono::milliseconds latency, int titles, const std::string& number) {
    auto started = md::FakeMangaDex::Start({.latency = latency});
    if (!started) Die(started.error().message());
    fake = std::move(*started);
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    db = std::make_unique<database::Manager>((dir / "db.sqlite").string(), true, opts);
    if (auto st = db->Open(); !st) Die(st.error().message());
    provider::mangadex::Config config{fake->api_base(), fake->uploads_base(), fake->report_url(),
                                      fake->auth_base(), (dir / "account.json").string()};
    // Nothing kept: every title page asks the site for the title and its feed.
    auto client = std::make_shared<provider::mangadex::Client>(
        config, provider::mangadex::ClientOptions{.feed_lifetime = 0s, .entity_lifetime = 0s},
        provider::HttpClient::Shared(), limiter);
    srv = server::New(std::make_shared<provider::MangaDex>(std::move(client), 50ms), *db);
    const std::vector<std::string> uuids = fake->AddFollowedTitles(titles);
    for (int i = 0; i < titles; ++i) {
      auto id = database::LocalId(*db, "mangadex", database::SiteIdKind::kTitle, uuids[i]);
      if (!id) Die(id.error().message());
      database::Manga m;
      m.MangaDefinitionId = *id;
      m.Definition = {*id, fmt::format("Followed {:04}", i + 1), std::string(4096, 'c'), number};
      m.UserId = 1;
      m.User = server::LocalUser();
      m.TimeStampUnix = 1700000000 + i;
      if (auto st = database::InsertRecord(*db, m); !st) Die(st.error().message());
      database::Chapter ch{0, -1000000 - i, "/mangadex/chapter/x", "ch 1", "1", 1700000000 + i, *id,
                           1};
      if (auto st = database::InsertRecord(*db, ch); !st) Die(st.error().message());
    }
    auto h = srv->Listen(0);
    if (!h) Die(h.error().message());
    http = std::move(*h);
    http->ServeInBackground();
    const std::string sc = Get("/login").Get("Set-Cookie").value_or("");
    cookie = sc.substr(8, sc.find(';') - 8);
  }

  ~Rig() {
    srv->Library().StopRefresh();
    srv->ChapterRefresh.WaitIdle();
    (void)srv->WaitForAllBackground(60s);
    http->Stop();
    http.reset();
    srv.reset();
    (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  inkloom::testing::RawResponse Get(const std::string& target) {
    inkloom::testing::RawClient c(http->Port());
    std::string req = "GET " + target + " HTTP/1.1\r\n" + inkloom::testing::HostLine(http->Port());
    if (!cookie.empty()) req += "Cookie: session=" + cookie + "\r\n";
    auto r = c.RoundTrip(req + "\r\n");
    if (!r) Die("no reply to " + target);
    return *r;
  }
};

// Median time of `pages` title pages, one every 1.5 s (a user reading the
// page before the next), so that the user's own requests never fill a second.
double TitlePages(Rig& rig, int pages) {
  std::vector<double> times;
  const std::string target = "/series/mangadex/title/" + std::string(md::kMoonlit);
  for (int i = 0; i < pages; ++i) {
    const auto t0 = Clock::now();
    auto page = rig.Get(target);
    times.push_back(Ms(Clock::now() - t0).count());
    if (page.status != 200) Die(fmt::format("title page answered {}", page.status));
    std::this_thread::sleep_until(t0 + 1500ms);
  }
  return Median(times);
}

struct PageFigures {
  double idle_ms = 0, busy_ms = 0;
  size_t background_requests = 0;  // the check's requests the site saw meanwhile
};

PageFigures TitlePageDuringTheCheck(std::chrono::milliseconds latency, int pages) {
  Rig rig(latency, 1000, "");
  QuietStdout quiet;
  PageFigures f;
  f.idle_ms = TitlePages(rig, pages);
  rig.fake->ClearLog();
  if (rig.Get("/").status != 200) Die("menu failed");  // starts the check of all 1,000
  f.busy_ms = TitlePages(rig, pages);
  for (const auto& r : rig.fake->Requests())
    if (r.target.find("7e000000-") != std::string::npos ||
        r.target.find("ids[]") != std::string::npos)
      ++f.background_requests;
  return f;
}

struct MenuFigures {
  double handler_ms = 0, http_ms = 0;
  double query_ms = 0;  // the records query alone, for where the time goes
  size_t first_page_bytes = 0;
};

MenuFigures BigMenu(int runs) {
  Rig rig(0ms, 5000, "7");
  QuietStdout quiet;
  MenuFigures f;
  // The first view starts the check of all of them (the menu's own cost
  // without it is measured): wait for it to be stopped, then measure.
  f.first_page_bytes = rig.Get("/").body.size();
  rig.srv->Library().StopRefresh();
  rig.srv->ChapterRefresh.WaitIdle();
  std::vector<double> handler, http, query;
  for (int i = 0; i < runs; ++i) {
    std::vector<database::Manga> mangas;
    const auto q0 = Clock::now();
    (void)database::FindLibraryWithReadChapters(*rig.db, 1, mangas);
    query.push_back(Ms(Clock::now() - q0).count());
    server::Request r;
    r.Method = "GET";
    r.Target = r.Path = "/";
    r.Header.Add("Host", fmt::format("localhost:{}", rig.http->Port()));
    r.Header.Add("Cookie", "session=" + rig.cookie);
    server::Response w;
    const auto t0 = Clock::now();
    rig.srv->ServeHTTP(w, r);
    handler.push_back(Ms(Clock::now() - t0).count());
    if (w.Status != 200) Die(fmt::format("menu answered {}", w.Status));
    const auto t1 = Clock::now();
    if (rig.Get("/").status != 200) Die("menu failed");
    http.push_back(Ms(Clock::now() - t1).count());
  }
  f.handler_ms = Median(handler);
  f.http_ms = Median(http);
  f.query_ms = Median(query);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 8;
  bool menu_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc)
      pages = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--menu-only") == 0) menu_only = true;
  }

  std::vector<std::string> lines;
  for (auto latency : {0ms, 20ms, 100ms}) {
    if (menu_only) break;
    const PageFigures f = TitlePageDuringTheCheck(latency, pages);
    lines.push_back(fmt::format(
        "title page during the check of 1,000 titles, site {:>3} ms: {:7.1f} ms vs idle {:7.1f} ms "
        "= {:.2f}x (goal <= 1.2; the check made {} requests meanwhile)",
        latency.count(), f.busy_ms, f.idle_ms, f.idle_ms > 0 ? f.busy_ms / f.idle_ms : 0.0,
        f.background_requests));
    std::printf("%s\n", lines.back().c_str());
    std::fflush(stdout);
  }
  const MenuFigures m = BigMenu(30);
  std::printf(
      "menu of 5,000 titles: %.2f ms in the server (goal < 10 ms; the records query alone %.2f "
      "ms), %.2f ms over HTTP, first page %zu bytes\n",
      m.handler_ms, m.query_ms, m.http_ms, m.first_page_bytes);
  return 0;
}
