// MangaDex titles in the library: the menu's names, covers and newest
// numbers, the hourly refresh, sorting and deleting beside Bato titles, and
// a database file from before MangaDex that keeps every row.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "database/site_ids.h"
#include "database/store.h"
#include "database/title_names.h"
#include "mangadex_rig.h"

namespace inkloom::server::testing {
namespace {

using namespace std::chrono_literals;

// Opens the chapter and shows it, so that the view is recorded.
void Read(MangaDexRig& rig, const std::string& cookie, const std::string& open_path) {
  // An ASSERT that fails in here leaves this helper but not the calling test, which goes on with
  // its next line. The three steps depend on their order: the 307 means that the chapter was
  // accepted, the wait lets its pages arrive, and the request for /current/ is the view that the
  // menu, the history and the title addresses later build on.
  ASSERT_EQ(rig.Send("GET", open_path, cookie).status, 307) << open_path;
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200) << open_path;
}

std::string MangaDexPath(std::string_view chapter_id) {
  return "/new/mangadex/chapter/" + std::string(chapter_id);
}

// Gives the local number the database holds for a MangaDex uuid. A uuid with no mapping records a
// failure and gives 0, which the check for a negative id in the menu test then stops on.
int64_t TitleId(MangaDexRig& rig, std::string_view uuid) {
  auto id = database::LocalId(rig.db(), "mangadex", database::SiteIdKind::kTitle, uuid);
  EXPECT_TRUE(id);
  return id.value_or(0);
}

// Rows of a query on the file, columns joined by '|'.
std::vector<std::string> Rows(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // SQLite can hand back a handle even when opening fails, so the error path closes it too;
  // closing a null handle does nothing.
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The text SQLite returns is valid only until the next step or the finalize, so it is
        // copied into the row at once. A null column is written as NULL to keep it apart from
        // empty text: the user inserted in the old file below reads as 1|admin|admin|NULL|NULL.
        const auto* t = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
  }
  // After a failed prepare the statement is still null, and finalizing null does nothing, so both
  // branches can meet here.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs the statements in the order given. Opening a path that does not exist creates the database,
// which is how the old file below comes into being. A failing statement is reported with its text
// and the rest still run.
void Exec(const std::filesystem::path& file, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  for (const auto& sql : statements) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err << sql;
    // SQLite allocates the message and the caller frees it; on success it is null, and freeing
    // null does nothing.
    sqlite3_free(err);
  }
  sqlite3_close(db);
}

