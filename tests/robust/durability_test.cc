// kill -9 of the inkloom program in the middle of bursts of chapter views,
// round after round on one database: after each kill the file passes
// SQLite's integrity check and holds every view whose page was received
// before the menu was asked for (the viewer's page does not wait for its
// records; the menu waits for them, so what it shows is on disk).
// INKLOOM_DURABILITY_ROUNDS sets the number of rounds (default 10).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "fake_site.h"
#include "harness.h"
#include "program.h"

namespace inkloom::robust {
namespace {

namespace fs = std::filesystem;

struct DbCheck {
  std::string integrity;
  std::set<int64_t> chapter_ids;
};

DbCheck ReadDb(const fs::path& file) {
  DbCheck out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT chapter_id FROM chapters", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.chapter_ids.insert(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A session on `c`: the "Cookie: ..." header line for its requests.
std::string LoginCookie(RawClient& c, uint16_t port) {
  auto login = c.RoundTrip("GET /login HTTP/1.1\r\n" + HostLine(port) + "\r\n");
  if (!login) return {};
  std::string sc = login->Get("Set-Cookie").value_or("");
  return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
}

int Rounds() {
  const char* v = std::getenv("INKLOOM_DURABILITY_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 10;
}

TEST(DurabilityTest, KillDuringProgressWrites) {
  const fs::path root =
      fs::temp_directory_path() / ("inkloom-durability-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto site = fakesite::FakeSite::Start();
  ASSERT_TRUE(site) << site.error().message();
  auto& fake = **site;

  // Every view opens a chapter never seen before, so each one must add its
  // own row: the fake site serves a real chapter page under many addresses.
  RawClient fetch(fake.port());
  auto page =
      fetch.RoundTrip("GET " + fake.ChapterSubUrl(2000002) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(page && page->status == 200);
  constexpr int64_t kFirstId = 3000000;
  constexpr int kChapters = 4000;
  for (int i = 0; i < kChapters; ++i)
    fake.SetFault(fmt::format("/title/110100-moonlit-harbor/{}-ch_{}", kFirstId + i, i),
                  {.body = page->body});

  std::atomic<int64_t> next_id{kFirstId};
  // Over all rounds, the views whose page came back before a menu was asked
  // for in their round; views received after it may be lost by the kill.
  std::set<int64_t> shown;
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint16_t port = FreePort();
    Program program(root, fake.base(), port);
    ASSERT_TRUE(program.WaitReady()) << "inkloom did not start; see " << (root / "inkloom.log");

    std::set<int64_t> received;  // views of this round whose page came back
    std::mutex mu;               // guards `received` while the clients run
    std::atomic<int> views{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        RawClient c(port);
        const std::string cookie = LoginCookie(c, port);
        if (cookie.empty()) return;
        while (!stop) {
          const int64_t id = next_id++;
          if (id >= kFirstId + kChapters) return;
          const std::string body =
              "subUrl=" +
              Urlencode(fmt::format("110100-moonlit-harbor/{}-ch_{}", id, id - kFirstId));
          auto opened = c.RoundTrip("POST /new/ HTTP/1.1\r\n" + HostLine(port) + cookie +
                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
          if (!opened || opened->status != 307) return;
          auto viewer =
              c.RoundTrip("GET /current/ HTTP/1.1\r\n" + HostLine(port) + cookie + "\r\n");
          if (!viewer) return;
          if (viewer->status == 200) {
            std::lock_guard lock(mu);
            received.insert(id);
            ++views;
          }
        }
      });
    }
    // Kill after a varying number of views, while the clients keep writing.
    const int kill_after = 3 + (round * 7) % 17;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (views < kill_after && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(views.load(), kill_after) << "views stalled";
    // The menu of a client of its own, while the others go on writing.
    {
      std::lock_guard lock(mu);
      shown.insert(received.begin(), received.end());
    }
    RawClient menu_client(port);
    const std::string menu_cookie = LoginCookie(menu_client, port);
    auto menu = menu_client.RoundTrip("GET / HTTP/1.1\r\n" + HostLine(port) + menu_cookie + "\r\n");
    ASSERT_TRUE(menu && menu->status == 200);
    program.Kill();
    stop = true;
    for (auto& th : clients) th.join();

    DbCheck db = ReadDb(root / "cache" / "Inkloom" / "db.sqlite");
    ASSERT_EQ(db.integrity, "ok");
    for (int64_t id : shown) EXPECT_TRUE(db.chapter_ids.contains(id)) << "lost view of " << id;
  }
  std::printf("%d kills, %zu views received before a menu all found in the database\n", rounds,
              shown.size());
  fs::remove_all(root);
}

// Opens the chapter through the Open form, as the menu does; true on its 307.
bool OpenByForm(RawClient& c, uint16_t port, const std::string& cookie,
                const std::string& sub_url) {
  const std::string body = "subUrl=" + Urlencode(sub_url.substr(std::string("/title/").size()));
  auto opened = c.RoundTrip("POST /new/ HTTP/1.1\r\n" + HostLine(port) + cookie +
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  return opened && opened->status == 307;
}

// Ctrl-C right after a chapter was shown: the program writes the view's
// records (which the page did not wait for) before it closes the file. The
// test holds the file's write lock until the signal is sent, so the write
// is still waiting then.
TEST(DurabilityTest, CtrlCRightAfterAViewKeepsIt) {
  const fs::path root =
      fs::temp_directory_path() / ("inkloom-ctrl-c-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto site = fakesite::FakeSite::Start();
  ASSERT_TRUE(site) << site.error().message();
  const uint16_t port = FreePort();
  Program program(root, (*site)->base(), port);
  ASSERT_TRUE(program.WaitReady()) << "inkloom did not start; see " << (root / "inkloom.log");

  RawClient c(port);
  const std::string cookie = LoginCookie(c, port);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(OpenByForm(c, port, cookie, (*site)->ChapterSubUrl(2000002)));

  const fs::path file = root / "cache" / "Inkloom" / "db.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto viewer = c.RoundTrip("GET /current/ HTTP/1.1\r\n" + HostLine(port) + cookie + "\r\n");
  ASSERT_TRUE(viewer && viewer->status == 200);

  std::thread ctrl_c([&] { EXPECT_EQ(program.Interrupt(), 0); });
  EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ctrl_c.join();

  EXPECT_EQ(ReadDb(file).chapter_ids, std::set<int64_t>{2000002})
      << "see " << (root / "inkloom.log");
  fs::remove_all(root);
}

// Ctrl-C while the prefetch of the next chapter waits for an image server
// that never answers: the program does not wait for it for ever. It gives
// the work under way a moment, then fails the site's fetches, writes the
// view shown and ends with status 0.
TEST(DurabilityTest, CtrlCWhileAPrefetchHangsEndsTheProgram) {
  const fs::path root =
      fs::temp_directory_path() / ("inkloom-ctrl-c-hang-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto site = fakesite::FakeSite::Start();
  ASSERT_TRUE(site) << site.error().message();
  // Chapter 10 follows chapter 2; every one of its images stalls.
  constexpr int64_t kNext = 2000010;
  for (int i = 0; i < 5; ++i) (*site)->SetFault((*site)->ImagePath(kNext, i), {.hang = true});
  const uint16_t port = FreePort();
  Program program(root, (*site)->base(), port);
  ASSERT_TRUE(program.WaitReady()) << "inkloom did not start; see " << (root / "inkloom.log");

  RawClient c(port);
  const std::string cookie = LoginCookie(c, port);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(OpenByForm(c, port, cookie, (*site)->ChapterSubUrl(2000002)));
  auto viewer = c.RoundTrip("GET /current/ HTTP/1.1\r\n" + HostLine(port) + cookie + "\r\n");
  ASSERT_TRUE(viewer && viewer->status == 200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*site)->Count((*site)->ImagePath(kNext, 4)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT((*site)->Count((*site)->ImagePath(kNext, 4)), 0u) << "the prefetch never asked";

  EXPECT_EQ(program.Interrupt(std::chrono::seconds(30)), 0) << "see " << (root / "inkloom.log");
  (*site)->ReleaseHangs();
  EXPECT_EQ(ReadDb(root / "cache" / "Inkloom" / "db.sqlite").chapter_ids,
            std::set<int64_t>{2000002});
  fs::remove_all(root);
}

}  // namespace
}  // namespace inkloom::robust
