// Finding and browsing MangaDex titles over real HTTP against the fake
// MangaDex: title pages (details as escaped text, one row per number as Next
// picks it, external chapters as links out, another group's upload counting
// as read), the menu's unread counts on the hourly refresh, and search (a
// page of 20 with covers through the reader, paging, the blank query,
// content ratings, covers leaving memory, errors in words).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "mangadex_rig.h"
#include "server/cover_fetcher.h"

namespace inkloom::server::testing {
namespace {

using namespace std::chrono_literals;

struct Row {
  std::string classes;
  std::string ref;  // what the row opens after "/new"; "" none
  std::string number;
  std::string rest;  // the row's markup after the number
};

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<Row> Rows(const std::string& page) {
  static const std::regex kRow(
      R"re(<li class="([^"]*)"(?: id="last-read")?>(?:<a class="num" href="/new([^"]*)">|<span class="num">)([^<]*)([\s\S]*?)</li>)re");
  std::vector<Row> rows;
  for (std::sregex_iterator it(page.begin(), page.end(), kRow), end; it != end; ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  return rows;
}

void Read(MangaDexRig& rig, const std::string& cookie, std::string_view chapter_id) {
  ASSERT_EQ(rig.OpenChapter(cookie, chapter_id).status, 307) << chapter_id;
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200) << chapter_id;
}

std::string TitlePage(std::string_view title_id) {
  return "/series/mangadex/title/" + std::string(title_id);
}

// The cover addresses a page shows ("/cover/<key>/").
std::vector<std::string> Covers(const std::string& page) {
  static const std::regex kCover(R"re(src="(/cover/[0-9a-f]+/)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(page.begin(), page.end(), kCover), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(MangaDexBrowse, TitlePageShowsDetailsAndOneRowPerNumber) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();

  RawResponse moon = rig.Send("GET", TitlePage(md::kMoonlit), cookie);
  ASSERT_EQ(moon.status, 200) << moon.body;
  EXPECT_NE(moon.body.find("<h1 dir=\"auto\">Moonlit Lighthouse</h1>"), std::string::npos);
  // The description is Markdown with raw HTML off: its <b> is left out.
  EXPECT_EQ(moon.body.find("<b>"), std::string::npos);
  EXPECT_NE(moon.body.find("MangaDex</span> · ongoing"), std::string::npos) << moon.body;
  EXPECT_EQ(Covers(moon.body).size(), 1u);
  std::vector<Row> rows = Rows(moon.body);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].number, "Vol. 2 Ch. 4");
  EXPECT_EQ(rows[3].ref, MangaDexRig::ChapterRef(fake.ChapterId(md::kMoonlit, "1")));
  EXPECT_NE(rows[3].rest.find("Lantern Scans"), std::string::npos);

  // Two groups: one row per number, the earliest upload (Beta's 2).
  RawResponse two = rig.Send("GET", TitlePage(md::kTwoGroups), cookie);
  rows = Rows(two.body);
  ASSERT_EQ(rows.size(), 5u) << two.body;
  const std::string beta = "5b1e0c22-7a3d-4c8e-8b21-000000000003";
  EXPECT_EQ(rows[3].number, "Ch. 2");
  EXPECT_EQ(rows[3].ref, MangaDexRig::ChapterRef(fake.ChapterId(md::kTwoGroups, "2", "en", beta)));

  // Gaps: external chapters are links out, not rows that open; unavailable
  // and empty ones are not listed; a future one neither.
  RawResponse gaps = rig.Send("GET", TitlePage(md::kGaps), cookie);
  rows = Rows(gaps.body);
  std::vector<std::string> numbers;
  for (const Row& r : rows) numbers.push_back(r.number.substr(r.number.find("Ch.")));
  EXPECT_EQ(numbers, (std::vector<std::string>{"Ch. 7", "Ch. 6a", "Ch. 5.5", "Ch. 5", "Ch. 3",
                                               "Ch. 2", "Ch. 1"}))
      << gaps.body;
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5].ref, "");  // 2: published elsewhere
  EXPECT_NE(rows[5].rest.find("class=\"external-tag\" href=\"http"), std::string::npos);
  EXPECT_NE(rows[0].ref, "");  // 7: external but with pages, readable here
  EXPECT_NE(gaps.body.find("6 chapters"), std::string::npos);

