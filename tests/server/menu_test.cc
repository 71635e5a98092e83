// The library menu over real HTTP against the fake site, on a real SQLite
// file: rows, thumbnails (downloaded, stored, reused after a restart, failing),
// newest chapter numbers (empty ones in the request, set ones in the
// background) and the printed lines.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "menu_rig.h"
#include "server/library.h"

namespace inkloom::server {
namespace {

using testing::CountOf;
using testing::MenuRig;
using testing::MenuView;
using testing::RawResponse;
using namespace std::chrono_literals;

constexpr int64_t kMoonlit = 110100;  // chapters ch_1, ch_2, ch_10, ch_100
constexpr int64_t kKnight = 110200;   // newest chapter vol_2_ch_17

// The lines that are not the four timing lines.
std::vector<std::string> OtherLines(const MenuView& v) {
  static const std::regex kTiming(
      "(Loading Thumbnails|Loading latest Chapters|Creating Viewmodels|Sorting) took \\d+ ms");
  std::vector<std::string> other;
  for (const auto& l : v.out)
    if (!std::regex_match(l, kTiming)) other.push_back(l);
  return other;
}

size_t Rows(const MenuView& v) { return CountOf(v.page.body, "<tr>"); }

TEST(MenuTest, EmptyLibraryShowsTheHeaderAndTheFourTimings) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  MenuView v = rig.Menu(cookie);
  EXPECT_EQ(v.page.status, 200);
  EXPECT_EQ(v.page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Rows(v), 1u);  // the heading row alone
  ASSERT_EQ(v.out.size(), 4u);
  EXPECT_EQ(v.out[0], "Loading Thumbnails took 0 ms");
  EXPECT_EQ(v.out[1], "Loading latest Chapters took 0 ms");
  EXPECT_TRUE(std::regex_match(v.out[2], std::regex("Creating Viewmodels took \\d+ ms")));
  EXPECT_TRUE(std::regex_match(v.out[3], std::regex("Sorting took \\d+ ms")));
  EXPECT_TRUE(rig.site().Log().empty());
}

TEST(MenuTest, NoSessionIsSentToLogin) {
  MenuRig rig;
  RawResponse r = rig.Send("GET", "/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Get("Location"), "/login");
}

// A title read through the reading flow: reading it had the background ask
// for its newest chapter; the first menu downloads and stores its thumbnail;
// the row shows the chapter read last and links back to it; after a restart
// the thumbnail comes from the database without asking the site.
TEST(MenuTest, ReadTitleRowThumbnailAndRestart) {
  MenuRig rig;
  std::string cookie = rig.Login();
  rig.Read(cookie, 2000001);
  rig.Read(cookie, 2000002);  // read last
  rig.site().ClearLog();

  MenuView v = rig.Menu(cookie);
  ASSERT_EQ(v.page.status, 200);
  EXPECT_EQ(Rows(v), 2u);
  const std::string& body = v.page.body;
  EXPECT_NE(body.find("<img class=\"thumbnail\" src=\"/img/110100/\" alt=\"img_110100\">"),
            std::string::npos)
      << body;
  EXPECT_NE(
      body.find(
          "<td class=\"table-left\"><a class=\"title-link\" dir=\"auto\" href=\"/series/110100\">"
          "Moonlit Harbor</a> <span class=\"source\">Bato</span> <span class=\"new-count\">2 "
          "new</span></td>"),
      std::string::npos)
      << body;
  EXPECT_NE(body.find("<td>2 / 100</td>"), std::string::npos);

  // The time is the one the reading flow stamped on chapter 2.
  database::Chapter read;
  ASSERT_TRUE(database::FindFirst(rig.db(), read, {{"chapter_id = ?", {int64_t{2000002}}}}));
  EXPECT_NE(body.find("<td>" + FormatLastTime(read.TimeStampUnix) + "</td>"), std::string::npos);
  const std::string link = "/new//title/110100-moonlit-harbor/2000002-ch_2";
  EXPECT_NE(body.find("<a href=\"" + link + "\">"), std::string::npos);

  EXPECT_EQ(OtherLines(v), std::vector<std::string>{});  // asked when it was read
  EXPECT_EQ(rig.site().Count("/thumb/110100.bmp"), 1u);

  // Stored: the thumbnail and the newest chapter number.
  database::MangaDefinition def = rig.Definition(kMoonlit);
  EXPECT_EQ(def.Thumbnail, rig.site().ThumbnailBytes(kMoonlit));
  EXPECT_EQ(def.LastChapterNum, "100");

  RawResponse img = rig.Send("GET", "/img/110100/");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, rig.site().ThumbnailBytes(kMoonlit));

  // The "To chapter" link opens the chapter again.
  RawResponse moved = rig.Send("GET", link, cookie);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Get("Location"), "/new/title/110100-moonlit-harbor/2000002-ch_2");
  RawResponse opened = rig.Send("GET", *moved.Get("Location"), cookie);
  EXPECT_EQ(opened.status, 307);
  EXPECT_EQ(opened.Get("Location"), "/current/");
  ASSERT_TRUE(rig.server().WaitForAllBackground(60s));

