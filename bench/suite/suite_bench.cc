// The reader's figures against the in-process fake site (100 ms added to every
// answer, page images of about 200 KB), each a ratio or a percentile measured
// in this run, repeated and summarised as median, min and max:
//
//   open60 / open200  POST /new/ until the last image of a 60- or 200-image
//                     chapter has reached the client, over one page fetch +
//                     one image fetch timed just before;
//   busy_p99          latency of requests for images already in the buffer
//                     while two chapters of 200 images download and a menu
//                     fetches 100 missing thumbnails;
//   memory            the program's (a child process) resident growth with
//                     three chapters of 60 images held, over the image bytes.
//
// Prints one JSON object per figure and line on standard output (run-all.sh
// gathers them) and a readable table on standard error.
//
//   build-bench/bench/suite/bench_suite [--rounds N] [--only open|busy|memory]
//                                       [--inkloom path/to/inkloom]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "browser.h"
#include "database/manager.h"
#include "database/store.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/server.h"
#include "web/http_server.h"

namespace {

using namespace inkloom;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::Browser;
using bench::Curl;
using bench::WriteBody;
using fakesite::FakeSite;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};

Spread Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {med, v.front(), v.back(), n};
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The program started as a child (Child), ended by Die too: exit runs no
// destructor of a local, and a child left running holds the port and the
// caller's output pipe.
pid_t g_child = -1;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_suite: %s\n", why.c_str());
  if (g_child > 0) ::kill(g_child, SIGTERM);
  std::exit(1);
}

// One reader on its own database file and an empty image buffer.
struct Rig {
  std::filesystem::path dir;
  std::unique_ptr<database::Manager> db;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;

  explicit Rig(const std::string& site_base) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-suite-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
    dir = tmpl;
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    db = std::make_unique<database::Manager>((dir / "db.sqlite").string(), true, opts);
    if (auto st = db->Open(); !st) Die(st.error().message());
    srv = server::New(std::make_shared<provider::Bato>(site_base), *db);
    auto h = srv->Listen(0);
    if (!h) Die(h.error().message());
    http = std::move(*h);
    http->ServeInBackground();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    srv->ChapterRefresh.WaitIdle();
    (void)srv->WaitForAllBackground(120s);
    http->Stop();
    http.reset();
    srv.reset();
    (void)db->Close();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  uint16_t port() const { return http->Port(); }
  std::shared_ptr<server::UserSession> Session(const std::string& token) {
    return srv->Sessions.Find(token);
  }
};

// Fixture chapters of made-up titles, each image key distinct from the
// catalogue's. Pages and images are served as fixture bodies, so the same
// 100 ms apply to them.
std::string FixtureSubUrl(int64_t title, int n) {
  return fmt::format("/title/{}-bench-title-{}/{}-ch_{}", title, title, title * 10 + n, n);
}
std::string FixtureImagePath(int64_t title, int n, int page) {
  const int64_t ch = title * 10 + n;
  return fmt::format("/media/c{}/{}_{}.bmp", ch, ch, page);
}

// Registers `chapters` chapters of `images` images each for `title`;
// image bodies are `image_bytes` long.
void AddFixtureTitle(FakeSite& site, int64_t title, int chapters, int images, size_t image_bytes) {
  // An image's first bytes: the reader never passes on bytes that are none.
  std::string body("\x89PNG\r\n\x1A\n", 8);
  body.resize(std::max<size_t>(image_bytes, body.size()), 'x');
  for (int n = 1; n <= chapters; ++n) {
    std::string entries;
    for (int i = 0; i < images; ++i) {
      const std::string path = FixtureImagePath(title, n, i);
      site.SetFault(path, {.body = body});
      if (!entries.empty()) entries += ",";
      entries += "[0,\\&quot;" + site.base() + path + "\\&quot;]";
    }
    std::string page = "<!DOCTYPE html><html><body>\n";
    if (n > 1)
      page += "<a data-hk=\"0-5-0\" class=\"btn\" href=\"" + FixtureSubUrl(title, n - 1) +
              "\">Prev</a>\n";
    if (n < chapters)
      page += "<a data-hk=\"0-6-0\" class=\"btn\" href=\"" + FixtureSubUrl(title, n + 1) +
              "\">Next</a>\n";
    page += "<astro-island uid=\"r\" props=\"{&quot;id&quot;:[0,1];imageFiles&quot;:[1,&quot;[" +
            entries + "]&quot;]}\"></astro-island>\n</body></html>\n";
    site.SetFault(FixtureSubUrl(title, n), {.body = page});
  }
}