  // No chapters in the chosen language: said in words.
  RawResponse french = rig.Send("GET", TitlePage(md::kFrenchOnly), cookie);
  EXPECT_EQ(Rows(french.body).size(), 0u);
  EXPECT_NE(french.body.find("No chapters of this title in en on MangaDex."), std::string::npos);

  RawResponse unknown = rig.Send("GET", TitlePage("4d2f0a11-6c1e-4b7a-9f10-0000000009ff"), cookie);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("This title is not on MangaDex"), std::string::npos);
}

TEST(MangaDexBrowse, AnotherGroupsUploadMarksItsNumberReadAndContinueReopensIt) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  const std::string alpha = "5b1e0c22-7a3d-4c8e-8b21-000000000002";
  const std::string alpha2 = fake.ChapterId(md::kTwoGroups, "2", "en", alpha);
  Read(rig, cookie, fake.ChapterId(md::kTwoGroups, "1"));
  Read(rig, cookie, alpha2);

  RawResponse page = rig.Send("GET", TitlePage(md::kTwoGroups), cookie);
  std::vector<Row> rows = Rows(page.body);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].classes, "read last");  // the row of 2 (Beta's upload)
  EXPECT_EQ(rows[4].classes, "read");
  EXPECT_EQ(rows[2].classes, "");
  // Continue opens the chapter read, Alpha's; Start the first.
  EXPECT_NE(page.body.find("id=\"continue\" href=\"/new/mangadex/chapter/" + alpha2 + "\""),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("id=\"start\" href=\"/new/mangadex/chapter/" +
                           fake.ChapterId(md::kTwoGroups, "1") + "\""),
            std::string::npos);

  // The menu: 3, 4 and 5 wait, and its title links to the page.
  (void)rig.Send("GET", "/", cookie);
  rig.server().ChapterRefresh.WaitIdle();
  RawResponse menu = rig.Send("GET", "/", cookie);
  EXPECT_NE(menu.body.find("Crossroads Inn</a> <span class=\"source\">MangaDex</span> <span "
                           "class=\"new-count\">3 new</span>"),
            std::string::npos)
      << menu.body;
}

TEST(MangaDexBrowse, UnreadCountFollowsTheHourlyRefresh) {
  std::atomic<int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  auto clock = [&] { return start + std::chrono::minutes(minutes.load()); };
  MangaDexRig rig({}, {.now = clock});
  ASSERT_TRUE(rig.ok());
  rig.server().ChapterRefresh.SetClock(clock);
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  Read(rig, cookie, fake.ChapterId(md::kMoonlit, "2"));
  const std::string cell =
      "Moonlit Lighthouse</a> <span class=\"source\">MangaDex</span> <span class=\"new-count\">";

  (void)rig.Send("GET", "/", cookie);  // the background asks for the first time
  rig.server().ChapterRefresh.WaitIdle();
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find(cell + "2 new</span>"), std::string::npos);
  fake.PublishChapter(md::kMoonlit, "5");
  minutes = 30;  // within the hour: the count the last check learned
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find(cell + "2 new</span>"), std::string::npos);
  rig.server().ChapterRefresh.WaitIdle();
  minutes = 61;
  (void)rig.Send("GET", "/", cookie);  // asks again in the background
  rig.server().ChapterRefresh.WaitIdle();
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find(cell + "3 new</span>"), std::string::npos);
}

TEST(MangaDexBrowse, LongTitleListsEveryChapterOnOnePage) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  RawResponse page = rig.Send("GET", TitlePage(md::kLong), cookie);
  std::vector<Row> rows = Rows(page.body);
  ASSERT_EQ(rows.size(), 1500u);
  EXPECT_EQ(rows.front().number, "Ch. 1500");
  EXPECT_EQ(rows.back().number, "Ch. 1");
  // The feed in pages of 500; the second view from memory.
  const std::string feed = rig.md().ApiPath("/manga/" + std::string(md::kLong) + "/feed");
  EXPECT_EQ(rig.md().Count(feed), 3u);
  (void)rig.Send("GET", TitlePage(md::kLong), cookie);
  EXPECT_EQ(rig.md().Count(feed), 3u);
}

