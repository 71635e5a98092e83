// A title's page and the menu's unread counts over real HTTP against the fake
// Bato site, on a real SQLite file: chapter order, read marks, the chapter
// read last, Continue and Start, long lists from one fetch, and the counts
// refreshed on the hourly schedule (an injected clock).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "menu_rig.h"

namespace inkloom::server {
namespace {

using testing::CountOf;
using testing::MenuRig;
using testing::RawResponse;
using namespace std::chrono_literals;

constexpr int64_t kMoonlit = 110100;  // chapters ch_1, ch_2, ch_10, ch_100
constexpr const char* kMoonlitPage = "/title/110100";

struct Row {
  std::string classes;  // "read last"
  std::string ref;      // what the row opens, after "/new"
  std::string number;   // "Ch. 10"
};

std::vector<Row> Rows(const std::string& page) {
  static const std::regex kRow(
      R"re(<li class="([^"]*)"(?: id="last-read")?>(?:<a class="num" href="/new([^"]*)">|<span class="num">)([^<]*))re");
  std::vector<Row> rows;
  for (std::sregex_iterator it(page.begin(), page.end(), kRow), end; it != end; ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return rows;
}

std::string Href(const std::string& page, const std::string& id) {
  std::smatch m;
  const std::regex re("id=\"" + id + "\" href=\"/new([^\"]*)\"");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

// The fake's title page with its chapter list replaced by `items` (oldest
// first, as the site lists them): how the site looks after it published
// more, or for a long title.
std::string TitlePageWith(MenuRig& rig, const std::vector<std::pair<int64_t, std::string>>& items) {
  auto page = rig.bato().GetHtml(kMoonlitPage);
  EXPECT_TRUE(page);
  const size_t begin = page->find("<div data-name=\"chapter-list-item\"");
  const size_t end = page->find("</div></astro-island>");
  EXPECT_NE(begin, std::string::npos);
  std::string list;
  for (const auto& [id, label] : items) {
    list += fmt::format(
        "<div data-name=\"chapter-list-item\" class=\"px-2 py-2 flex\"><div class=\"space-x-1\">"
        "<a href=\"/title/110100-moonlit-harbor/{}-ch_{}\" class=\"link-hover link-primary\">{}</a>"
        "<span class=\"opacity-80\">: x</span></div><div class=\"flex items-center\">"
        "<a data-hk=\"0-2-1\" href=\"/u/77-uploader\" class=\"link\">uploader</a></div></div>\n",
        id, id - 3000000, label);
  }
  return page->substr(0, begin) + list + page->substr(end);
}

TEST(TitlePageTest, BatoChaptersNewestFirstWithReadMarksContinueAndStart) {
  MenuRig rig;
  const std::string cookie = rig.Login();

  // Nothing read: Continue and Start both open the first chapter.
  RawResponse fresh = rig.Send("GET", "/series/title/110100", cookie);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_NE(fresh.body.find("<h1 dir=\"auto\">Moonlit Harbor</h1>"), std::string::npos);
  const std::string first = rig.site().ChapterSubUrl(2000001);
  EXPECT_EQ(Href(fresh.body, "continue"), first);
  EXPECT_EQ(Href(fresh.body, "start"), first);
  for (const Row& r : Rows(fresh.body)) EXPECT_EQ(r.classes, "") << r.ref;

  rig.Read(cookie, 2000002);  // read furthest
  rig.Read(cookie, 2000001);  // read last: going back does not move Continue back
  rig.site().ClearLog();

  // By the menu's link (the title's id) and by its reference: the same page.
  for (const std::string target : {"/series/110100", "/series/title/110100"}) {
    SCOPED_TRACE(target);
    RawResponse page = rig.Send("GET", target, cookie);
    ASSERT_EQ(page.status, 200) << page.body;
    const std::vector<Row> rows = Rows(page.body);
    ASSERT_EQ(rows.size(), 4u) << page.body;
    const std::vector<std::string> numbers = {"Ch. 100", "Ch. 10", "Ch. 2", "Ch. 1"};
    const std::vector<int64_t> ids = {2000100, 2000010, 2000002, 2000001};
    const std::vector<std::string> classes = {"", "", "read last", "read"};
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].number, numbers[i]);
      EXPECT_EQ(rows[i].ref, rig.site().ChapterSubUrl(ids[i]));  // the reading flow's own route
      EXPECT_EQ(rows[i].classes, classes[i]) << rows[i].number;
    }
    EXPECT_EQ(CountOf(page.body, "id=\"last-read\""), 1u);
    EXPECT_EQ(Href(page.body, "continue"), rig.site().ChapterSubUrl(2000002));
    EXPECT_EQ(Href(page.body, "start"), first);
    EXPECT_NE(page.body.find("Continue: Ch. 2"), std::string::npos);
  }
  // One fetch of the title page per view, the one the newest-number check makes.
  EXPECT_EQ(rig.site().Count(kMoonlitPage), 2u);

  // A row's link opens the chapter through the reading flow, which records it.
  rig.Read(cookie, 2000010);
  RawResponse after = rig.Send("GET", "/series/110100", cookie);
  const std::vector<Row> rows = Rows(after.body);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].classes, "read last");
  EXPECT_EQ(Href(after.body, "continue"), rig.site().ChapterSubUrl(2000010));
  EXPECT_EQ(Href(after.body, "start"), first);
}