// Where the JSON lines go: the real standard output, saved before the
// server's console lines are sent to /dev/null.
FILE* g_figures = stdout;

std::string Typed(const std::string& sub_url) { return sub_url.substr(std::strlen("/title/")); }

void PrintFigure(const std::string& id, const std::string& what, const Spread& s,
                 const std::string& unit, const std::string& cmp, double goal) {
  const bool pass = cmp == "<="  ? s.median <= goal
                    : cmp == "<" ? s.median < goal
                                 : s.median >= goal;
  fmt::print(g_figures,
             "{{\"id\":\"{}\",\"figure\":\"{}\",\"median\":{:.4f},\"min\":{:.4f},\"max\":{:.4f},"
             "\"runs\":{},\"unit\":\"{}\",\"goal\":\"{} {}\",\"pass\":{}}}\n",
             id, what, s.median, s.min, s.max, s.n, unit, cmp, goal, pass ? "true" : "false");
  std::fflush(g_figures);
  fmt::print(stderr, "{:<62} {:>9.3f} [{:.3f} .. {:.3f}] {:<4} goal {} {} {}\n", what, s.median,
             s.min, s.max, unit, cmp, goal, pass ? "pass" : "MISS");
}

void PrintInfo(const std::string& id, const std::string& what, const Spread& s,
               const std::string& unit) {
  fmt::print(g_figures,
             "{{\"id\":\"{}\",\"figure\":\"{}\",\"median\":{:.4f},\"min\":{:.4f},\"max\":{:.4f},"
             "\"runs\":{},\"unit\":\"{}\",\"goal\":\"\",\"pass\":null}}\n",
             id, what, s.median, s.min, s.max, s.n, unit);
  std::fflush(g_figures);
  fmt::print(stderr, "{:<62} {:>9.3f} [{:.3f} .. {:.3f}] {}\n", what, s.median, s.min, s.max, unit);
}

// Figure: chapter open over the physical limit, for one catalogue chapter.
void ChapterOpen(FakeSite& site, int64_t chapter, int images, int rounds, FILE* log) {
  const std::string sub = site.ChapterSubUrl(chapter);
  const std::string image_url = site.ImageUrls(chapter).at(0);
  provider::Bato bato(site.base());
  std::vector<double> ratio, open_ms, base_ms;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    if (!bato.GetHtml(sub)) Die("chapter page fetch failed");
    if (!provider::DownloadImage(provider::HttpClient::Shared(), image_url))
      Die("image fetch failed");
    const double base = Ms(Clock::now() - t0);

    Rig rig(site.base());
    Browser b(rig.port());
    if (!b.Login()) Die("no session cookie from /login");
    const auto o0 = Clock::now();
    const int got = b.PostAndLoad("/new/", "subUrl=" + Typed(sub));
    const double open = Ms(Clock::now() - o0);
    if (got != images) Die(fmt::format("open of {}: {} of {} images served", chapter, got, images));
    ratio.push_back(open / base);
    open_ms.push_back(open);
    base_ms.push_back(base);
    fmt::print(log, "  open {} round {}: {:.1f} ms / {:.1f} ms\n", chapter, round, open, base);
  }
  const std::string id = fmt::format("open{}", images);
  PrintFigure(id, fmt::format("open {} images: POST /new/ -> last image / page+image", images),
              Summarise(ratio), "x", "<=", images == 60 ? 1.3 : 1.6);
  PrintInfo(id + "_ms", fmt::format("  open {} images, ms", images), Summarise(open_ms), "ms");
  PrintInfo(id + "_base_ms", "  one page fetch + one image fetch, ms", Summarise(base_ms), "ms");
}

