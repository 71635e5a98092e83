// The library's newest-chapter check beside the user: the menu never waits
// on the site, the check asks MangaDex about a hundred titles a request and
// a title alone only when its uploads changed, and an open, a title page
// and a search keep their pace while it runs.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database/site_ids.h"
#include "database/store.h"
#include "mangadex_rig.h"

namespace inkloom::server::testing {
namespace {

using namespace std::chrono_literals;

// `n` MangaDex titles "Followed NNN" in user 1's library, each with a stored
// cover (no cover fetch) and `number` stored as its newest; their local ids.
std::vector<int64_t> AddTitles(MangaDexRig& rig, int n, const std::string& number) {
  const std::vector<std::string> uuids = rig.md().AddFollowedTitles(n);
  std::vector<int64_t> ids;
  for (int i = 0; i < n; ++i) {
    auto id = database::LocalId(rig.db(), "mangadex", database::SiteIdKind::kTitle, uuids[i]);
    EXPECT_TRUE(id);
    if (!id) break;
    database::Manga m;
    m.MangaDefinitionId = *id;
    m.Definition = {*id, fmt::format("Followed {:03}", i + 1), std::string("cover"), number};
    m.UserId = 1;
    m.User = database::User{1, "user1", "user1", std::nullopt, std::nullopt};
    m.TimeStampUnix = 1700000000;
    auto st = database::InsertRecord(rig.db(), m);
    EXPECT_TRUE(st) << st.error().message();
    ids.push_back(*id);
  }
  return ids;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The API requests of the log whose path (without the query) is `path`.
std::vector<std::string> Targets(md::FakeMangaDex& fake, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    if (r.role != md::Role::kApi) continue;
    const std::string_view target = r.target;
    if (target.substr(0, target.find('?')) == path) out.push_back(r.target);
  }
  return out;
}

// A budget that keeps a test short; the pace itself is tested below.
constexpr provider::mangadex::RateLimits kFast{
    .per_second = 1000, .background_per_second = 1000, .spacing = 0ms};

TEST(LibraryRefresh, TheMenuAnswersWhileTheSiteSaysNothingAndTheCheckFillsTheNumbersIn) {
  MangaDexRig rig({}, {}, kFast);
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  AddTitles(rig, 10, "");
  const std::string cookie = rig.Login();
  fake.ClearLog();
  fake.SetFault(fake.ApiPath("/*"), {.hang = true});

  auto menu = rig.Send("GET", "/", cookie);
  ASSERT_EQ(menu.status, 200);
  EXPECT_EQ(CountOf(menu.body, "<td> / </td>"), 10u) << menu.body;
  // Nothing was asked for the page: at most the background's one check of
  // all ten titles has begun.
  for (const auto& r : fake.Requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.role, md::Role::kApi);
    EXPECT_TRUE(r.target.starts_with(fake.ApiPath("/manga?ids[]=")));
  }
  EXPECT_LE(fake.Requests().size(), 1u);