  rig.Restart();
  rig.site().ClearLog();
  cookie = rig.Login();
  v = rig.Menu(cookie);
  EXPECT_NE(v.page.body.find("src=\"/img/110100/\""), std::string::npos);
  for (const auto& line : rig.site().Log()) {
    SCOPED_TRACE(line);
    // Neither the thumbnail nor the title page it is found on was asked for.
    EXPECT_NE(line, "GET /thumb/110100.bmp");
    EXPECT_NE(line, "GET /title/110100");
  }
  img = rig.Send("GET", "/img/110100/");
  EXPECT_EQ(img.body, rig.site().ThumbnailBytes(kMoonlit));
}

// The row's chapter is the one the user has read furthest (here by number,
// no chapter list being known yet), its time that of the chapter read last,
// among the rows the reading flow writes (user_id and manga_id = the title
// id), not rows that happen to carry the record's own key, nor another user's.
TEST(MenuTest, RowShowsTheFurthestChapterReadAndWhenTheTitleWasReadLast) {
  MenuRig rig;
  const int64_t own =
      rig.AddReading(1, {kMoonlit, "moonlit-harbor", rig.site().ThumbnailBytes(kMoonlit), "100"});
  const std::string sub = "/title/110100-moonlit-harbor/";
  rig.AddChapter(1, kMoonlit, 2000010, sub + "2000010-ch_10", "ch_10", "10", 1700000500);
  rig.AddChapter(1, kMoonlit, 2000001, sub + "2000001-ch_1", "ch_1", "1", 1700000900);
  rig.AddChapter(1, kMoonlit, 2000002, sub + "2000002-ch_2", "ch_2", "2", 1700000100);
  rig.AddChapter(2, kMoonlit, 2000100, sub + "2000100-ch_100", "ch_100", "100", 1800000000);
  rig.AddChapter(1, own, 2000100, sub + "2000100-ch_100", "ch_100", "100", 1800000000);

  MenuView v = rig.Menu(rig.Login());
  EXPECT_NE(v.page.body.find("<td>10 / 100</td>"), std::string::npos) << v.page.body;
  EXPECT_NE(v.page.body.find("<td>" + FormatLastTime(1700000900) + "</td>"), std::string::npos);
  EXPECT_NE(v.page.body.find("href=\"/new//title/110100-moonlit-harbor/2000010-ch_10\""),
            std::string::npos);
}