// Figure: p99 of buffered image requests while chapters and thumbnails load.
void BusyLatency(FakeSite& site, int rounds) {
  constexpr int64_t kThumbTitle = 700000;
  constexpr int kThumbs = 100;
  for (int i = 0; i < kThumbs; ++i) {
    const int64_t id = kThumbTitle + i;
    site.SetFault(fmt::format("/title/{}", id),
                  {.body = fmt::format("<html><body><div><img data-hk=\"0-1-0\" class=\"cover\" "
                                       "src=\"{}/thumb/{}.bmp\" alt=\"\"></div></body></html>",
                                       site.base(), id)});
    // The reader keeps only a thumbnail that starts as an image does.
    std::string gif = "GIF89a";
    gif.resize(8 * 1024, static_cast<char>('A' + i % 26));
    site.SetFault(fmt::format("/thumb/{}.bmp", id), {.body = std::move(gif)});
  }
  std::vector<double> p99s, p50s, maxes, idle_p99s, direct_p99s;
  double samples = 0;
  for (int round = 0; round < rounds; ++round) {
    // The second 200-image chapter: a fixture title, new keys each round.
    const int64_t strip = 800 + round;
    AddFixtureTitle(site, strip, 1, 200, 200 * 1024);
    Rig rig(site.base());
    for (int i = 0; i < kThumbs; ++i) {
      database::Manga m;
      const int64_t id = kThumbTitle + i;
      m.MangaDefinitionId = id;
      m.Definition = {id, fmt::format("thumb-title-{}", id), std::nullopt, "7"};
      m.UserId = 1;
      m.User = server::LocalUser();
      m.TimeStampUnix = 1700000000 + i;
      if (auto st = database::InsertRecord(*rig.db, m); !st) Die(st.error().message());
    }
    // The images the probes ask for: a chapter opened and fully held.
    Browser reader(rig.port());
    if (!reader.Login()) Die("no session cookie from /login");
    if (reader.PostAndLoad("/new/", "subUrl=" + Typed(site.ChapterSubUrl(2000001))) != 5)
      Die("probe chapter did not open");
    if (!rig.srv->WaitForBackground(*rig.Session(reader.token()), 120s)) Die("prefetch hung");

    // Four keep-alive connections asking for the held images in turn, and one
    // thread calling the handler directly (no socket: the lock and lookup).
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(4);
    std::vector<double> direct;
    auto start_probes = [&] {
      std::vector<std::thread> probes;
      for (int p = 0; p < 4; ++p) {
        probes.emplace_back([&, p] {
          Curl c;
          curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
          curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &WriteBody);
          curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.body);
          for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const std::string url =
                fmt::format("http://127.0.0.1:{}/img/2000001_{}.bmp/", rig.port(), (i + p) % 5);
            curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
            c.body.clear();
            const auto t0 = Clock::now();
            const CURLcode rc = curl_easy_perform(c.h);
            const double ms = Ms(Clock::now() - t0);
            long status = 0;
            curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
            if (rc != CURLE_OK || status != 200) {
              std::fprintf(stderr, "probe: %s %ld\n", curl_easy_strerror(rc), status);
              continue;
            }
            lat[p].push_back(ms);
          }
        });
      }
      probes.emplace_back([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          server::Request r;
          r.Method = "GET";
          r.Target = r.Path = fmt::format("/img/2000001_{}.bmp/", i % 5);
          r.Header.Add("Host", fmt::format("localhost:{}", rig.http->Port()));
          server::Response w;
          const auto t0 = Clock::now();
          rig.srv->ServeHTTP(w, r);
          direct.push_back(Ms(Clock::now() - t0));
          std::this_thread::sleep_for(200us);
        }
      });
      return probes;
    };
    auto collect = [&] {
      std::vector<double> all;
      for (auto& v : lat) {
        all.insert(all.end(), v.begin(), v.end());
        v.clear();
      }
      return all;
    };
    // The same probes on the idle reader first, for comparison.
    {
      auto probes = start_probes();
      std::this_thread::sleep_for(2s);
      stop = true;
      for (auto& t : probes) t.join();
      stop = false;
      idle_p99s.push_back(Percentile(collect(), 0.99));
      direct.clear();
    }
    auto probes = start_probes();
    // The load: two sessions opening 200-image chapters (each also prefetching
    // its neighbour) and the first menu view with 100 thumbnails missing.
    std::vector<std::thread> load;
    std::atomic<int> failures{0};
    auto open = [&](std::string sub) {
      Browser b(rig.port());
      if (!b.Login()) Die("no session cookie from /login");
      if (b.PostAndLoad("/new/", "subUrl=" + Typed(sub)) != 200) ++failures;
      if (!rig.srv->WaitForBackground(*rig.Session(b.token()), 120s)) ++failures;
    };
    load.emplace_back(open, site.ChapterSubUrl(2400200));
    load.emplace_back(open, FixtureSubUrl(strip, 1));
    load.emplace_back([&] {
      Browser b(rig.port());
      if (!b.Login()) Die("no session cookie from /login");
      if (b.Get("/").find(fmt::format("/img/{}", kThumbTitle + kThumbs - 1)) == std::string::npos)
        ++failures;
      rig.srv->ChapterRefresh.WaitIdle();
    });
    for (auto& t : load) t.join();
    stop = true;
    for (auto& t : probes) t.join();
    if (failures) Die("a load of the busy figure failed");
    const std::vector<double> all = collect();
    direct_p99s.push_back(Percentile(direct, 0.99));
    p99s.push_back(Percentile(all, 0.99));
    p50s.push_back(Percentile(all, 0.5));
    maxes.push_back(Percentile(all, 1.0));
    samples += static_cast<double>(all.size());
  }
  PrintFigure("busy_p99", "buffered image p99 while 2x200 images + 100 thumbs load, ms",
              Summarise(p99s), "ms", "<", 5);
  PrintInfo("busy_p50", "  p50 of the same, ms", Summarise(p50s), "ms");
  PrintInfo("busy_max", "  max of the same, ms", Summarise(maxes), "ms");
  PrintInfo("busy_idle_p99", "  p99 of the same probes, reader idle, ms", Summarise(idle_p99s),
            "ms");
  PrintInfo("busy_handler_p99", "  p99 of the handler alone under the load (no socket), ms",
            Summarise(direct_p99s), "ms");
  PrintInfo("busy_samples", "  image requests per round", {samples / rounds, 0, 0, 1}, "");
}

