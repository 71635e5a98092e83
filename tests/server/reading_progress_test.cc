// The current chapter page and the records each view leaves, on a real
// SQLite file: first and later views, kept title data, and the fixes for a
// session without a chapter, failing lookups and concurrent views.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reading_rig.h"

namespace inkloom::server::testing {
namespace {

const std::string kSubUrl = "/title/123-some-title/456-ch_7";

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serves a chapter page (chapter 2's, with its 5 images) under `sub_url`.
void AddFixtureChapter(ReadingRig& rig, const std::string& sub_url) {
  auto page = rig.bato().GetHtml(rig.site().ChapterSubUrl(2000002));
  ASSERT_TRUE(page) << page.error().message();
  rig.site().SetFault(sub_url, {.body = *page});
}

// Logs in and opens the chapter; the prefetches have ended on return.
std::string OpenFixture(ReadingRig& rig, const std::string& sub_url) {
  std::string cookie = rig.Login();
  EXPECT_EQ(rig.Send("GET", "/new" + sub_url, cookie).Get("Location"), "/current/");
  EXPECT_TRUE(rig.WaitForLoads(cookie));
  return cookie;
}

template <class R>
std::vector<R> All(ReadingRig& rig) {
  std::vector<R> out;
  EXPECT_TRUE(database::FindAll(rig.db(), out, {}));
  return out;
}

TEST(ReadingProgress, FirstViewCreatesTheThreeRecords) {
  struct Case {
    std::string sub_url;
    int64_t title_id;
    std::string title;
    int64_t chapter_id;
    std::string name, number;
  };
  const Case cases[] = {
      {kSubUrl, 123, "some-title", 456, "ch_7", "7"},
      {"/title/124-other-title/457-vol_2_ch_ch_3", 124, "other-title", 457, "vol_2_ch_ch_3",
       "vol_2_ch_3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub_url);
    ReadingRig rig;
    AddFixtureChapter(rig, c.sub_url);
    const std::string cookie = OpenFixture(rig, c.sub_url);
    const int64_t before = NowUnix();

    // The 307 after a POST brings a POST here; it is served like a GET.
    RawResponse page = rig.Send("POST", "/current/", cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
    const auto shown = rig.Session(cookie)->Curr().ViewModel;
    ASSERT_TRUE(shown && shown->Images.size() == 5u);
    EXPECT_NE(page.body.find("/img/" + shown->Images[4].Path), std::string::npos);

    auto defs = All<database::MangaDefinition>(rig);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0], (database::MangaDefinition{c.title_id, c.title, std::nullopt, ""}));

    auto mangas = All<database::Manga>(rig);
    ASSERT_EQ(mangas.size(), 1u);
    EXPECT_EQ(mangas[0].MangaDefinitionId, c.title_id);
    EXPECT_EQ(mangas[0].UserId, 1);
    EXPECT_GE(mangas[0].TimeStampUnix, before - 1);
    EXPECT_LE(mangas[0].TimeStampUnix, NowUnix());

    auto chapters = All<database::Chapter>(rig);
    ASSERT_EQ(chapters.size(), 1u);
    database::Chapter want{chapters[0].Id, c.chapter_id,
                           c.sub_url,      c.name,
                           c.number,       chapters[0].TimeStampUnix,
                           c.title_id,     1};
    EXPECT_EQ(chapters[0], want);
    EXPECT_GE(chapters[0].TimeStampUnix, before - 1);
  }
}

TEST(ReadingProgress, LaterViewMovesOnlyTheChaptersTimeStamp) {
  ReadingRig rig;
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);

  // Age both time stamps so that a move forward shows without waiting.
  auto mangas = All<database::Manga>(rig);
  auto chapters = All<database::Chapter>(rig);
  ASSERT_EQ(mangas.size(), 1u);
  ASSERT_EQ(chapters.size(), 1u);
  ASSERT_TRUE(database::UpdateColumn(rig.db(), mangas[0], "time_stamp_unix", int64_t{1000}));
  ASSERT_TRUE(database::UpdateColumn(rig.db(), chapters[0], "time_stamp_unix", int64_t{1000}));
  const int64_t before = NowUnix();

  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);