// Failing thumbnails (the image answers 404; the title is unknown to the
// site) leave the row with an empty key, its stored number and no line.
TEST(MenuTest, FailingThumbnailLeavesAnEmptyKeyAndPrintsNothing) {
  MenuRig rig;
  rig.site().SetFault("/thumb/110100.bmp", {.status = 404});
  rig.AddReading(1, {kMoonlit, "moonlit-harbor", std::nullopt, "7"});
  rig.AddReading(1, {999999, "gone-title", std::nullopt, ""});

  MenuView v = rig.Menu(rig.Login());
  ASSERT_EQ(v.page.status, 200);
  EXPECT_EQ(Rows(v), 3u);
  // No image for them: an empty key would ask the menu again for its bytes.
  EXPECT_EQ(CountOf(v.page.body, "class=\"thumbnail\""), 0u) << v.page.body;
  EXPECT_NE(v.page.body.find(">Moonlit Harbor</a> <span class=\"source\">Bato</span></td>"),
            std::string::npos);
  EXPECT_NE(v.page.body.find("<td> / 7</td>"), std::string::npos);
  EXPECT_NE(v.page.body.find(">Gone Title</a> <span class=\"source\">Bato</span></td>"),
            std::string::npos);
  EXPECT_EQ(OtherLines(v), std::vector<std::string>{});
  EXPECT_EQ(v.out.size(), 4u);

  // Nothing stored, nothing in the buffer; the error page never became the thumbnail.
  EXPECT_FALSE(rig.HasImage("110100"));
  EXPECT_EQ(rig.Definition(kMoonlit).Thumbnail, std::nullopt);
  EXPECT_EQ(rig.Definition(kMoonlit).LastChapterNum, "7");
  EXPECT_EQ(rig.site().Count("/title/110100"), 1u);  // the thumbnail's page; no chapter list
}

// Newest chapter numbers: the page never waits for them. An empty one is
// shown empty and a set one as stored; the background asks for both at once
// (neither was asked before), then at most once an hour per title.
TEST(MenuTest, NewestChapterNumbers) {
  MenuRig rig;
  std::atomic<int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  rig.server().ChapterRefresh.SetClock(
      [&] { return start + std::chrono::minutes(minutes.load()); });
  rig.AddReading(1, {kMoonlit, "moonlit-harbor", rig.site().ThumbnailBytes(kMoonlit), "10"});
  rig.AddReading(1, {kKnight, "the-100th-knight-s-oath", rig.site().ThumbnailBytes(kKnight), ""});
  const std::string cookie = rig.Login();

  // Title 110200 shows no number yet, title 110100 its stored 10; then the
  // background stores vol_2_17 and 100.
  MenuView v = rig.Menu(cookie);
  EXPECT_NE(v.page.body.find("<td> / </td>"), std::string::npos) << v.page.body;
  EXPECT_NE(v.page.body.find("<td> / 10</td>"), std::string::npos);
  std::vector<std::string> lines = OtherLines(v);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Updating Manga: moonlit-harbor",
                                             "Updating Manga: the-100th-knight-s-oath"}));
  EXPECT_EQ(rig.Definition(kMoonlit).LastChapterNum, "100");
  EXPECT_EQ(rig.Definition(kKnight).LastChapterNum, "vol_2_17");
  EXPECT_EQ(rig.Definition(kMoonlit).Thumbnail, rig.site().ThumbnailBytes(kMoonlit));

  // Within the hour: no chapter list is asked for.
  rig.site().ClearLog();
  minutes = 59;
  v = rig.Menu(cookie);
  EXPECT_NE(v.page.body.find("<td> / 100</td>"), std::string::npos);
  EXPECT_NE(v.page.body.find("<td> / vol_2_17</td>"), std::string::npos);
  EXPECT_EQ(OtherLines(v), std::vector<std::string>{});
  EXPECT_TRUE(rig.site().Log().empty());

  // An hour after each was asked: both are asked again, in the background.
  minutes = 61;
  v = rig.Menu(cookie);
  EXPECT_EQ(OtherLines(v).size(), 2u);
  EXPECT_EQ(rig.site().Count("/title/110100"), 1u);
  EXPECT_EQ(rig.site().Count("/title/110200"), 1u);
}

