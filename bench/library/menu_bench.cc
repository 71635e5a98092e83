// The library menu's two costs, measured side by side against the in-process
// fake site and a real SQLite file:
//
//   1. a menu request with 1,000 titles (thumbnails in the database, numbers
//      known): time in the server per request (the handler called directly)
//      and the HTTP round trip, median over 50 runs;
//   2. the first menu view after a restart with 100 titles whose thumbnails
//      must be downloaded, the site adding 100 ms to every answer: wall time
//      divided by one thumbnail fetch (title page + image) of the same run;
//      the same again with the site 20 ms and 0 ms away;
//   3. a second visit of the menu with 1,000 thumbnails, as a browser makes
//      it (six connections, each thumbnail asked with the tag of the first
//      visit), against nginx answering the same page and thumbnails from
//      files with its own tags.
//
//   build/bench/library/bench_library [--runs N] [--restarts N]
//
// The server's console lines go to /dev/null while measuring (set
// INKLOOM_BENCH_VERBOSE to see them); the table is printed at the end.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/manager.h"
#include "database/store.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "raw_client.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using namespace inkloom;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Sends standard output to /dev/null until destroyed.
class QuietStdout {
 public:
  QuietStdout() {
    if (std::getenv("INKLOOM_BENCH_VERBOSE")) return;  // show the server's lines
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

struct Rig {
  std::filesystem::path dir;
  std::unique_ptr<database::Manager> db;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;
  std::string cookie;

  void Start(const std::string& base) {
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    db = std::make_unique<database::Manager>((dir / "db.sqlite").string(), true, opts);
    if (auto st = db->Open(); !st) Die(st.error().message());
    srv = server::New(std::make_shared<provider::Bato>(base), *db);
    auto h = srv->Listen(0);
    if (!h) Die(h.error().message());
    http = std::move(*h);
    http->ServeInBackground();
    auto login = Get("/login", "");
    const std::string sc = login.Get("Set-Cookie").value_or("");
    cookie = sc.substr(8, sc.find(';') - 8);  // session=TOKEN; ...
  }

  void Stop() {
    srv->ChapterRefresh.WaitIdle();
    (void)srv->WaitForAllBackground(std::chrono::seconds(60));
    http->Stop();
    http.reset();
    srv.reset();
    (void)db->Close();
    db.reset();
  }

  inkloom::testing::RawResponse Get(const std::string& target, const std::string& session) {
    inkloom::testing::RawClient c(http->Port());
    std::string req = "GET " + target + " HTTP/1.1\r\n" + inkloom::testing::HostLine(http->Port());
    if (!session.empty()) req += "Cookie: session=" + session + "\r\n";
    auto r = c.RoundTrip(req + "\r\n");
    if (!r) Die("no reply to " + target);
    return *r;
  }

  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "bench_library: %s\n", why.c_str());
    std::exit(1);
  }
};

std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Rig::Die("mkdtemp failed");
  return tmpl;
}

void AddTitle(database::Manager& db, int64_t id, std::optional<std::string> thumbnail,
              std::string last, int64_t when) {
  database::Manga m;
  m.MangaDefinitionId = id;
  m.Definition = {id, fmt::format("some-long-title-number-{}", id), std::move(thumbnail),
                  std::move(last)};
  m.UserId = 1;
  m.User = server::LocalUser();
  m.TimeStampUnix = when;
  if (auto st = database::InsertRecord(db, m); !st) Rig::Die(st.error().message());
  for (int c = 1; c <= 2; ++c) {
    database::Chapter ch{
        0,
        id * 10 + c,
        fmt::format("/title/{}-some-long-title-number-{}/{}-ch_{}", id, id, id * 10 + c, c),
        fmt::format("ch_{}", c),
        std::to_string(c),
        when + c * 60 + id % 977,
        id,
        1};
    if (auto st = database::InsertRecord(db, ch); !st) Rig::Die(st.error().message());
  }
}