// Reads two titles, lets the background refresh fill in names, numbers and covers, and compares
// the second menu with what the fake holds. It then restarts the server to tell what was stored
// from what was merely in memory.
TEST(MangaDexLibrary, TheMenuShowsTheTitlesOwnNameCoverAndNewestNumberAndReopensThroughMangaDex) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  const std::string moon2 = fake.ChapterId(md::kMoonlit, "2");
  Read(rig, cookie, MangaDexPath(moon2));
  Read(rig, cookie, MangaDexPath(fake.ChapterId(md::kNoEnglishTitle, "1")));

  // The first view has the background ask for the newest numbers.
  ASSERT_EQ(rig.Send("GET", "/", cookie).status, 200);
  // The menu view starts the refresh but does not wait for it. Without this wait the next menu
  // could be built before the names, numbers and covers are there.
  rig.server().ChapterRefresh.WaitIdle();
  auto menu = rig.Send("GET", "/", cookie);
  ASSERT_EQ(menu.status, 200);
  // The site's own names (no English one: the first given), not title-cased slugs.
  EXPECT_NE(menu.body.find(">Moonlit Lighthouse<"), std::string::npos) << menu.body;
  EXPECT_NE(menu.body.find(">Hoshizora no Tabibito<"), std::string::npos);
  // The chapter read, with its volume, next to the newest readable one in the language.
  EXPECT_NE(menu.body.find("<td>Vol. 1 Ch. 2 / 4</td>"), std::string::npos) << menu.body;
  EXPECT_NE(menu.body.find("<td>Vol. 1 Ch. 1 / 2</td>"), std::string::npos);
  const int64_t moon = TitleId(rig, md::kMoonlit);
  // MangaDex titles get negative local ids, so they cannot meet a Bato id such as 110100 in the
  // same tables. The menu puts the id into the cover's path with its sign: an id of -7 would give
  // /img/-7/.
  ASSERT_LT(moon, 0);
  EXPECT_NE(menu.body.find("/img/" + std::to_string(moon) + "/"), std::string::npos);
  EXPECT_EQ(rig.Send("GET", "/img/" + std::to_string(moon) + "/", cookie).body,
            fake.CoverBytes(md::kMoonlit, 256));
  // The double slash is part of what is expected: the end of this test requests the same address
  // and follows the redirect to the cleaned one.
  EXPECT_NE(menu.body.find("href=\"/new//mangadex/chapter/" + moon2 + "\""), std::string::npos);

  // The cover is stored like a Bato thumbnail: a restart shows it without MangaDex.
  rig.server().ChapterRefresh.WaitIdle();
  rig.Restart();
  // Cleared after the restart, so that the loop over the requests judges just what the restarted
  // server asked for.
  fake.ClearLog();
  const std::string again = rig.Login();
  EXPECT_EQ(rig.Send("GET", "/img/" + std::to_string(moon) + "/", again).status, 400)
      << "not in memory before the menu";
  // This view is what brings the stored cover into memory: the address that gave 400 a moment ago
  // gives the image bytes after it.
  ASSERT_EQ(rig.Send("GET", "/", again).status, 200);
  EXPECT_EQ(rig.Send("GET", "/img/" + std::to_string(moon) + "/", again).body,
            fake.CoverBytes(md::kMoonlit, 256));
  // Only the uploads role is ruled out. The menu may still start a refresh that asks the API, and
  // that does not fail the check.
  for (const auto& req : fake.Requests()) EXPECT_NE(req.role, md::Role::kUploads) << req.target;

  // "To chapter" reopens the chapter through MangaDex (the menu's link, cleaned by the router).
  auto link = rig.Send("GET", "/new//mangadex/chapter/" + moon2, again);
  ASSERT_EQ(link.status, 301);
  // Send returns a redirect instead of following it, so the test requests the Location itself.
  ASSERT_EQ(rig.Send("GET", *link.Get("Location"), again).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(again));
  EXPECT_EQ(rig.Session(again)->Curr().SubUrl, MangaDexRig::ChapterRef(moon2));
}

// Time is moved by hand: the first refresh at minute 0 sets the number to 4, minute 30 must leave
// it, and minute 61 must bring the new chapter 5 and ask Bato again as well.
TEST(MangaDexLibrary, TheHourlyRefreshFindsANewChapterOnMangaDexAsOnBato) {
  // The clock refers to these variables, so they are declared before the rig and outlive the
  // server that calls it. The count is atomic because background work may read the clock while the
  // test changes it.
  std::atomic<int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  auto clock = [&] { return start + std::chrono::minutes(minutes.load()); };
  MangaDexRig rig({}, {.now = clock});
  ASSERT_TRUE(rig.ok());
  // The refresh has a clock of its own, set before the first menu view so that the hour it
  // measures moves with the minutes above.
  rig.server().ChapterRefresh.SetClock(clock);
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  Read(rig, cookie, MangaDexPath(fake.ChapterId(md::kMoonlit, "1")));
  Read(rig, cookie, "/new" + rig.site().ChapterSubUrl(2000002));
  (void)rig.Send("GET", "/", cookie);
  rig.server().ChapterRefresh.WaitIdle();
  ASSERT_NE(rig.Send("GET", "/", cookie).body.find("<td>Vol. 1 Ch. 1 / 4</td>"), std::string::npos);

  fake.PublishChapter(md::kMoonlit, "5");
  minutes = 30;  // within the hour: the stored number stays
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find("<td>Vol. 1 Ch. 1 / 4</td>"), std::string::npos);
  // Lets whatever the view at minute 30 started come to an end before the clock moves and the log
  // is cleared, so that it cannot be mistaken for the refresh at minute 61.
  rig.server().ChapterRefresh.WaitIdle();
  minutes = 61;  // asked again in the background, for both sites
  rig.site().ClearLog();
  (void)rig.Send("GET", "/", cookie);
  rig.server().ChapterRefresh.WaitIdle();
  // Exactly one request is wanted: none would mean that the Bato title was left out of the
  // refresh, two that it was asked for twice.
  EXPECT_EQ(rig.site().Count("/title/110100"), 1u);
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find("<td>Vol. 1 Ch. 1 / 5</td>"), std::string::npos);
}