// A title that lists no chapters keeps its empty number; a failed chapter
// list prints its error; the menu renders either way.
TEST(MenuTest, ChapterListEmptyOrFailing) {
  MenuRig rig;
  rig.AddReading(1, {110300, "empty-shelf", std::string("thumb"), ""});
  rig.AddReading(1, {kMoonlit, "moonlit-harbor", std::string("thumb"), ""});
  rig.site().SetFault("/title/110100", {.status = 500});
  MenuView v = rig.Menu(rig.Login());
  ASSERT_EQ(v.page.status, 200);
  EXPECT_EQ(Rows(v), 3u);
  EXPECT_EQ(OtherLines(v),
            (std::vector<std::string>{"Updating Manga: empty-shelf",
                                      "Updating Manga: moonlit-harbor", "could not get html"}));
  EXPECT_EQ(rig.Definition(110300).LastChapterNum, "");
  EXPECT_EQ(rig.Definition(kMoonlit).LastChapterNum, "");
}

// Rows follow the stored "order"; the theme reaches the page.
TEST(MenuTest, RowsFollowTheStoredOrder) {
  MenuRig rig;
  rig.AddReading(1, {kKnight, "the-100th-knight-s-oath", std::string("t"), "9"});
  rig.AddReading(1, {kMoonlit, "moonlit-harbor", std::string("t"), "9"});
  rig.AddReading(1, {110300, "empty-shelf", std::string("t"), "9"});
  rig.server().ChapterRefresh.SetInterval(std::chrono::hours(1000));
  for (int64_t id : {kKnight, kMoonlit, int64_t{110300}}) rig.server().ChapterRefresh.Mark(id);
  const std::string sub = "/title/";
  rig.AddChapter(1, kKnight, 1, sub + "a", "ch_10", "10", 1700000300);
  rig.AddChapter(1, kMoonlit, 2, sub + "b", "ch_9", "9", 1700000000);
  const std::string cookie = rig.Login();

  auto order_of = [&](const std::string& body) {
    std::vector<size_t> at = {body.find("The 100Th Knight S Oath"), body.find("Moonlit Harbor"),
                              body.find("Empty Shelf")};
    std::string names = "KME";
    std::string order;
    for (int pass = 0; pass < 3; ++pass) {
      size_t best = 0;
      for (size_t i = 1; i < 3; ++i)
        if (at[i] < at[best]) best = i;
      order += names[best];
      at[best] = std::string::npos;
    }
    return order;
  };
  struct Case {
    std::string set;  // "" for no setting
    std::string want;
  };
  const Case cases[] = {
      // Chapter by value: 10 > 9 > ""; last: K is newer than M, E has no
      // time and comes first by title.
      {"", "EMK"}, {"chapter", "KME"}, {"last", "EKM"}, {"Title", "KME"}, {"title", "EMK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    if (!c.set.empty()) {
      ASSERT_EQ(rig.Send("GET", "/setting/set/order/" + c.set, cookie).status, 307);
    }
    EXPECT_EQ(order_of(rig.Menu(cookie).page.body), c.want);
  }
  rig.Send("POST", "/setting/", cookie, "setting=theme&theme=dark");
  EXPECT_NE(rig.Menu(cookie).page.body.find("<body class=\"dark\">"), std::string::npos);
}

}  // namespace
}  // namespace inkloom::server