  fake.ClearFaults();
  fake.ReleaseHangs();
  rig.server().ChapterRefresh.WaitIdle();
  menu = rig.Send("GET", "/", cookie);
  EXPECT_EQ(CountOf(menu.body, "<td> / 1</td>"), 10u) << menu.body;
}

TEST(LibraryRefresh, AHundredTitlesARequestThenOnlyTheTitlesThatGainedAChapter) {
  std::atomic<int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  auto clock = [&] { return start + std::chrono::minutes(minutes.load()); };
  MangaDexRig rig({}, {.now = clock}, kFast);
  ASSERT_TRUE(rig.ok());
  rig.server().ChapterRefresh.SetClock(clock);
  auto& fake = rig.md();
  const std::vector<int64_t> ids = AddTitles(rig, 250, "1");
  const std::string cookie = rig.Login();
  fake.ClearLog();

  // Never checked: one look at all of them, then each title's chapters once.
  ASSERT_EQ(rig.Send("GET", "/", cookie).status, 200);
  rig.server().ChapterRefresh.WaitIdle();
  std::vector<std::string> batches = Targets(fake, fake.ApiPath("/manga"));
  ASSERT_EQ(batches.size(), 3u);
  size_t asked = 0;
  for (const std::string& b : batches) {
    const size_t n = CountOf(b, "ids[]=");
    EXPECT_LE(n, 100u);
    asked += n;
    // A listing holds 10 unless told, and hides pornographic titles unless asked.
    EXPECT_NE(b.find("limit=100"), std::string::npos) << b;
    EXPECT_NE(b.find("contentRating[]=pornographic"), std::string::npos) << b;
  }
  EXPECT_EQ(asked, 250u);
  size_t feeds = 0;
  for (const auto& r : fake.Requests())
    if (r.target.find("/feed") != std::string::npos) ++feeds;
  EXPECT_EQ(feeds, 250u);

  // Within the hour a menu view asks nothing.
  fake.ClearLog();
  minutes = 30;
  ASSERT_EQ(rig.Send("GET", "/", cookie).status, 200);
  rig.server().ChapterRefresh.WaitIdle();
  EXPECT_TRUE(fake.Requests().empty());

  // An hour on: the same three looks, and only the title with a new chapter alone.
  fake.PublishChapter("7e000000-0000-4000-8000-000000000007", "2");
  minutes = 61;
  ASSERT_EQ(rig.Send("GET", "/", cookie).status, 200);
  rig.server().ChapterRefresh.WaitIdle();
  EXPECT_EQ(Targets(fake, fake.ApiPath("/manga")).size(), 3u);
  std::vector<std::string> alone;
  for (const auto& r : fake.Requests())
    if (r.target.find("/manga/") != std::string::npos) alone.push_back(r.target);
  ASSERT_EQ(alone.size(), 1u) << alone[0] << " " << alone.back();
  EXPECT_NE(alone[0].find("/manga/7e000000-0000-4000-8000-000000000007/feed"), std::string::npos)
      << alone[0];
  auto menu = rig.Send("GET", "/?filter=followed+007", cookie);
  EXPECT_EQ(CountOf(menu.body, "<td> / 2</td>"), 1u) << menu.body;
  menu = rig.Send("GET", "/?page=3", cookie);  // the last 50 titles
  EXPECT_EQ(CountOf(menu.body, "<td> / 1</td>"), 50u);
}

// While the background check of 1,000 titles never checked runs (a menu
// view just made), an open, a title page and a search get every start at
// once, as on an idle reader. The clock of the client's limiter stands still
// while each is made (it moves a second between them), so a request that
// had to wait even one start would never be sent: a watchdog then moves the
// clock on, and the test fails instead of hanging.
TEST(LibraryRefresh, AnOpenATitlePageAndASearchKeepTheirPaceWhileTheCheckRuns) {
  std::atomic<int64_t> ms{0};
  auto now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)); };
  // No spacing: it would make the second start of a still moment wait.
  MangaDexRig rig({}, {.background_max_wait = 1s},
                  {.per_second = 20, .background_per_second = 4, .spacing = 0ms}, now);
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  AddTitles(rig, 1000, "");
  const std::string cookie = rig.Login();

  std::atomic<bool> stuck = false;
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, 60s, [] { return false; }) && !stop.stop_requested()) {
      stuck = true;
      ms += 3600 * 1000;  // every wait ends
    }
  });

  ASSERT_EQ(rig.Send("GET", "/", cookie).status, 200);  // starts the check
  ms += 1000;
  ASSERT_EQ(rig.OpenChapter(cookie, fake.ChapterId(md::kMoonlit, "1")).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  ms += 1000;
  auto title = rig.Send("GET", "/series/mangadex/title/" + std::string(md::kMoonlit), cookie);
  EXPECT_EQ(title.status, 200);
  ms += 1000;
  auto search = rig.Send("GET", "/search?q=moon", cookie);
  EXPECT_EQ(search.status, 200);
  EXPECT_NE(search.body.find("Moonlit Lighthouse"), std::string::npos);
  EXPECT_FALSE(stuck) << "a user request waited behind the background check";
  // The check was under way meanwhile, within its share of each second:
  // four starts in each of the four seconds the clock showed.
  size_t looks = 0, background = 0;
  for (const auto& r : fake.Requests()) {
    if (r.target.find("ids[]=") != std::string::npos) ++looks;
    if (r.target.find("ids[]=") != std::string::npos ||
        r.target.find("/manga/7e000000-") != std::string::npos)
      ++background;
  }
  EXPECT_GE(looks, 1u);
  EXPECT_LE(background, 4u * 4);

  watchdog.request_stop();
  rig.server().Library().StopRefresh();
}

}  // namespace
}  // namespace inkloom::server::testing