// Puts a hand-written old database in place of the rig's own during a restart, checks that the old
// tables and rows come through unchanged, and then uses the menu with titles of both sites in it.
TEST(MangaDexLibrary, ADatabaseFromBeforeKeepsItsRowsAndBothSitesSortAndDelete) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  // The five CREATE statements come first because their positions, 0 to 4, are compared with the
  // table list further down. The chapter row holds the title's id 110100 in manga_id, not the
  // mangas id 1; SQLite does not enforce foreign keys by default, so the insert goes through.
  const std::vector<std::string> old_file = {
      "CREATE TABLE `manga_definitions` (`id` integer PRIMARY KEY AUTOINCREMENT,`title` "
      "text,`thumbnail` blob,`last_chapter_num` text)",
      "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`display_name` "
      "text,`login_name` text,`pwd_hash` blob,`salt` blob)",
      "CREATE TABLE `mangas` (`id` integer PRIMARY KEY AUTOINCREMENT,`manga_definition_id` "
      "integer,`user_id` integer,`time_stamp_unix` integer,CONSTRAINT `fk_mangas_definition` "
      "FOREIGN KEY (`manga_definition_id`) REFERENCES `manga_definitions`(`id`),CONSTRAINT "
      "`fk_mangas_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))",
      "CREATE TABLE `chapters` (`id` integer PRIMARY KEY AUTOINCREMENT,`chapter_id` "
      "integer,`url` text,`name` text,`number` text,`time_stamp_unix` integer,`manga_id` "
      "integer,`user_id` integer,CONSTRAINT `fk_mangas_chapters` FOREIGN KEY (`manga_id`) "
      "REFERENCES `mangas`(`id`))",
      "CREATE TABLE `settings` (`name` text,`value` text,`default` text,PRIMARY KEY (`name`))",
      "INSERT INTO manga_definitions VALUES (110100, 'moonlit-harbor', x'424d', '100')",
      "INSERT INTO users VALUES (1, 'admin', 'admin', NULL, NULL)",
      "INSERT INTO mangas VALUES (1, 110100, 1, 1706969100)",
      "INSERT INTO chapters VALUES (1, 2000002, '/title/110100-moonlit-harbor/2000002-ch_2', "
      "'ch_2', '2', 1706969100, 110100, 1)",
      "INSERT INTO settings VALUES ('theme', 'dark', 'white')",
      "INSERT INTO settings VALUES ('order', 'title', 'title')",
  };
  // Selecting all columns makes an added column show up as well, since it would lengthen the
  // joined row.
  const char* kDump[] = {"SELECT * FROM manga_definitions", "SELECT * FROM users",
                         "SELECT * FROM mangas", "SELECT * FROM chapters",
                         "SELECT * FROM settings"};
  std::vector<std::vector<std::string>> before;
  rig.Restart([&](const std::filesystem::path& file) {
    // The rig has already started once on this path, so its file must go first, or the CREATE
    // statements would meet existing tables.
    std::filesystem::remove(file);
    Exec(file, old_file);
    for (const char* q : kDump) before.push_back(Rows(file, q));
  });
  ASSERT_TRUE(rig.ok());
  // Whole lists are compared, so a row added to an old table fails here just as a changed or lost
  // one does.
  for (size_t i = 0; i < std::size(kDump); ++i)
    EXPECT_EQ(Rows(rig.dir() / "db.sqlite", kDump[i]), before[i]) << kDump[i];
  // The five tables keep their texts; the mapping, the statuses and the names
  // are new, and so are the download queue and its kept titles, which the
  // server makes when it starts.
  auto tables = Rows(rig.dir() / "db.sqlite",
                     "SELECT sql FROM sqlite_master WHERE type='table' AND "
                     "name<>'sqlite_sequence' ORDER BY rowid");
  // SQLite makes sqlite_sequence itself for AUTOINCREMENT, hence its exclusion in the query.
  // Ordering by rowid lists the five old tables first and the five new ones after them. The size
  // is asserted because the lines below index up to 9.
  ASSERT_EQ(tables.size(), 10u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(tables[i], old_file[i]);
  EXPECT_EQ(tables[5], database::kSiteIdsTable);
  EXPECT_TRUE(tables[6].starts_with("CREATE TABLE `reading_statuses`")) << tables[6];
  EXPECT_EQ(tables[7], database::kTitleNamesTable);
  EXPECT_TRUE(tables[8].starts_with("CREATE TABLE `downloads`")) << tables[8];
  EXPECT_TRUE(tables[9].starts_with("CREATE TABLE `download_titles`")) << tables[9];

  // A MangaDex title beside the Bato one, sorted by title across both.
  const std::string cookie = rig.Login();
  auto& fake = rig.md();
  // With Bato's chapter 2 these give the numbers 3, 2 and 1, so that ordering by number is the
  // exact reverse of ordering by title.
  Read(rig, cookie, MangaDexPath(fake.ChapterId(md::kMoonlit, "3")));
  Read(rig, cookie, MangaDexPath(fake.ChapterId(md::kTwoGroups, "1")));
  auto menu = rig.Send("GET", "/", cookie).body;
  const size_t inn = menu.find(">Crossroads Inn<"), harbor = menu.find(">Moonlit Harbor<"),
               lighthouse = menu.find(">Moonlit Lighthouse<");
  // A missing name gives npos, the largest size_t, which would pass as the later position in the
  // comparisons below. So all three are required first.
  ASSERT_NE(inn, std::string::npos) << menu;
  ASSERT_NE(harbor, std::string::npos);
  ASSERT_NE(lighthouse, std::string::npos);
  // Bato's title belongs between the two MangaDex ones, so a menu that kept the sites in separate
  // blocks would fail here.
  EXPECT_LT(inn, harbor);
  EXPECT_LT(harbor, lighthouse);
  // The 2 is the number in the old chapter row and the 100 the old last_chapter_num. No volume is
  // shown, unlike in the MangaDex rows.
  EXPECT_NE(menu.find("<td>2 / 100</td>"), std::string::npos) << "the Bato row as it was";
  // By chapter number (descending): Moonlit Lighthouse's 3, Bato's 2, Crossroads' 1.
  ASSERT_EQ(rig.Send("GET", "/setting/set/order/chapter", cookie).status, 307);
  menu = rig.Send("GET", "/", cookie).body;
  EXPECT_LT(menu.find(">Moonlit Lighthouse<"), menu.find(">Moonlit Harbor<"));
  EXPECT_LT(menu.find(">Moonlit Harbor<"), menu.find(">Crossroads Inn<"));

  // Deleting the MangaDex title removes its row only.
  database::Manga lighthouse_row;
  // The delete form takes the id of the row in mangas, not the title's local id, so the row is
  // looked up by its manga_definition_id first.
  ASSERT_TRUE(database::FindFirst(
      rig.db(), lighthouse_row,
      {{"manga_definition_id = ?", {database::Value(TitleId(rig, md::kMoonlit))}}}));
  ASSERT_EQ(
      rig.Send("POST", "/delete", cookie, "mangaId=" + std::to_string(lighthouse_row.Id)).status,
      307);
  menu = rig.Send("GET", "/", cookie).body;
  EXPECT_EQ(menu.find(">Moonlit Lighthouse<"), std::string::npos);
  EXPECT_NE(menu.find(">Moonlit Harbor<"), std::string::npos);
  EXPECT_NE(menu.find(">Crossroads Inn<"), std::string::npos);
  // And the Bato one removes its row only, leaving the MangaDex title.
  ASSERT_EQ(rig.Send("POST", "/delete", cookie, "mangaId=1").status, 307);
  // The 1 in the form above is the mangas id the old file inserted. Restarting has the menu built
  // from the file, which shows that both deletions were stored.
  rig.Restart();
  menu = rig.Send("GET", "/", rig.Login()).body;
  EXPECT_EQ(menu.find(">Moonlit Harbor<"), std::string::npos);
  EXPECT_NE(menu.find(">Crossroads Inn<"), std::string::npos);
  EXPECT_EQ(Rows(rig.dir() / "db.sqlite", "SELECT title FROM manga_definitions WHERE id = 110100"),
            std::vector<std::string>{"moonlit-harbor"})
      << "a title's row stays, as for every delete";
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

// The Updates page lists what the hourly check found after the chapter read
// furthest, the newest first, each opening its chapter; History the
// chapters read, the one read last first.
TEST(MangaDexLibrary, UpdatesListTheChaptersTheHourlyCheckFoundAndHistoryTheChaptersRead) {
  std::atomic<int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  auto clock = [&] { return start + std::chrono::minutes(minutes.load()); };
  MangaDexRig rig({}, {.now = clock});
  ASSERT_TRUE(rig.ok());
  rig.server().ChapterRefresh.SetClock(clock);
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  const std::string moon3 = fake.ChapterId(md::kMoonlit, "3");
  // Chapter 3 is read before chapter 1 so that the chapter read furthest and the one read last
  // differ. Updates must count from 3, History must put 1 on top.
  Read(rig, cookie, MangaDexPath(moon3));
  Read(rig, cookie, MangaDexPath(fake.ChapterId(md::kMoonlit, "1")));
  (void)rig.Send("GET", "/", cookie);
  rig.server().ChapterRefresh.WaitIdle();

  RawResponse updates = rig.Send("GET", "/updates", cookie);
  ASSERT_EQ(updates.status, 200);
  const std::string moon4 = fake.ChapterId(md::kMoonlit, "4");
  EXPECT_NE(updates.body.find("href=\"/new/mangadex/chapter/" + moon4 + "\""), std::string::npos)
      << updates.body;
  // A list counted from chapter 1, the last one read, would include chapter 3 here.
  EXPECT_EQ(updates.body.find("/chapter/" + moon3), std::string::npos) << "read already";

  fake.PublishChapter(md::kMoonlit, "5");
  minutes = 61;
  (void)rig.Send("GET", "/", cookie);
  rig.server().ChapterRefresh.WaitIdle();
  updates = rig.Send("GET", "/updates", cookie);
  // Asked for after PublishChapter, which is what adds chapter 5 to the catalogue.
  const std::string moon5 = fake.ChapterId(md::kMoonlit, "5");
  const size_t at5 = updates.body.find("/chapter/" + moon5);
  ASSERT_NE(at5, std::string::npos) << updates.body;
  EXPECT_LT(at5, updates.body.find("/chapter/" + moon4)) << "the newest first";

  RawResponse history = rig.Send("GET", "/history", cookie);
  ASSERT_EQ(history.status, 200);
  const size_t at1 = history.body.find("/chapter/" + fake.ChapterId(md::kMoonlit, "1"));
  ASSERT_NE(at1, std::string::npos) << history.body;
  EXPECT_LT(at1, history.body.find("/chapter/" + moon3)) << "the one read last first";
  EXPECT_NE(rig.Send("GET", "/", cookie).body.find("href=\"/updates\""), std::string::npos);
}

}  // namespace
}  // namespace inkloom::server::testing