struct MenuFigures {
  double query_ms =
      0;  // the records query alone (thumbnails from the buffer), for where the time goes
  double handler_ms = 0;
  double http_ms = 0;
  size_t page_bytes = 0;
};

MenuFigures BigMenu(fakesite::FakeSite& site, int runs) {
  Rig rig;
  rig.dir = TempDir();
  rig.Start(site.base());
  for (int i = 0; i < 1000; ++i) {
    AddTitle(*rig.db, 500000 + i, std::string(8 * 1024, static_cast<char>('a' + i % 26)),
             std::to_string(100 + i % 50), 1700000000 + i * 37);
  }
  MenuFigures f;
  {
    QuietStdout quiet;
    // The first view after the start copies the thumbnails from the database
    // into the buffer and starts the hourly refresh; wait for it, then measure.
    f.page_bytes = rig.Get("/", rig.cookie).body.size();
    rig.srv->ChapterRefresh.WaitIdle();

    std::vector<double> handler, http, query;
    for (int i = 0; i < runs; ++i) {
      std::vector<database::Manga> mangas;
      const auto q0 = Clock::now();
      (void)database::FindLibrary(*rig.db, 1, mangas);
      query.push_back(Ms(Clock::now() - q0).count());
      if (mangas.size() != 1000) Rig::Die("records missing");

      server::Request r;
      r.Method = "GET";
      r.Target = r.Path = "/";
      r.Header.Add("Host", fmt::format("localhost:{}", rig.http->Port()));
      r.Header.Add("Cookie", "session=" + rig.cookie);
      server::Response w;
      const auto t0 = Clock::now();
      rig.srv->ServeHTTP(w, r);
      handler.push_back(Ms(Clock::now() - t0).count());
      if (w.Status != 200) Rig::Die(fmt::format("menu answered {}", w.Status));

      const auto t1 = Clock::now();
      auto page = rig.Get("/", rig.cookie);
      http.push_back(Ms(Clock::now() - t1).count());
      if (page.status != 200) Rig::Die(fmt::format("menu answered {}", page.status));
    }
    f.handler_ms = Median(handler);
    f.query_ms = Median(query);
    f.http_ms = Median(http);
  }
  rig.Stop();
  std::filesystem::remove_all(rig.dir);
  return f;
}

struct ThumbFigures {
  double menu_ms = 0;
  double single_ms = 0;
};