long ChildRssBytes(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// The program itself as a child process: its own cache directory, no browser
// to open, the fake site as its site. Killed and reaped when destroyed.
class Child {
 public:
  Child(const std::string& bin, const std::string& site_base) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-suite-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "cache");
    std::filesystem::create_directories(dir_ / "nobin");
    // A free loopback port: bind 0, read it back, release it for the child.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die("no free port");
    port_ = ntohs(a.sin_port);
    ::close(s);
    const std::string cache = "XDG_CACHE_HOME=" + (dir_ / "cache").string();
    const std::string path = "PATH=" + (dir_ / "nobin").string();
    const std::string port = fmt::format("INKLOOM_PORT={}", port_);
    const std::string site = "INKLOOM_SITE=" + site_base;
    const std::string home = "HOME=" + dir_.string();
    // glibc's malloc settings pass through, for reading the memory figure.
    std::vector<std::string> extra;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "MALLOC_", 7) == 0 || std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0)
        extra.emplace_back(*e);
    pid_ = ::fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      char* const argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      std::vector<char*> envp = {
          const_cast<char*>(cache.c_str()), const_cast<char*>(path.c_str()),
          const_cast<char*>(port.c_str()),  const_cast<char*>(site.c_str()),
          const_cast<char*>(home.c_str()),  const_cast<char*>("no_proxy=127.0.0.1")};
      for (auto& e : extra) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    g_child = pid_;
    // Up once /login answers.
    const auto deadline = Clock::now() + 20s;
    while (true) {
      Curl c;
      curl_easy_setopt(c.h, CURLOPT_URL, fmt::format("http://127.0.0.1:{}/login", port_).c_str());
      curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &WriteBody);
      curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.body);
      curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
      if (curl_easy_perform(c.h) == CURLE_OK) break;
      if (Clock::now() > deadline) Die("the program never answered on its port");
      std::this_thread::sleep_for(20ms);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    g_child = -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// True once every path answers 200 (the images are in the buffer), polled