TEST(MangaDexBrowse, SearchPagesCoversAndTheBlankQuery) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  const std::string search = fake.ApiPath("/manga");

  // Blank: the field alone, nothing asked.
  for (const std::string target : {"/search", "/search?q=", "/search?q=+%20+"}) {
    RawResponse blank = rig.Send("GET", target, cookie);
    EXPECT_EQ(blank.status, 200);
    EXPECT_EQ(blank.body.find("class=\"result\""), std::string::npos);
  }
  EXPECT_EQ(fake.Count(search), 0u);

  RawResponse moon = rig.Send("GET", "/search?q=moon", cookie);
  ASSERT_EQ(moon.status, 200) << moon.body;
  EXPECT_EQ(CountOf(moon.body, "class=\"result\""), 1u);
  EXPECT_NE(moon.body.find("href=\"/series/mangadex/title/" + std::string(md::kMoonlit) + "\""),
            std::string::npos);
  EXPECT_NE(moon.body.find("Moonlit Lighthouse"), std::string::npos);
  std::vector<std::string> covers = Covers(moon.body);
  ASSERT_EQ(covers.size(), 1u);
  RawResponse cover = rig.Send("GET", covers[0], cookie);
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.body, fake.CoverBytes(md::kMoonlit, 256));
  EXPECT_EQ(cover.Get("Content-Type").value_or(""), "image/jpeg");

  // 24 matches: 20, then 4, with the pages linked both ways.
  RawResponse first = rig.Send("GET", "/search?q=paper+crane", cookie);
  EXPECT_EQ(CountOf(first.body, "class=\"result\""), 20u);
  EXPECT_EQ(Covers(first.body).size(), 20u);
  EXPECT_NE(first.body.find("id=\"next\" href=\"/search?q=paper%20crane&amp;page=2\""),
            std::string::npos)
      << first.body;
  EXPECT_EQ(first.body.find("id=\"prev\""), std::string::npos);
  EXPECT_NE(first.body.find("Titles 1–20 of 24"), std::string::npos);
  RawResponse second = rig.Send("GET", "/search?q=paper%20crane&page=2", cookie);
  EXPECT_EQ(CountOf(second.body, "class=\"result\""), 4u);
  EXPECT_NE(second.body.find("id=\"prev\" href=\"/search?q=paper%20crane&amp;page=1\""),
            std::string::npos);
  EXPECT_EQ(second.body.find("id=\"next\""), std::string::npos);

  RawResponse none = rig.Send("GET", "/search?q=xyz", cookie);
  EXPECT_NE(none.body.find("No titles match &#39;xyz&#39; in English."), std::string::npos)
      << none.body;
  // The query is text on the page, in the field and the notice.
  RawResponse odd = rig.Send("GET", "/search?q=%3Cb%3E%22x", cookie);
  EXPECT_EQ(odd.body.find("<b>\"x"), std::string::npos);
  EXPECT_NE(odd.body.find("value=\"&lt;b&gt;&#34;x\""), std::string::npos);
}

TEST(MangaDexBrowse, PornographicTitlesOnlyWhenChosen) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  RawResponse hidden = rig.Send("GET", "/search?q=velvet", cookie);
  EXPECT_EQ(CountOf(hidden.body, "class=\"result\""), 0u);
  EXPECT_NE(hidden.body.find("safe, suggestive and erotica"), std::string::npos);
  ASSERT_EQ(rig.Send("GET", "/setting/set/ratings/all", cookie).status, 307);
  RawResponse shown = rig.Send("GET", "/search?q=velvet", cookie);
  EXPECT_EQ(CountOf(shown.body, "class=\"result\""), 1u) << shown.body;
  EXPECT_NE(shown.body.find("pornographic"), std::string::npos);
  EXPECT_EQ(rig.Send("GET", "/setting/set/ratings/everything", cookie).status, 400);
}