// 100 titles the site knows only through fixture pages, so that every
// thumbnail costs a title page and an image, each `latency` late. Both
// figures are taken with a cold client: the site is started afresh on its
// port before each, so that no connection to it is left to reuse.
ThumbFigures FreshThumbnails(std::unique_ptr<fakesite::FakeSite>& site_ptr, int restarts,
                             std::chrono::milliseconds latency) {
  constexpr int kTitles = 100;
  constexpr int64_t kFirst = 600000;
  auto add_titles = [&](fakesite::FakeSite& site) {
    for (int i = 0; i < kTitles; ++i) {
      const int64_t id = kFirst + i;
      site.SetFault(fmt::format("/title/{}", id),
                    {.body = fmt::format("<html><body><div><img data-hk=\"0-1-0\" class=\"cover\" "
                                         "src=\"{}/thumb/{}.gif\" alt=\"\"></div></body></html>",
                                         site.base(), id)});
      // The reader keeps only answers that start as an image does.
      std::string gif = "GIF89a";
      gif.resize(8 * 1024, static_cast<char>('A' + i % 26));
      site.SetFault(fmt::format("/thumb/{}.gif", id), {.body = std::move(gif)});
    }
  };
  auto restart_site = [&](std::chrono::milliseconds latency) {
    const uint16_t port = site_ptr->port();
    site_ptr.reset();
    auto again = fakesite::FakeSite::Start({.port = port});
    if (!again) Rig::Die("fake site restart: " + again.error().message());
    site_ptr = std::move(*again);
    add_titles(*site_ptr);
    site_ptr->SetLatency(latency);
  };
  fakesite::FakeSite& site = *site_ptr;
  add_titles(site);
  Rig rig;
  rig.dir = TempDir();
  rig.Start(site.base());
  for (int i = 0; i < kTitles; ++i) AddTitle(*rig.db, kFirst + i, std::nullopt, "7", 1700000000);
  rig.Stop();

  std::vector<double> menu, single;
  const std::string base = site.base();
  provider::Bato bato(base);
  for (int run = 0; run < restarts; ++run) {
    // One thumbnail fetch as the menu does it, for the ratio.
    restart_site(latency);
    const auto s0 = Clock::now();
    auto url = bato.GetThumbnail(std::to_string(kFirst));
    if (!url) Rig::Die(url.error().message());
    auto bytes = provider::DownloadImage(provider::HttpClient::Shared(), *url);
    if (!bytes) Rig::Die(bytes.error().message());
    single.push_back(Ms(Clock::now() - s0).count());

    // A restart: a new server (empty buffer) on the file, no thumbnail stored.
    rig.Start(base);
    {
      std::vector<database::MangaDefinition> defs;
      (void)database::FindAll(*rig.db, defs, {});
      for (auto& d : defs) {
        d.Thumbnail.reset();
        (void)database::SaveRecord(*rig.db, d);
      }
    }
    restart_site(latency);
    {
      QuietStdout quiet;
      const auto t0 = Clock::now();
      auto page = rig.Get("/", rig.cookie);
      menu.push_back(Ms(Clock::now() - t0).count());
      if (page.status != 200) Rig::Die(fmt::format("menu answered {}", page.status));
      if (std::count(page.body.begin(), page.body.end(), '\n') < kTitles)
        Rig::Die("menu too short");
      for (int i = 0; i < kTitles; ++i) {
        if (page.body.find(fmt::format("src=\"/img/{}/\"", kFirst + i)) == std::string::npos)
          Rig::Die(fmt::format("thumbnail {} missing", kFirst + i));
      }
      rig.Stop();
    }
  }
  site_ptr->SetLatency(std::chrono::milliseconds(0));
  std::filesystem::remove_all(rig.dir);
  return {Median(menu), Median(single)};
}

// One fetch of a visit: the path, the tag the browser kept ("" none), and
// what came back.
struct Fetch {
  std::string url;
  std::string tag;
  long status = 0;
  std::string etag{};  // the answer's
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }
size_t KeepTag(char* data, size_t size, size_t n, void* to) {
  std::string_view line(data, size * n);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    line.remove_prefix(5);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::string*>(to) = std::string(line);
  }
  return size * n;
}

// Every fetch at once over at most six connections to the host, as a
// browser loads a page's images; the wall time in ms.
double Visit(std::vector<Fetch>& fetches, const std::string& cookie) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
  std::vector<CURL*> handles;
  std::vector<curl_slist*> lists;
  for (auto& f : fetches) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KeepTag);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.etag);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, ("session=" + cookie).c_str());
    curl_slist* list = nullptr;
    if (!f.tag.empty()) list = curl_slist_append(list, ("If-None-Match: " + f.tag).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    lists.push_back(list);
    handles.push_back(h);
    curl_multi_add_handle(multi, h);
  }
  const auto t0 = Clock::now();
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  const double ms = Ms(Clock::now() - t0).count();
  for (size_t i = 0; i < handles.size(); ++i) {
    curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &fetches[i].status);
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
    curl_slist_free_all(lists[i]);
  }
  curl_multi_cleanup(multi);
  return ms;
}

uint16_t FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Rig::Die("no free port");
  ::close(s);
  return ntohs(a.sin_port);
}

struct RevisitFigures {
  double reader_ms = 0, nginx_ms = 0, ratio = 0;
  int not_modified = 0;  // of the reader's second visit
};