// until the deadline.
bool WaitHeld(uint16_t port, const std::vector<std::string>& paths, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  size_t next = 0;
  Curl c;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.body);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  while (next < paths.size()) {
    curl_easy_setopt(c.h, CURLOPT_URL,
                     fmt::format("http://127.0.0.1:{}{}", port, paths[next]).c_str());
    c.body.clear();
    long status = 0;
    if (curl_easy_perform(c.h) == CURLE_OK) curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      ++next;
      continue;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Figure: the program's resident memory with three chapters of 60 images
// held, over the image bytes: growth from the idle program, and the whole.
void Memory(FakeSite& site, const std::string& bin, int rounds) {
  std::vector<double> growth, warm_growth, whole, idle_mb, after_exit;
  const double image_bytes = 180.0 * 200 * 1024;
  for (int round = 0; round < rounds; ++round) {
    const int64_t title = 900 + round;
    AddFixtureTitle(site, title, 3, 60, 200 * 1024);
    Child app(bin, site.base());
    std::this_thread::sleep_for(500ms);  // past the browser launch attempt
    const long idle = ChildRssBytes(app.pid());
    Browser b(app.port());
    if (!b.Login()) Die("no session cookie from /login");
    // The first view pays for one-off set-up (database pages, ICU data, the
    // HTTP client's connections): a small chapter first, for a second baseline.
    if (b.PostAndLoad("/new/", "subUrl=" + Typed(site.ChapterSubUrl(2100014))) != 3)
      Die("warm-up chapter did not open");
    if (!WaitHeld(app.port(), {"/img/2100015_0.bmp/", "/img/2100015_2.bmp/"}, 60s))
      Die("warm-up neighbour never held");
    const long warm = ChildRssBytes(app.pid());
    // The middle chapter: it and both neighbours end up held.
    if (const int got = b.PostAndLoad("/new/", "subUrl=" + Typed(FixtureSubUrl(title, 2)));
        got != 60)
      Die(fmt::format("memory chapter did not open ({} of 60 images)", got));
    std::vector<std::string> keys;
    for (int n = 1; n <= 3; ++n)
      for (int i = 0; i < 60; ++i) {
        const int64_t ch = title * 10 + n;
        keys.push_back(fmt::format("/img/{}_{}.bmp/", ch, i));
      }
    if (!WaitHeld(app.port(), keys, 60s)) Die("the neighbours were never held");
    const long held = ChildRssBytes(app.pid());
    growth.push_back(static_cast<double>(held - idle) / image_bytes);
    warm_growth.push_back(static_cast<double>(held - warm) / image_bytes);
    whole.push_back(static_cast<double>(held) / image_bytes);
    idle_mb.push_back(static_cast<double>(idle) / (1024.0 * 1024.0));
    // Exit, then what is left once the memory stops shrinking (a release
    // runs in the background): the least RSS seen until it held for 1 s.
    // As the viewer's form sends it: the chapter shown names the session's
    // reading, which Exit then lets go of.
    (void)b.PostAndLoad("/exit", "Exit=Exit&from=" + FixtureSubUrl(title, 2));
    long least = ChildRssBytes(app.pid());
    for (auto steady = Clock::now(), give_up = steady + 10s;
         Clock::now() - steady < 1s && Clock::now() < give_up;) {
      std::this_thread::sleep_for(50ms);
      if (const long now = ChildRssBytes(app.pid()); now < least - 64 * 1024) {
        least = now;
        steady = Clock::now();
      }
    }
    after_exit.push_back(static_cast<double>(least) / static_cast<double>(idle));
  }
  PrintFigure("memory", "RSS growth, 3 chapters x 60 x 200 KB held / image bytes",
              Summarise(growth), "x", "<=", 1.1);
  PrintInfo("memory_warm", "  growth over the program after a first small chapter / image bytes",
            Summarise(warm_growth), "x");
  PrintInfo("memory_whole", "  whole RSS with them held / image bytes", Summarise(whole), "x");
  PrintInfo("memory_idle_mib", "  RSS of the idle program, MiB", Summarise(idle_mb), "MiB");
  PrintFigure("memory_exit", "RSS after Exit (3 chapters held before) / RSS at start-up",
              Summarise(after_exit), "x", "<=", 1.2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string only;
  // The program's binary, beside this one in the same build tree by default.
  std::string bin =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../src/app/inkloom")
          .lexically_normal()
          .string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--inkloom") == 0) bin = argv[i + 1];
  }
  curl_global_init(CURL_GLOBAL_ALL);
  // The figures go to standard output as JSON; the server's console lines
  // would mix in, so they go to /dev/null.
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  g_figures = out;

  auto site = FakeSite::Start({.image_bytes = 200 * 1024, .latency = 100ms});
  if (!site) Die(site.error().message());
  FILE* log = std::getenv("INKLOOM_BENCH_VERBOSE") ? stderr : std::fopen("/dev/null", "w");

  if (only.empty() || only == "open") {
    ChapterOpen(**site, 2400060, 60, rounds, log);
    ChapterOpen(**site, 2400200, 200, rounds, log);
  }
  if (only.empty() || only == "busy") BusyLatency(**site, std::max(3, rounds / 2 + 1));
  if (only.empty() || only == "memory") Memory(**site, bin, std::max(3, rounds / 2 + 1));
  return 0;
}