TEST(MangaDexBrowse, ResultCoversLeaveMemoryWithThePage) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  RawResponse page = rig.Send("GET", "/search?q=paper+crane", cookie);
  for (const std::string& c : Covers(page.body)) EXPECT_EQ(rig.Send("GET", c, cookie).status, 200);
  const size_t held = rig.server().Covers.HeldBytes();
  EXPECT_GE(held, 20u * 1024);
  // The next page replaces them; a title page keeps only its own.
  (void)rig.Send("GET", "/search?q=paper+crane&page=2", cookie);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_LT(rig.server().Covers.HeldBytes(), held / 4);
  EXPECT_EQ(rig.Send("GET", Covers(page.body)[0], cookie).status, 404);
  // Back at the library: none. They never were library thumbnails.
  (void)rig.Send("GET", "/", cookie);
  EXPECT_EQ(rig.server().Covers.HeldBytes(), 0u);
  const auto buffered = rig.server().ImageBuffers.Count();
  EXPECT_EQ(buffered.pages + buffered.thumbnails, 0u);
}

TEST(MangaDexBrowse, SearchFailuresInWords) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  fake.SetMaintenance(true);
  RawResponse down = rig.Send("GET", "/search?q=moon", cookie);
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("MangaDex is down for maintenance."), std::string::npos) << down.body;
  RawResponse title = rig.Send("GET", TitlePage(md::kMoonlit), cookie);
  EXPECT_EQ(title.status, 503);
  EXPECT_NE(title.body.find("MangaDex is down for maintenance."), std::string::npos);
  fake.SetMaintenance(false);

  fake.SetFault(fake.ApiPath("/manga"), {.status = 429, .retry_in = 600s});
  RawResponse limited = rig.Send("GET", "/search?q=moon", cookie);
  EXPECT_EQ(limited.status, 503);
  EXPECT_NE(limited.body.find("asks to wait 10 minutes before searching again"), std::string::npos)
      << limited.body;
  EXPECT_NE(limited.body.find("value=\"moon\""), std::string::npos);  // the field stays
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

TEST(MangaDexBrowse, ARefusalInPlainTextIsShownInTheSitesWords) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  // As MangaDex answers a request without a proper User-Agent, on the
  // title page's call and the search's.
  const md::Fault refusal{.status = 400,
                          .body = "You must set an appropriate User-Agent header",
                          .headers = {{"Content-Type", "text/plain"}}};
  fake.SetFault(fake.ApiPath("/manga/" + std::string(md::kMoonlit)), refusal);
  fake.SetFault(fake.ApiPath("/manga"), refusal);
  for (const std::string& path : {TitlePage(md::kMoonlit), std::string("/search?q=moon")}) {
    SCOPED_TRACE(path);
    auto page = rig.Send("GET", path, cookie);
    EXPECT_EQ(page.status, 502);
    EXPECT_NE(page.body.find("MangaDex refused the request: \u201cYou must set an appropriate "
                             "User-Agent header\u201d"),
              std::string::npos)
        << page.body;
  }
}

TEST(MangaDexBrowse, ShowEnglishTitlesPrefersAnEnglishAltTitleOnTheTitleSearchAndMenuPages) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  Read(rig, cookie, fake.ChapterId(md::kNoEnglishTitle, "1"));
  Read(rig, cookie, fake.ChapterId(md::kMoonlit, "1"));
  auto bodies = [&] {
    return std::vector<std::string>{rig.Send("GET", TitlePage(md::kNoEnglishTitle), cookie).body,
                                    rig.Send("GET", "/search?q=traveler", cookie).body,
                                    rig.Send("GET", "/", cookie).body};
  };
  // As the site names it: the romanised main title.
  for (const auto& body : bodies()) {
    EXPECT_NE(body.find(">Hoshizora no Tabibito<"), std::string::npos) << body;
    EXPECT_EQ(body.find(">Traveler of the Starry Sky<"), std::string::npos) << body;
  }
  ASSERT_EQ(rig.Send("POST", "/setting/", cookie, "setting=english&english=on").status, 307);
  // The library's names follow without a title being opened again: the
  // titles are asked in the background, many a request.
  rig.server().ChapterRefresh.WaitIdle();
  const char* pages[] = {"title page", "search", "menu"};
  int i = 0;
  for (const auto& body : bodies()) {
    SCOPED_TRACE(pages[i++]);
    EXPECT_NE(body.find(">Traveler of the Starry Sky<"), std::string::npos) << body;
    EXPECT_EQ(body.find(">Hoshizora no Tabibito<"), std::string::npos) << body;
  }
  // A main title in English stays.
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find(">Moonlit Lighthouse<"), std::string::npos);
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