// The same page and thumbnails from nginx (Debian's, its own config in the
// run's folder, not a daemon); -1 when there is no nginx.
RevisitFigures Revisit(fakesite::FakeSite& site, int rounds) {
  constexpr int kTitles = 1000;
  Rig rig;
  rig.dir = TempDir();
  rig.Start(site.base());
  for (int i = 0; i < kTitles; ++i) {
    std::string png("\x89PNG\r\n\x1A\n", 8);
    png.resize(8 * 1024, static_cast<char>('a' + i % 26));
    png += std::to_string(i);
    AddTitle(*rig.db, 700000 + i, std::move(png), "7", 1700000000 + i);
  }
  const std::string reader = fmt::format("http://127.0.0.1:{}", rig.http->Port());
  std::string page;
  {
    QuietStdout quiet;
    page = rig.Get("/", rig.cookie).body;
    rig.srv->ChapterRefresh.WaitIdle();
  }
  std::vector<std::string> paths;
  static const std::regex kImg("src=\"(/img/[0-9]+/)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), kImg), end; it != end; ++it)
    paths.push_back((*it)[1].str());
  if (paths.size() != kTitles) Rig::Die(fmt::format("{} thumbnails on the menu", paths.size()));

  // nginx's folder: the page, and each thumbnail as the index of its path.
  const auto www = rig.dir / "www";
  std::filesystem::create_directories(www);
  std::ofstream(www / "index.html") << page;
  for (const auto& p : paths) {
    auto body = rig.Get(p, "");
    std::filesystem::create_directories(www / p.substr(1));
    std::ofstream(www / p.substr(1) / "thumb", std::ios::binary) << body.body;
  }
  const uint16_t nport = FreePort();
  std::ofstream(rig.dir / "nginx.conf") << fmt::format(R"(worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/nginx.err;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location /img/ {{ index thumb; default_type image/png; }}
  }}
}}
)",
                                                       rig.dir.string(), nport);
  // Run as root, nginx's workers are "nobody": let them into the folder.
  std::filesystem::permissions(
      rig.dir, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  const std::string conf = (rig.dir / "nginx.conf").string();
  const std::string prefix = rig.dir.string();
  char* const argv[] = {const_cast<char*>("/usr/sbin/nginx"), const_cast<char*>("-c"),
                        const_cast<char*>(conf.c_str()),      const_cast<char*>("-p"),
                        const_cast<char*>(prefix.c_str()),    nullptr};
  pid_t nginx = -1;
  if (::posix_spawn(&nginx, argv[0], nullptr, nullptr, argv, environ) != 0) {
    rig.Stop();
    return {-1, -1, -1, 0};
  }
  const std::string theirs = fmt::format("http://127.0.0.1:{}", nport);
  for (int i = 0; i < 500; ++i) {
    std::vector<Fetch> probe = {{theirs + "/", ""}};
    (void)Visit(probe, "");
    if (probe[0].status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The first visit of each gives the tags the second one sends.
  auto first = [&](const std::string& base, const std::string& cookie) {
    std::vector<Fetch> v = {{base + "/", ""}};
    for (const auto& p : paths) v.push_back({base + p, ""});
    QuietStdout quiet;
    (void)Visit(v, cookie);
    for (auto& f : v) f.tag = std::exchange(f.etag, "");
    return v;
  };
  const std::vector<Fetch> ours0 = first(reader, rig.cookie), theirs0 = first(theirs, "");
  std::vector<double> ours_ms, theirs_ms, ratio;
  RevisitFigures out;
  for (int round = 0; round < rounds; ++round) {
    auto ours = ours0, nginxs = theirs0;
    QuietStdout quiet;
    const double a = Visit(ours, rig.cookie);
    const double b = Visit(nginxs, "");
    ours_ms.push_back(a);
    theirs_ms.push_back(b);
    ratio.push_back(a / b);
    out.not_modified = static_cast<int>(
        std::count_if(ours.begin(), ours.end(), [](const Fetch& f) { return f.status == 304; }));
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  rig.Stop();
  std::error_code ec;
  std::filesystem::remove_all(rig.dir, ec);
  out.reader_ms = Median(ours_ms);
  out.nginx_ms = Median(theirs_ms);
  out.ratio = Median(ratio);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50, restarts = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--restarts") == 0) restarts = std::atoi(argv[i + 1]);
  }
  auto site = fakesite::FakeSite::Start({});
  if (!site) Rig::Die(site.error().message());

  const MenuFigures big = BigMenu(**site, runs);
  const ThumbFigures fresh = FreshThumbnails(*site, restarts, std::chrono::milliseconds(100));
  // The same at a near and a local site: the ratio must not grow where the
  // round trip is short and the reader's own work shows.
  const ThumbFigures fresh20 = FreshThumbnails(*site, restarts, std::chrono::milliseconds(20));
  const ThumbFigures fresh0 = FreshThumbnails(*site, restarts, std::chrono::milliseconds(0));
  curl_global_init(CURL_GLOBAL_ALL);
  const RevisitFigures revisit = Revisit(**site, std::max(3, restarts));

  fmt::print("{:<68} {:>10} {:>8}\n", "library menu", "value", "goal");
  fmt::print("{:<68} {:>10.2f} {:>8}\n",
             fmt::format("1,000 titles: server time per request, ms (median of {})", runs),
             big.handler_ms, "< 25");
  fmt::print("{:<68} {:>10.2f} {:>8}\n", "  of which the records query (as the menu makes it), ms",
             big.query_ms, "");
  fmt::print("{:<68} {:>10.2f} {:>8}\n", "1,000 titles: HTTP round trip, ms (median)", big.http_ms,
             "< 10");
  fmt::print("{:<68} {:>10} {:>8}\n", "1,000 titles: page size, bytes", big.page_bytes, "");
  fmt::print("{:<68} {:>10.1f} {:>8}\n",
             fmt::format("100 fresh thumbnails, cold client: first menu view, ms (median of {})",
                         restarts),
             fresh.menu_ms, "");
  fmt::print("{:<68} {:>10.1f} {:>8}\n",
             "one thumbnail fetch, cold client (page + image, 100 ms each), ms", fresh.single_ms,
             "");
  fmt::print("{:<68} {:>10.2f} {:>8}\n", "first menu view / one thumbnail fetch",
             fresh.menu_ms / fresh.single_ms, "<= 1.3");
  for (const auto& [ms, f] : {std::pair{20, fresh20}, std::pair{0, fresh0}}) {
    fmt::print("{:<68} {:>10.1f} {:>8}\n",
               fmt::format("site at {} ms: first menu view, 100 fresh thumbnails, ms", ms),
               f.menu_ms, "");
    fmt::print("{:<68} {:>10.1f} {:>8}\n",
               fmt::format("site at {} ms: one thumbnail fetch, ms", ms), f.single_ms, "");
    fmt::print("{:<68} {:>10.2f} {:>8}\n",
               fmt::format("site at {} ms: first menu view / one thumbnail fetch", ms),
               f.menu_ms / f.single_ms, "");
  }
  if (revisit.ratio < 0) {
    fmt::print("{:<68} {:>10} {:>8}\n", "menu revisit: no nginx to measure against", "", "");
  } else {
    fmt::print("{:<68} {:>10.1f} {:>8}\n",
               fmt::format("menu revisit, 1,000 thumbnails: reader, ms ({} of 1001 answered 304)",
                           revisit.not_modified),
               revisit.reader_ms, "");
    fmt::print("{:<68} {:>10.1f} {:>8}\n", "menu revisit, 1,000 thumbnails: nginx, ms",
               revisit.nginx_ms, "");
    fmt::print("{:<68} {:>10.2f} {:>8}\n", "menu revisit, 1,000 thumbnails: reader / nginx",
               revisit.ratio, "<= 1.3");
  }
  return 0;
}