  auto defs2 = All<database::MangaDefinition>(rig);
  auto mangas2 = All<database::Manga>(rig);
  auto chapters2 = All<database::Chapter>(rig);
  ASSERT_EQ(defs2.size(), 1u);
  ASSERT_EQ(mangas2.size(), 1u);
  ASSERT_EQ(chapters2.size(), 1u);
  EXPECT_EQ(mangas2[0].Id, mangas[0].Id);
  EXPECT_EQ(mangas2[0].TimeStampUnix, 1000) << "when the title was first opened";
  EXPECT_EQ(chapters2[0].Id, chapters[0].Id);
  EXPECT_GE(chapters2[0].TimeStampUnix, before - 1);
  database::Chapter same = chapters2[0];
  same.TimeStampUnix = 1000;
  EXPECT_EQ(same, chapters[0]);
}

TEST(ReadingProgress, KnownTitleKeepsItsThumbnailAndNewestNumber) {
  ReadingRig rig;
  database::MangaDefinition known{123, "some-title", database::Bytes("\x89thumb\0bytes", 12), "42"};
  ASSERT_TRUE(database::SaveRecord(rig.db(), known));
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);

  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  auto defs = All<database::MangaDefinition>(rig);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0], known);
  EXPECT_EQ(All<database::Manga>(rig).size(), 1u);
  EXPECT_EQ(All<database::Chapter>(rig).size(), 1u);
}

// Fix: no usable current chapter: nothing is saved, the menu is shown.
TEST(ReadingProgress, NoUsableChapterRedirectsToTheMenuAndSavesNothing) {
  struct Case {
    std::string name;
    std::function<void(ReadingRig&, const std::string&)> before;
  };
  const Case cases[] = {
      {"right after login", [](ReadingRig&, const std::string&) {}},
      {"a sub-URL without a chapter",
       [](ReadingRig& rig, const std::string& c) {
         EXPECT_EQ(rig.Send("POST", "/new/", c, "subUrl=110100-moonlit-harbor").status, 400);
       }},
      {"a sub-URL without title digits",
       [](ReadingRig& rig, const std::string& c) {
         rig.site().SetFault("/title/-some-title/456-ch_7", {.body = std::string("<html></html>")});
         EXPECT_EQ(rig.Send("GET", "/new/title/-some-title/456-ch_7", c).status, 307);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingRig rig;
    const std::string cookie = rig.Login();
    c.before(rig, cookie);
    ASSERT_TRUE(rig.WaitForLoads(cookie));

    RawResponse r = rig.Send("GET", "/current/", cookie);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Get("Location"), "/");
    EXPECT_TRUE(All<database::MangaDefinition>(rig).empty());
    EXPECT_TRUE(All<database::Manga>(rig).empty());
    EXPECT_TRUE(All<database::Chapter>(rig).empty());
  }
}

// Fix: a lookup that fails for another reason than "not found" skips the
// saves instead of adding rows under new keys; the page is still shown.
TEST(ReadingProgress, FailingLookupSkipsTheSaves) {
  ReadingRig rig;
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((rig.dir() / "db.sqlite").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, "DROP TABLE chapters", nullptr, nullptr, &msg), SQLITE_OK) << msg;
    sqlite3_free(msg);
    sqlite3_close(raw);
  }

  ::testing::internal::CaptureStderr();
  RawResponse r = rig.Send("GET", "/current/", cookie);
  (void)rig.db();  // the page does not wait for the save
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(err.find("could not save: no such table: chapters"), std::string::npos) << err;
  EXPECT_TRUE(All<database::MangaDefinition>(rig).empty());
  EXPECT_TRUE(All<database::Manga>(rig).empty());
}

// Fix: views of one new chapter at once create one reading record and one
// chapter row.
TEST(ReadingProgress, ConcurrentViewsCreateNoDuplicates) {
  ReadingRig rig;
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);

  std::vector<std::thread> views;
  std::vector<int> status(8);
  for (size_t i = 0; i < status.size(); ++i)
    views.emplace_back([&, i] { status[i] = rig.Send("POST", "/current/", cookie).status; });
  for (auto& t : views) t.join();

  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(All<database::MangaDefinition>(rig).size(), 1u);
  EXPECT_EQ(All<database::Manga>(rig).size(), 1u);
  EXPECT_EQ(All<database::Chapter>(rig).size(), 1u);
}

// The viewer's page does not wait for its records (their writes, each
// synced to disk, were most of the time from Next to the page); the menu
// waits for them, so it shows the chapter just read.
TEST(ReadingProgress, TheViewerAnswersBeforeItsRecordsAndTheMenuAfterThem) {
  ReadingRig rig;
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);
  // Another process is writing: every write waits for it, reads go on.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((rig.dir() / "db.sqlite").c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);  // its COMMIT waits for the menu's reads
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(rig.Send("GET", "/current/", cookie).status, 200) << "answered with the file locked";
  RawResponse menu;
  std::thread reader([&] { menu = rig.Send("GET", "/", cookie); });
  EXPECT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  reader.join();

  EXPECT_EQ(menu.status, 200);
  EXPECT_NE(menu.body.find(kSubUrl), std::string::npos) << "the chapter just read";
  EXPECT_EQ(All<database::Chapter>(rig).size(), 1u);
}