// Whether every U+202E of the page's text sits in an element that isolates
// it (dir="auto", <bdi>, or a paragraph of its own). The tab's <title> cannot isolate, and
// attribute values are no text of the page.
::testing::AssertionResult Isolated(const std::string& page) {
  const std::string rlo = "\u202e";
  size_t found = 0;
  for (size_t at = page.find(rlo); at != std::string::npos; at = page.find(rlo, at + 1)) {
    const size_t open = page.rfind('<', at);
    const std::string tag = page.substr(open, page.find('>', open) - open + 1);
    if (page.find('>', open) > at || tag == "<title>") continue;
    ++found;
    // A paragraph of its own (the description's Markdown) ends every
    // embedding at its end.
    const bool paragraph = tag == "<p>" || tag == "<li>";
    if (tag.find("dir=\"auto\"") == std::string::npos && !tag.starts_with("<bdi") && !paragraph)
      return ::testing::AssertionFailure() << "in " << tag;
  }
  if (found == 0) return ::testing::AssertionFailure() << "no U+202E in the page";
  return ::testing::AssertionSuccess();
}

TEST(MangaDexBrowse, BidiControlsInSiteTextStayInsideTheirField) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  fake.Edit([](md::Catalogue& c) {
    for (auto& g : c.groups) g.name = "Team \u202eNight";
    for (auto& t : c.titles) {
      if (t.id != md::kMoonlit) continue;
      t.title = {{"en", "Moonlit \u202eLighthouse"}};
      t.description = {{"en", "A keeper \u202eand a ship"}};
      for (auto& ch : t.chapters) ch.title = "Tide \u202eturns";
    }
  });
  const std::string cookie = rig.Login();
  RawResponse search = rig.Send("GET", "/search?q=moonlit", cookie);
  ASSERT_EQ(search.status, 200);
  EXPECT_TRUE(Isolated(search.body)) << "search";
  RawResponse title = rig.Send("GET", TitlePage(md::kMoonlit), cookie);
  ASSERT_EQ(title.status, 200);
  EXPECT_TRUE(Isolated(title.body)) << "title";
  Read(rig, cookie, fake.ChapterId(md::kMoonlit, "2"));
  EXPECT_TRUE(Isolated(rig.Send("GET", "/current/", cookie).body)) << "viewer";
  EXPECT_TRUE(Isolated(rig.Send("GET", "/", cookie).body)) << "menu";
}

// Covers go out at their host's pace, and one whose page was left before
// its turn is never asked for.
TEST(CoverFetcherTest, PacedPerHostAndLeftCoversNeverFetched) {
  auto fake = md::FakeMangaDex::Start({});
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->SetLatency(100ms);
  const std::string url = (*fake)->CoverUrl(md::kMoonlit, 256);
  CoverFetcher fetcher({.burst = 2, .per_second = 2, .in_flight = 2});
  std::vector<std::shared_ptr<Cover>> covers;
  for (int i = 0; i < 10; ++i) covers.push_back(std::make_shared<Cover>(url));
  for (auto& c : covers) fetcher.Fetch(c, {});
  // The page moves on: all but the first two and the last leave memory.
  for (int i = 2; i < 9; ++i) covers[i].reset();
  for (int i : {0, 1, 9}) {
    auto bytes = covers[i]->Wait(10s);
    ASSERT_TRUE(bytes) << i;
    EXPECT_EQ(*bytes, (*fake)->CoverBytes(md::kMoonlit, 256));
  }
  EXPECT_EQ(fetcher.Started(), 3u);
  EXPECT_EQ((*fake)->Requests().size(), 3u);
}

}  // namespace
}  // namespace inkloom::server::testing