// The cover: the site's, fetched by the reader and held while the page is
// the session's current one; the library's thumbnail once the menu has it.
TEST(TitlePageTest, CoverThroughTheReaderUntilTheLibraryHasIt) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  RawResponse page = rig.Send("GET", "/series/title/110100", cookie);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page.body, m, std::regex("class=\"cover\" src=\"(/cover/[0-9a-f]+/)\"")))
      << page.body;
  RawResponse cover = rig.Send("GET", m[1].str(), cookie);
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.body, rig.site().ThumbnailBytes(kMoonlit));
  EXPECT_EQ(rig.Send("GET", m[1].str()).status, 307);  // another browser: no session, no cover
  EXPECT_GT(rig.server().Covers.HeldBytes(), 0u);

  rig.Read(cookie, 2000001);  // leaving for a chapter drops it
  EXPECT_EQ(rig.server().Covers.HeldBytes(), 0u);
  EXPECT_EQ(rig.Send("GET", m[1].str(), cookie).status, 404);
  (void)rig.Menu(cookie);
  page = rig.Send("GET", "/series/110100", cookie);
  EXPECT_NE(page.body.find("class=\"cover\" src=\"/img/110100/\""), std::string::npos);
  EXPECT_EQ(rig.server().Covers.HeldBytes(), 0u);
}

// A session that ends lets go of everything it holds at once: its covers
// and its chapters' pages, even while something else (a task still under
// way) keeps the session itself.
TEST(TitlePageTest, AnEndedSessionLetsGoOfItsCoversAndChapters) {
  MenuRig rig;
  auto later = std::make_shared<std::atomic<int64_t>>(0);  // seconds ahead
  rig.server().Sessions.SetClock(
      [later] { return std::chrono::steady_clock::now() + std::chrono::seconds(later->load()); });
  const std::string cookie = rig.Login();
  rig.Read(cookie, 2000001);
  RawResponse page = rig.Send("GET", "/series/title/110100", cookie);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page.body, m, std::regex("class=\"cover\" src=\"(/cover/[0-9a-f]+/)\"")))
      << page.body;
  ASSERT_EQ(rig.Send("GET", m[1].str(), cookie).status, 200);
  const std::shared_ptr<UserSession> held = rig.Session(cookie);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->Curr().Ready());
  ASSERT_GT(rig.server().Covers.HeldBytes(), 0u);
  ASSERT_GT(rig.server().ImageBuffers.Count().pages, 0u);

  *later += 61 * 60;
  (void)rig.Login();  // another browser: the expired session ends
  EXPECT_EQ(rig.Session(cookie), nullptr);
  EXPECT_EQ(rig.server().Covers.HeldBytes(), 0u);
  EXPECT_FALSE(held->Curr().Ready());
  EXPECT_EQ(rig.server().ImageBuffers.Count().pages, 0u);
  EXPECT_EQ(rig.Send("GET", "/current/", cookie).Get("Location"), "/login");
}

TEST(TitlePageTest, FailuresGetAPageInWords) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : {Case{"/series/title/999999", 404},  // the site answers 404
                        Case{"/series/title/abc", 502},     // no title address
                        Case{"/series/title/110100-moonlit-harbor/2000001-ch_1", 502},
                        Case{"/series/424242", 404}}) {  // a title id the site lacks
    SCOPED_TRACE(c.target);
    RawResponse r = rig.Send("GET", c.target, cookie);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find("Could not load the title"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/\""), std::string::npos);
  }
  // No session: to the login as everywhere.
  EXPECT_EQ(rig.Send("GET", "/series/110100").status, 307);
}