// The viewer and the menu name no chapter in their address: a copy kept by
// the browser would, after Back, show another chapter than Next acts on.
TEST(ReadingProgress, ViewerAndMenuAreNotKeptByTheBrowser) {
  ReadingRig rig;
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);
  for (const char* path : {"/current/", "/"}) {
    SCOPED_TRACE(path);
    RawResponse r = rig.Send("GET", path, cookie);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  }
}

// Fix: the chapter viewed last is the one the menu and "To chapter" point
// at, even when another chapter of the title holds the same second (or a
// later one, after the clock stepped back).
TEST(ReadingProgress, TheChapterViewedLastWinsWithinOneSecond) {
  ReadingRig rig;
  const int64_t ch1 = 2000001, ch2 = 2000002;
  // Chapter 1 was stamped later than now and has the greater row id.
  database::Chapter older{0, ch2, rig.site().ChapterSubUrl(ch2), "ch_2", "2", NowUnix(), 110100, 1};
  database::Chapter tied{0,      ch1, rig.site().ChapterSubUrl(ch1), "ch_1", "1", NowUnix() + 100,
                         110100, 1};
  ASSERT_TRUE(database::SaveRecord(rig.db(), older));
  ASSERT_TRUE(database::SaveRecord(rig.db(), tied));
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.Open(cookie, ch2).Get("Location"), "/current/");
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);

  std::vector<database::Manga> mangas;
  ASSERT_TRUE(database::FindAll(rig.db(), mangas, {}, {database::Association::ReadChapters}));
  ASSERT_EQ(mangas.size(), 1u);
  const database::Chapter* latest = mangas[0].GetLatestChapter();
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->ChapterId, ch2);
  EXPECT_GT(latest->TimeStampUnix, tied.TimeStampUnix);

  // Viewing it again does not push it further on.
  const int64_t stamp = latest->TimeStampUnix;
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  database::Chapter again;
  ASSERT_TRUE(database::FindFirst(rig.db(), again, {{"chapter_id = ?", {ch2}}}));
  EXPECT_EQ(again.TimeStampUnix, stamp);
  EXPECT_TRUE(rig.WaitForLoads(cookie));
}

// Fix: a view writes only what it changes (the chapter's time stamp), so a
// thumbnail or newest number the menu stores in the background meanwhile is
// never reset by a title row read before it.
TEST(ReadingProgress, ALaterViewWritesOnlyTheChaptersTimeStamp) {
  ReadingRig rig;
  AddFixtureChapter(rig, kSubUrl);
  const std::string cookie = OpenFixture(rig, kSubUrl);
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((rig.dir() / "db.sqlite").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    const char* sql =
        "CREATE TABLE writes (what TEXT);"
        "CREATE TRIGGER w1 AFTER UPDATE ON manga_definitions BEGIN "
        "  INSERT INTO writes VALUES ('title'); END;"
        "CREATE TRIGGER w2 AFTER UPDATE ON mangas BEGIN INSERT INTO writes VALUES ('reading'); END;"
        "CREATE TRIGGER w3 AFTER UPDATE OF chapter_id, url, name, number, manga_id, user_id "
        "  ON chapters BEGIN INSERT INTO writes VALUES ('chapter'); END;";
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &msg), SQLITE_OK) << msg;
    sqlite3_free(msg);
    sqlite3_close(raw);
  }
  // The menu's background write lands while the view runs.
  database::MangaDefinition def;
  ASSERT_TRUE(database::FindFirst(rig.db(), def, {database::Condition::Key(int64_t{123})}));
  ASSERT_TRUE(
      database::UpdateColumn(rig.db(), def, "thumbnail", database::Blob{database::Bytes("thumb")}));

  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((rig.dir() / "db.sqlite").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT what FROM writes", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::string> writes;
  while (sqlite3_step(st) == SQLITE_ROW)
    writes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_EQ(writes, std::vector<std::string>{"title"}) << "only the thumbnail write above";
  ASSERT_TRUE(database::FindFirst(rig.db(), def, {database::Condition::Key(int64_t{123})}));
  EXPECT_EQ(def.Thumbnail, database::Bytes("thumb"));
}

}  // namespace
}  // namespace inkloom::server::testing