namespace inkloom::server {
namespace {

using testing::MenuRig;

TEST(LoadThumbnailTest, BufferThenRecordThenSite) {
  MenuRig rig;
  const std::string site_bytes = rig.site().ThumbnailBytes(kMoonlit);
  struct Case {
    const char* name;
    std::optional<std::string> in_buffer;
    std::optional<std::string> in_record;
    bool fails = false;  // the site answers 404 for the image
    bool downloaded;
    std::string buffer_after;  // "" for absent
    std::optional<std::string> record_after;
    size_t image_requests;
  };
  const Case cases[] = {
      {"in the buffer", "buffered", std::nullopt, false, false, "buffered", std::nullopt, 0},
      {"in the record", std::nullopt, "stored", false, false, "stored", "stored", 0},
      {"from the site", std::nullopt, std::nullopt, false, true, site_bytes, site_bytes, 1},
      {"site fails", std::nullopt, std::nullopt, true, false, "", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Restart();  // an empty buffer
    if (c.in_buffer)
      rig.server().ImageBuffers.PutThumbnail(kMoonlit,
                                             std::make_shared<const std::string>(*c.in_buffer));
    rig.site().ClearLog();
    rig.site().ClearFaults();
    if (c.fails) rig.site().SetFault("/thumb/110100.bmp", {.status = 404});
    database::Manga m;
    m.MangaDefinitionId = kMoonlit;
    m.Definition = {kMoonlit, "moonlit-harbor", c.in_record, ""};
    auto got = rig.server().LoadThumbnail(m);
    EXPECT_EQ(got.has_value(), !c.fails);
    if (got) {
      EXPECT_EQ(got->Key, "110100");
      EXPECT_EQ(got->Downloaded, c.downloaded);
    }
    EXPECT_EQ(m.Definition.Thumbnail, c.record_after);
    auto held = rig.server().ImageBuffers.Get("110100").bytes;
    EXPECT_EQ(held ? *held : "", c.buffer_after);
    EXPECT_EQ(rig.site().Count("/thumb/110100.bmp"), c.image_requests);
  }
}

// While a thumbnail is being fetched, no lock of the sessions or the images
// is held: logins and image requests of other browsers go on.
TEST(LoadThumbnailTest, FetchRunsWithoutTheServerLock) {
  MenuRig rig;
  rig.site().SetFault("/thumb/110100.bmp", {.hang = true, .times = 1});
  rig.AddReading(1, {kMoonlit, "moonlit-harbor", std::nullopt, "100"});
  rig.server().ImageBuffers.PutThumbnail(
      110200, std::make_shared<const std::string>(rig.site().ThumbnailBytes(110200)));
  const std::string cookie = rig.Login();
  std::thread menu([&] { rig.Send("GET", "/", cookie); });
  ASSERT_TRUE(testing::Eventually([&] { return rig.site().Count("/thumb/110100.bmp") == 1; }));

  EXPECT_TRUE(rig.Send("GET", "/img/110200/").body == rig.site().ThumbnailBytes(110200));
  EXPECT_FALSE(rig.Login().empty());

  rig.site().ReleaseHangs();  // the retry is served normally
  menu.join();
  EXPECT_TRUE(rig.HasImage("110100"));
}

// A menu of new titles asks for every title page and every thumbnail at
// once: more titles than the task pool has threads, each image held by the
// site until all have been asked for.
TEST(LoadThumbnailTest, EveryFetchOfAMenuIsInFlightAtOnce) {
  MenuRig rig;
  constexpr int kTitles = 48;  // past the pool's 32 threads
  constexpr int64_t kFirst = 600000;
  auto thumb = [](int64_t id) { return fmt::format("/thumb/{}.gif", id); };
  for (int i = 0; i < kTitles; ++i) {
    const int64_t id = kFirst + i;
    rig.site().SetFault(
        fmt::format("/title/{}", id),
        {.body = fmt::format(
             "<html><body><img data-hk=\"0-1-0\" class=\"cover\" src=\"{}{}\"></body></html>",
             rig.site().base(), thumb(id))});
    rig.site().SetFault(thumb(id), {.hang = true});
    rig.AddReading(1, {id, fmt::format("title-{}", id), std::nullopt, "7"});
  }
  const std::string cookie = rig.Login();
  std::thread menu([&] { rig.Send("GET", "/", cookie); });
  const bool all_asked = testing::Eventually([&] {
    for (int i = 0; i < kTitles; ++i)
      if (rig.site().Count(thumb(kFirst + i)) == 0) return false;
    return true;
  });
  EXPECT_TRUE(all_asked);

  // The retries after the held answers end get images.
  for (int i = 0; i < kTitles; ++i)
    rig.site().SetFault(thumb(kFirst + i), {.body = "GIF89a" + std::to_string(i)});
  rig.site().ReleaseHangs();
  menu.join();
  for (int i = 0; i < kTitles; ++i) EXPECT_TRUE(rig.HasImage(std::to_string(kFirst + i))) << i;
}

}  // namespace
}  // namespace inkloom::server