// 1,500 chapters: every row on the one page, from one fetch, the site's text
// shown as text.
TEST(TitlePageTest, LongListRendersEveryRowFromOneFetch) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  std::vector<std::pair<int64_t, std::string>> items;
  for (int n = 1; n <= 1500; ++n) items.emplace_back(3000000 + n, fmt::format("Chapter {}", n));
  items[0].second = "Chapter 1 &lt;b&gt;&amp; <i>more</i>";
  rig.site().SetFault(kMoonlitPage, {.body = TitlePageWith(rig, items)});
  rig.site().ClearLog();

  RawResponse page = rig.Send("GET", "/series/title/110100", cookie);
  ASSERT_EQ(page.status, 200);
  const std::vector<Row> rows = Rows(page.body);
  ASSERT_EQ(rows.size(), 1500u);
  EXPECT_EQ(rows.front().number, "Ch. 1500");
  EXPECT_EQ(rows.back().number, "Ch. 1");
  EXPECT_NE(page.body.find("Chapter 1 &lt;b&gt;&amp; more: x"), std::string::npos);
  EXPECT_EQ(rig.site().Count(kMoonlitPage), 1u);
}

// "N new" on the menu: from the list the newest-number check fetched, after
// reading without asking the site again, and after the site published more
// once the hourly refresh has run.
TEST(TitlePageTest, MenuCountsNewChaptersFromTheHourlyRefresh) {
  MenuRig rig;
  std::atomic<int64_t> hours{0};
  const auto start = RefreshSchedule::Clock::now();
  rig.server().ChapterRefresh.SetClock([&] { return start + std::chrono::hours(hours.load()); });
  const std::string cookie = rig.Login();
  const std::string title_cell = "href=\"/series/110100\">Moonlit Harbor</a>";

  rig.Read(cookie, 2000001);
  auto menu = rig.Menu(cookie);  // reading it had the background ask for the newest number
  EXPECT_NE(menu.page.body.find(
                title_cell +
                " <span class=\"source\">Bato</span> <span class=\"new-count\">3 new</span>"),
            std::string::npos)
      << menu.page.body;

  rig.Read(cookie, 2000010);
  rig.site().ClearLog();
  menu = rig.Menu(cookie);
  EXPECT_NE(menu.page.body.find(
                title_cell +
                " <span class=\"source\">Bato</span> <span class=\"new-count\">1 new</span>"),
            std::string::npos);
  EXPECT_EQ(rig.site().Count(kMoonlitPage), 0u);  // within the hour: no request

  // The site publishes two more chapters.
  rig.site().SetFault(kMoonlitPage, {.body = TitlePageWith(rig, {{2000001, "Chapter 1"},
                                                                 {2000002, "Chapter 2"},
                                                                 {2000010, "Chapter 10"},
                                                                 {2000100, "Chapter 100"},
                                                                 {3000101, "Chapter 101"},
                                                                 {3000102, "Chapter 102"}})});
  rig.site().ClearLog();
  menu = rig.Menu(cookie);
  EXPECT_NE(menu.page.body.find("1 new"), std::string::npos);
  EXPECT_EQ(rig.site().Count(kMoonlitPage), 0u);

  hours = 1;
  menu = rig.Menu(cookie);  // refreshes in the background (waited for)
  EXPECT_EQ(rig.site().Count(kMoonlitPage), 1u);
  menu = rig.Menu(cookie);
  EXPECT_NE(menu.page.body.find(
                title_cell +
                " <span class=\"source\">Bato</span> <span class=\"new-count\">3 new</span>"),
            std::string::npos)
      << menu.page.body;
  EXPECT_NE(menu.page.body.find("<td>10 / 102</td>"), std::string::npos);

  // Caught up: no count.
  rig.site().ClearFaults();
  rig.Read(cookie, 2000100);
  hours = 2;
  (void)rig.Menu(cookie);
  menu = rig.Menu(cookie);
  EXPECT_EQ(menu.page.body.find("new-count\">"), std::string::npos) << menu.page.body;
}

}  // namespace
}  // namespace inkloom::server
